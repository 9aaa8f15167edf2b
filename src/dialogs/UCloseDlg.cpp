/*
 * Lays out a two-button question whose text is split over two labels, one below the other.
 */
#include "UCloseDlg.h"

TCloseDlg::TCloseDlg(QWidget* owner)
    : TModalDialog(owner, QStringLiteral("CloseDlg"), QStringLiteral("Close?"), 313, 126) {
    Bevel1 = AddBevel(QStringLiteral("Bevel1"), QRect(8, 8, 297, 73));
    Label1 =
        AddLabel(QStringLiteral("Label1"),
                 QStringLiteral("Do you realy plan to close the Proxy or do you want to "), 32, 24);
    Label2 = AddLabel(QStringLiteral("Label2"), QStringLiteral("hied the Window only?"), 32, 48);
    OKBtn = AddButton(QStringLiteral("OKBtn"), QStringLiteral("&Close"), QRect(79, 92, 75, 25),
                      mrOk, true, false);
    // Hide is reported as mrCancel, so a caller must take that result as "hide the window", not as
    // "do nothing".
    CancelBtn = AddButton(QStringLiteral("CancelBtn"), QStringLiteral("&Hide"),
                          QRect(159, 92, 75, 25), mrCancel, false, true);
}

/*
 * Builds the frame and the two buttons that Trestdlg inherits and then moves and relabels, giving
 * CancelBtn another modal result as well.
 */
#include "OkCancl1.h"

TOKBottomDlg::TOKBottomDlg(QWidget* owner)
    : TModalDialog(owner, QStringLiteral("OKBottomDlg"), QStringLiteral("Dialog"), 313, 214) {
    Bevel1 = AddBevel(QStringLiteral("Bevel1"), QRect(8, 8, 297, 161));
    OKBtn = AddButton(QStringLiteral("OKBtn"), QStringLiteral("OK"), QRect(79, 180, 75, 25), mrOk,
                      true, false);
    CancelBtn = AddButton(QStringLiteral("CancelBtn"), QStringLiteral("Cancel"),
                          QRect(159, 180, 75, 25), mrCancel, false, true);
}

/*
 * Lays out the question shown when a server is to start on a port that another one holds;
 * TForm1::menClick fills it in and acts on mrOk.
 */
#include "UCloseSrv.h"

#include <QPalette>

TCloseSrv::TCloseSrv(QWidget* owner)
    : TModalDialog(owner, QStringLiteral("CloseSrv"), QStringLiteral("Close Server"), 283, 123) {
    Bevel1 = AddBevel(QStringLiteral("Bevel1"), QRect(8, 8, 273, 73));
    Label1 = AddLabel(QStringLiteral("Label1"),
                      QStringLiteral("There is already one server running!"), 24, 24);
    QPalette red = Label1->palette();
    red.setColor(QPalette::WindowText, Qt::red);
    Label1->setPalette(red);
    Label2 = AddLabel(QStringLiteral("Label2"), QStringLiteral("Do you want to close"), 24, 48);
    // Stands on Label2's row, so the two read as one sentence once the caller has replaced this
    // text with the server's label.
    Label3 = AddLabel(QStringLiteral("Label3"), QStringLiteral("Label3"), 128, 48);
    OKBtn = AddButton(QStringLiteral("OKBtn"), QStringLiteral("OK"), QRect(71, 92, 75, 25), mrOk,
                      true, false);
    CancelBtn = AddButton(QStringLiteral("CancelBtn"), QStringLiteral("Cancel"),
                          QRect(151, 92, 75, 25), mrCancel, false, true);
}

/*
 * Lays out the yes/no question that follows the setup dialog.
 */
#include "usysreset.h"

TSysreset::TSysreset(QWidget* owner)
    : TModalDialog(owner, QStringLiteral("Sysreset"), QStringLiteral("System Restart?"), 313, 88) {
    Bevel1 = AddBevel(QStringLiteral("Bevel1"), QRect(8, 8, 297, 41));
    Label1 = AddLabel(
        QStringLiteral("Label1"),
        QStringLiteral("Do you want to restart the Servers in the new configuration?"), 16, 24);
    // The results are mrYes and mrNo, not mrOk and mrCancel; TForm1::setupClick rebuilds the
    // servers on mrYes only.
    OKBtn = AddButton(QStringLiteral("OKBtn"), QStringLiteral("Yes"), QRect(79, 60, 75, 25), mrYes,
                      true, false);
    CancelBtn = AddButton(QStringLiteral("CancelBtn"), QStringLiteral("No"), QRect(159, 60, 75, 25),
                          mrNo, false, true);
}

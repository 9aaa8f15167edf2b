/*
 * Reworks the inherited OK/Cancel form into a three-way question: mrOk starts the server and shows
 * its monitor, mrYes only starts it, mrCancel does neither.
 */
#include "urest.h"

Trestdlg::Trestdlg(QWidget* owner) : TOKBottomDlg(owner) {
    setObjectName(QStringLiteral("restdlg"));
    setWindowTitle(QStringLiteral("Restart?"));
    SetClientSize(313, 140);
    Bevel1->setGeometry(8, 8, 297, 89);

    OKBtn->setGeometry(40, 108, 89, 25);
    OKBtn->setText(QStringLiteral("Restart && &Show"));
    CancelBtn->setGeometry(136, 108, 89, 25);
    CancelBtn->setText(QStringLiteral("Restart && &Hide"));
    CancelBtn->SetDefault(true);
    // Replaces the mrCancel set by the base class; without this, menClick would take "Restart &
    // Hide" as a refusal.
    CancelBtn->SetModalResult(mrYes);

    Label1 = AddLabel(QStringLiteral("Label1"), QStringLiteral("You want to restart the server"),
                      24, 24);
    Label2 = AddLabel(QStringLiteral("Label2"), QStringLiteral("Label2"), 24, 48);
    Label3 =
        AddLabel(QStringLiteral("Label3"),
                 QStringLiteral("You want to make the server monitor Page visible also?"), 24, 72);
    // Despite its name, this is the button that cancels.
    HelpBtn = AddButton(QStringLiteral("HelpBtn"), QStringLiteral("Cancel"),
                        QRect(230, 108, 75, 25), mrCancel, false, false);
}

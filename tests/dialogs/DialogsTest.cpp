/*
 * Drives the modal dialogs with scripted mouse and key input and checks the result code, the
 * layout and the screen position they end up with. An answer is handed to WhenModalShown first and
 * ShowModal is called after it, since ShowModal gives its result only once the answer has closed
 * the dialog. The result and layout suites are tables whose rows hold a factory instead of a
 * dialog, so widgets are built inside the running test. The tests at the end cover what a table
 * row can't express: texts set by a caller, starting focus, and the position over repeated
 * showings.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QScreen>
#include <QTest>
#include <functional>
#include <memory>

#include "ModalAnswer.h"
#include "OkCancl1.h"
#include "UCloseDlg.h"
#include "UCloseSrv.h"
#include "urest.h"
#include "usysreset.h"

namespace {

using DialogFactory = std::function<std::unique_ptr<TModalDialog>()>;

// Wraps the default construction of T, so a table row can be copied freely and a new dialog is
// made at each call. T must derive from TModalDialog, because the returned pointer is converted to
// the base type.
template <typename T>
DialogFactory Make() {
    return [] { return std::make_unique<T>(); };
}

// One key press. The default modifier lets a plain key be written as {Qt::Key_S} in the tables.
struct Key {
    Qt::Key key;
    Qt::KeyboardModifiers modifiers = Qt::NoModifier;
};

// What the user does to the open dialog.
struct Answer {
    // Only used in the printed name of a case; it has no effect on what act does.
    std::string description;
    std::function<void(QWidget* modal)> act;
};

Answer Click(const QString& buttonName) {
    // The name is captured by value because the lambda runs later, from within ShowModal, when the
    // reference parameter may be gone.
    return {"click " + buttonName.toStdString(), [buttonName](QWidget* modal) {
                auto* button = modal->findChild<QPushButton*>(buttonName);
                // Leaves only this lambda, not the test, and turns a misspelt button name into a
                // recorded failure instead of a click on a null pointer.
                ASSERT_NE(button, nullptr);
                QTest::mouseClick(button, Qt::LeftButton);
            }};
}

// Puts together an answer that types the keys in order. The key that closes the dialog belongs at
// the end of the list, since later ones would no longer reach it.
Answer Keys(const std::string& description, QList<Key> keys) {
    return {description, [keys](QWidget* modal) {
                for (const Key& key : keys) {
                    // Asked again before each key, because Tab and the arrows move the focus. With
                    // {Tab, Enter} on Trestdlg, Tab goes to OKBtn and Enter then goes to
                    // CancelBtn, which gives mrYes.
                    QWidget* target = QApplication::focusWidget();
                    QTest::keyClick(target != nullptr ? target : modal, key.key, key.modifiers);
                }
            }};
}

// Sends the window a close request, as its title bar button does. This is a different path from
// Esc: Trestdlg gives mrCancel here but mrYes for Esc.
Answer CloseBox() {
    return {"close box", [](QWidget* modal) { modal->close(); }};
}

// Registers the answer before showing; in the other order nothing would be there to close the
// dialog while ShowModal waits.
int ShowAnswered(TModalDialog& dialog, const Answer& answer) {
    WhenModalShown(answer.act);
    return dialog.ShowModal();
}

// One row of the result tables. The dialog text is just for messages; make decides which class is
// tested.
struct ResultCase {
    std::string dialog;
    DialogFactory make;
    Answer answer;
    int expected;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// ResultCase. A failing row then reads like "Restart?: click OKBtn".
void PrintTo(const ResultCase& c, std::ostream* os) {
    *os << c.dialog << ": " << c.answer.description;
}

class DialogsResult : public ::testing::TestWithParam<ResultCase> {};

// Builds a new dialog for each row, so focus, position and result of one row can't leak into the
// next.
TEST_P(DialogsResult, GivesTheResultCode) {
    const ResultCase& c = GetParam();
    auto dialog = c.make();
    EXPECT_EQ(ShowAnswered(*dialog, c.answer), c.expected);
    // A right code isn't enough: the window must also be hidden by the time ShowModal returns.
    EXPECT_FALSE(dialog->isVisible());
}

const Key Tab{Qt::Key_Tab};
// Qt reports Shift+Tab as Key_Backtab with the Shift modifier, not as Key_Tab.
const Key BackTab{Qt::Key_Backtab, Qt::ShiftModifier};
const Key Enter{Qt::Key_Return};
// Qt has separate codes for the two Enter keys: Key_Return on the main block and Key_Enter on the
// keypad. Both are tested because handling one doesn't cover the other.
const Key KeypadEnter{Qt::Key_Enter, Qt::KeypadModifier};
const Key Esc{Qt::Key_Escape};
const Key Right{Qt::Key_Right};
const Key Left{Qt::Key_Left};
const Key Down{Qt::Key_Down};
const Key Up{Qt::Key_Up};
const Key Space{Qt::Key_Space};

// Here CancelBtn gives mrYes and HelpBtn gives mrCancel, so codes can't be inferred from button
// names. Esc follows CancelBtn, while the close box gives mrCancel. Focus moves through the three
// buttons as a ring: Shift+Tab or Left from the first lands on HelpBtn. The letters work with and
// without Alt.
INSTANTIATE_TEST_SUITE_P(
    Restart, DialogsResult,
    ::testing::Values(
        ResultCase{"Restart?", Make<Trestdlg>(), Click("OKBtn"), mrOk},
        ResultCase{"Restart?", Make<Trestdlg>(), Click("CancelBtn"), mrYes},
        ResultCase{"Restart?", Make<Trestdlg>(), Click("HelpBtn"), mrCancel},
        ResultCase{"Restart?", Make<Trestdlg>(), Keys("Esc", {Esc}), mrYes},
        ResultCase{"Restart?", Make<Trestdlg>(), CloseBox(), mrCancel},
        ResultCase{"Restart?", Make<Trestdlg>(), Keys("Enter", {Enter}), mrOk},
        ResultCase{"Restart?", Make<Trestdlg>(), Keys("keypad Enter", {KeypadEnter}), mrOk},
        ResultCase{"Restart?", Make<Trestdlg>(), Keys("Space", {Space}), mrOk},
        ResultCase{"Restart?", Make<Trestdlg>(), Keys("Tab Enter", {Tab, Enter}), mrYes},
        ResultCase{"Restart?", Make<Trestdlg>(), Keys("Tab Tab Enter", {Tab, Tab, Enter}),
                   mrCancel},
        ResultCase{"Restart?", Make<Trestdlg>(), Keys("Shift+Tab Enter", {BackTab, Enter}),
                   mrCancel},
        ResultCase{"Restart?", Make<Trestdlg>(), Keys("Right Enter", {Right, Enter}), mrYes},
        ResultCase{"Restart?", Make<Trestdlg>(), Keys("Down Down Enter", {Down, Down, Enter}),
                   mrCancel},
        ResultCase{"Restart?", Make<Trestdlg>(), Keys("Left Enter", {Left, Enter}), mrCancel},
        ResultCase{"Restart?", Make<Trestdlg>(), Keys("Right Up Enter", {Right, Up, Enter}), mrOk},
        ResultCase{"Restart?", Make<Trestdlg>(), Keys("S", {{Qt::Key_S}}), mrOk},
        ResultCase{"Restart?", Make<Trestdlg>(), Keys("Alt+S", {{Qt::Key_S, Qt::AltModifier}}),
                   mrOk},
        ResultCase{"Restart?", Make<Trestdlg>(), Keys("H", {{Qt::Key_H}}), mrYes},
        ResultCase{"Restart?", Make<Trestdlg>(), Keys("Alt+H", {{Qt::Key_H, Qt::AltModifier}}),
                   mrYes}));

INSTANTIATE_TEST_SUITE_P(
    CloseServer, DialogsResult,
    ::testing::Values(ResultCase{"Close Server", Make<TCloseSrv>(), Click("OKBtn"), mrOk},
                      ResultCase{"Close Server", Make<TCloseSrv>(), Click("CancelBtn"), mrCancel},
                      ResultCase{"Close Server", Make<TCloseSrv>(), Keys("Esc", {Esc}), mrCancel},
                      ResultCase{"Close Server", Make<TCloseSrv>(), CloseBox(), mrCancel},
                      ResultCase{"Close Server", Make<TCloseSrv>(), Keys("Enter", {Enter}), mrOk},
                      ResultCase{"Close Server", Make<TCloseSrv>(), Keys("Tab Enter", {Tab, Enter}),
                                 mrCancel},
                      // no accelerators: O and C do nothing, the following Esc decides
                      ResultCase{"Close Server", Make<TCloseSrv>(),
                                 Keys("O C Esc", {{Qt::Key_O}, {Qt::Key_C}, Esc}), mrCancel}));

// The cancel button gives mrNo and the close box mrCancel, so this table tells Esc apart from
// closing the window. In the last row, an N that pressed the second button would give mrNo instead
// of mrYes.
INSTANTIATE_TEST_SUITE_P(
    SystemRestart, DialogsResult,
    ::testing::Values(
        ResultCase{"System Restart?", Make<TSysreset>(), Click("OKBtn"), mrYes},
        ResultCase{"System Restart?", Make<TSysreset>(), Click("CancelBtn"), mrNo},
        ResultCase{"System Restart?", Make<TSysreset>(), Keys("Esc", {Esc}), mrNo},
        ResultCase{"System Restart?", Make<TSysreset>(), CloseBox(), mrCancel},
        ResultCase{"System Restart?", Make<TSysreset>(), Keys("Enter", {Enter}), mrYes},
        ResultCase{"System Restart?", Make<TSysreset>(), Keys("Tab Enter", {Tab, Enter}), mrNo},
        ResultCase{"System Restart?", Make<TSysreset>(),
                   Keys("Y N Enter", {{Qt::Key_Y}, {Qt::Key_N}, Enter}), mrYes}));

// The "Tab C" row has the focus on CancelBtn when C arrives and still expects mrOk, so the letter
// acts on its own button and not on the focused one.
INSTANTIATE_TEST_SUITE_P(
    Close, DialogsResult,
    ::testing::Values(ResultCase{"Close?", Make<TCloseDlg>(), Click("OKBtn"), mrOk},
                      ResultCase{"Close?", Make<TCloseDlg>(), Click("CancelBtn"), mrCancel},
                      ResultCase{"Close?", Make<TCloseDlg>(), Keys("Esc", {Esc}), mrCancel},
                      ResultCase{"Close?", Make<TCloseDlg>(), CloseBox(), mrCancel},
                      ResultCase{"Close?", Make<TCloseDlg>(), Keys("Enter", {Enter}), mrOk},
                      ResultCase{"Close?", Make<TCloseDlg>(), Keys("C", {{Qt::Key_C}}), mrOk},
                      ResultCase{"Close?", Make<TCloseDlg>(),
                                 Keys("Alt+C", {{Qt::Key_C, Qt::AltModifier}}), mrOk},
                      ResultCase{"Close?", Make<TCloseDlg>(), Keys("Tab C", {Tab, {Qt::Key_C}}),
                                 mrOk},
                      ResultCase{"Close?", Make<TCloseDlg>(), Keys("H", {{Qt::Key_H}}), mrCancel},
                      ResultCase{"Close?", Make<TCloseDlg>(),
                                 Keys("Alt+H", {{Qt::Key_H, Qt::AltModifier}}), mrCancel}));

INSTANTIATE_TEST_SUITE_P(
    OKBottom, DialogsResult,
    ::testing::Values(ResultCase{"Dialog", Make<TOKBottomDlg>(), Click("OKBtn"), mrOk},
                      ResultCase{"Dialog", Make<TOKBottomDlg>(), Click("CancelBtn"), mrCancel},
                      ResultCase{"Dialog", Make<TOKBottomDlg>(), Keys("Esc", {Esc}), mrCancel},
                      ResultCase{"Dialog", Make<TOKBottomDlg>(), Keys("Enter", {Enter}), mrOk}));

// Expected layout of one control; width and height are checked for buttons and bevels only,
// labels size themselves to their text.
struct ExpectedControl {
    // Object name, used to find the widget with findChild.
    QString name;
    QRect geometry;
    // Compared for labels and push buttons, as raw text: "&" marks the accelerator and "&&" stands
    // for one visible ampersand. "Restart && &Show" is seen as "Restart & Show" and reacts to S.
    QString text;
};

struct ExpectedForm {
    DialogFactory make;
    QString formName;
    QString caption;
    // Size without the window frame, as QWidget::size() reports it.
    QSize client;
    QList<ExpectedControl> controls;
};

class DialogsLayout : public ::testing::TestWithParam<ExpectedForm> {};

void PrintTo(const ExpectedForm& f, std::ostream* os) {
    *os << f.formName.toStdString();
}

// Checks a dialog that is built but not shown, so everything compared here must already be settled
// by its constructor.
TEST_P(DialogsLayout, MatchesItsTable) {
    const ExpectedForm& f = GetParam();
    auto dialog = f.make();
    EXPECT_EQ(dialog->objectName(), f.formName);
    EXPECT_EQ(dialog->windowTitle(), f.caption);
    EXPECT_EQ(dialog->size(), f.client);
    // Minimum and maximum equal to the size itself are what keep the user from resizing the
    // window.
    EXPECT_EQ(dialog->minimumSize(), f.client);
    EXPECT_EQ(dialog->maximumSize(), f.client);
    const Qt::WindowFlags flags = dialog->windowFlags();
    EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowMaximizeButtonHint));
    EXPECT_FALSE(flags.testFlag(Qt::WindowContextHelpButtonHint));
    // QFont gives -1 here when the size was set in points, so this also requires a size set in
    // pixels, independent of screen resolution.
    EXPECT_EQ(dialog->font().pixelSize(), 11);
    EXPECT_EQ(dialog->palette().color(QPalette::Window), dialog->palette().color(QPalette::Button));

    for (const ExpectedControl& c : f.controls) {
        // Adds the control name to the failures below, which would otherwise not tell which row of
        // the table is meant.
        SCOPED_TRACE(c.name.toStdString());
        QWidget* control = dialog->findChild<QWidget*>(c.name);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->pos(), c.geometry.topLeft());
        // Labels come first and skip the size comparison with the table; their width depends on
        // the font that is installed.
        if (auto* label = qobject_cast<QLabel*>(control)) {
            EXPECT_EQ(label->text(), c.text);
            // With automatic format detection, a text that looks like HTML would be rendered as
            // markup.
            EXPECT_EQ(label->textFormat(), Qt::PlainText);
            EXPECT_EQ(label->size(), label->sizeHint());
        } else {
            EXPECT_EQ(control->size(), c.geometry.size());
            if (auto* button = qobject_cast<QPushButton*>(control)) {
                EXPECT_EQ(button->text(), c.text);
            }
        }
    }
}

// Rectangles are x, y, width, height. In the first form OKBtn starts at 79 and is 75 wide, so it
// ends at 154 and leaves 5 pixels before CancelBtn at 159. "Label2" and "Label3" as texts are what
// these labels show until a caller sets them.
INSTANTIATE_TEST_SUITE_P(
    Forms, DialogsLayout,
    ::testing::Values(
        ExpectedForm{Make<TOKBottomDlg>(),
                     "OKBottomDlg",
                     "Dialog",
                     {313, 214},
                     {{"Bevel1", {8, 8, 297, 161}, ""},
                      {"OKBtn", {79, 180, 75, 25}, "OK"},
                      {"CancelBtn", {159, 180, 75, 25}, "Cancel"}}},
        ExpectedForm{Make<Trestdlg>(),
                     "restdlg",
                     "Restart?",
                     {313, 140},
                     {{"Bevel1", {8, 8, 297, 89}, ""},
                      {"Label1", {24, 24, 139, 13}, "You want to restart the server"},
                      {"Label2", {24, 48, 32, 13}, "Label2"},
                      {"Label3",
                       {24, 72, 261, 13},
                       "You want to make the server monitor Page visible also?"},
                      {"OKBtn", {40, 108, 89, 25}, "Restart && &Show"},
                      {"CancelBtn", {136, 108, 89, 25}, "Restart && &Hide"},
                      {"HelpBtn", {230, 108, 75, 25}, "Cancel"}}},
        ExpectedForm{Make<TCloseSrv>(),
                     "CloseSrv",
                     "Close Server",
                     {283, 123},
                     {{"Bevel1", {8, 8, 273, 73}, ""},
                      {"Label1", {24, 24, 169, 13}, "There is already one server running!"},
                      {"Label2", {24, 48, 100, 13}, "Do you want to close"},
                      {"Label3", {128, 48, 32, 13}, "Label3"},
                      {"OKBtn", {71, 92, 75, 25}, "OK"},
                      {"CancelBtn", {151, 92, 75, 25}, "Cancel"}}},
        ExpectedForm{Make<TSysreset>(),
                     "Sysreset",
                     "System Restart?",
                     {313, 88},
                     {{"Bevel1", {8, 8, 297, 41}, ""},
                      {"Label1",
                       {16, 24, 283, 13},
                       "Do you want to restart the Servers in the new configuration?"},
                      {"OKBtn", {79, 60, 75, 25}, "Yes"},
                      {"CancelBtn", {159, 60, 75, 25}, "No"}}},
        ExpectedForm{Make<TCloseDlg>(),
                     "CloseDlg",
                     "Close?",
                     {313, 126},
                     {{"Bevel1", {8, 8, 297, 73}, ""},
                      {"Label1",
                       {32, 24, 257, 13},
                       "Do you realy plan to close the Proxy or do you want to "},
                      {"Label2", {32, 48, 108, 13}, "hied the Window only?"},
                      {"OKBtn", {79, 92, 75, 25}, "&Close"},
                      {"CancelBtn", {159, 92, 75, 25}, "&Hide"}}}));

TEST(DialogsCloseServer, FirstLineIsRed) {
    TCloseSrv dialog;
    EXPECT_EQ(dialog.Label1->palette().color(QPalette::WindowText), QColor(Qt::red));
    // Guards against the colour being set on the whole dialog, from where the other labels would
    // inherit it.
    EXPECT_NE(dialog.Label2->palette().color(QPalette::WindowText), QColor(Qt::red));
}

TEST(DialogsCloseServer, CallerTextsAreShownAsSetAndStayForTheNextShowing) {
    TCloseSrv dialog;
    // The tags are there on purpose: treated as rich text, they would vanish from the label and
    // the shown text would differ from what was set.
    const QString label = QStringLiteral("8080 -> <b>localhost</b> 80");
    dialog.setWindowTitle(QStringLiteral("Close Server  ") + label);
    dialog.Label3->setText(label + QStringLiteral(" ?"));
    EXPECT_EQ(ShowAnswered(dialog, Click("CancelBtn")), mrCancel);
    // Second showing of the same object: neither the earlier mrCancel nor a reset of the texts may
    // carry into it.
    EXPECT_EQ(ShowAnswered(dialog, Click("OKBtn")), mrOk);
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral("Close Server  8080 -> <b>localhost</b> 80"));
    EXPECT_EQ(dialog.Label3->text(), QStringLiteral("8080 -> <b>localhost</b> 80 ?"));
    EXPECT_EQ(dialog.Label3->textFormat(), Qt::PlainText);
}

TEST(DialogsRestart, LongLabelGrowsPastTheBevelButNotTheWindow) {
    Trestdlg dialog;
    // The label starts at x 24, so 200 characters pass the width of 313 even at 2 pixels each. No
    // event loop runs before the checks, so the label must have its new size when setText returns.
    dialog.Label2->setText(QString(200, QLatin1Char('x')));
    EXPECT_EQ(dialog.Label2->pos(), QPoint(24, 48));
    EXPECT_GT(dialog.Label2->geometry().right(), dialog.width());
    EXPECT_EQ(dialog.Label2->size(), dialog.Label2->sizeHint());
    EXPECT_EQ(dialog.size(), QSize(313, 140));
}

TEST(DialogsRestart, FocusStartsOnTheFirstButton) {
    Trestdlg dialog;
    QWidget* focused = nullptr;
    WhenModalShown([&focused](QWidget* modal) {
        // Recorded while the dialog is open, since closing it takes the focus away. The key
        // sequences in the result tables count their steps from this button.
        focused = QApplication::focusWidget();
        modal->close();
    });
    EXPECT_EQ(dialog.ShowModal(), mrCancel);
    EXPECT_EQ(focused, dialog.OKBtn);
}

// A dialog with one button that carries no cancel mark.
class TNoCancelDlg : public TModalDialog {
  public:
    TNoCancelDlg() : TModalDialog(nullptr, QStringLiteral("NoCancel"), QString(), 100, 60) {
        OKBtn = AddButton(QStringLiteral("OKBtn"), QStringLiteral("OK"), QRect(10, 10, 75, 25),
                          mrOk, false, false);
    }
    TButton* OKBtn;
};

TEST(DialogsModal, EscIsIgnoredWithoutACancelMark) {
    TNoCancelDlg dialog;
    // Starts as false, so the test also fails if the action is not run.
    bool visibleAfterEsc = false;
    WhenModalShown([&visibleAfterEsc](QWidget* modal) {
        QTest::keyClick(modal, Qt::Key_Escape);
        // Lets a close that was merely queued by Esc take effect before visibility is read.
        QApplication::processEvents();
        visibleAfterEsc = modal->isVisible();
        // Esc is expected to leave the dialog open, so it has to be closed here for ShowModal to
        // return.
        modal->close();
    });
    EXPECT_EQ(dialog.ShowModal(), mrCancel);
    EXPECT_TRUE(visibleAfterEsc);
}

TEST(DialogsModal, CentredOriginUsesIntegerDivisionAndNeverGoesNegative) {
    struct Case {
        int screen, window, origin;
    };
    // 800 - 313 is 487, halved to 243 with the remainder dropped; 800 - 314 gives 243 exactly. For
    // 600 and 601, -1 / 2 is already 0 in C++, so the last case is the one that needs the lower
    // limit: it would otherwise give -150.
    for (const Case& c : {Case{800, 313, 243}, Case{800, 314, 243}, Case{1024, 1024, 0},
                          Case{600, 601, 0}, Case{600, 900, 0}}) {
        EXPECT_EQ(TModalDialog::CentredOrigin(c.screen, c.window), c.origin)
            << c.screen << " " << c.window;
    }
}

// Gives the position expected of a centred dialog, from its size including the frame and the full
// screen, not the area left by panels. It has no lower limit, so the dialog must be smaller than
// the screen.
QPoint CentredOn(const QScreen* screen, const QWidget& dialog) {
    const QSize outer = dialog.frameGeometry().size();
    const QSize area = screen->geometry().size();
    return {(area.width() - outer.width()) / 2, (area.height() - outer.height()) / 2};
}

TEST(DialogsModal, CentredAtFirstShowingThenWhereItWasLastHidden) {
    TSysreset dialog;
    QPoint shownAt;
    QPoint centred;
    WhenModalShown([&](QWidget* modal) {
        shownAt = modal->pos();
        // Worked out while the dialog is open, because the window frame may only be known once it
        // is shown.
        centred = CentredOn(modal->screen(), *modal);
        // Moves away from the centre before closing, so the second showing can tell a kept
        // position from a new centring.
        modal->move(17, 23);
        modal->close();
    });
    dialog.ShowModal();
    EXPECT_EQ(shownAt, centred);

    WhenModalShown([&](QWidget* modal) {
        shownAt = modal->pos();
        modal->close();
    });
    dialog.ShowModal();
    EXPECT_EQ(shownAt, QPoint(17, 23));
}

TEST(DialogsModal, CloseDialogIsCentredEveryTimeAsANewInstance) {
    for (int i = 0; i < 2; ++i) {
        // Declared inside the loop, so each round has a new object. The move to 5, 5 in the first
        // round would show in the second if the position were kept outside the instance.
        TCloseDlg dialog;
        QPoint shownAt;
        QPoint centred;
        WhenModalShown([&](QWidget* modal) {
            shownAt = modal->pos();
            centred = CentredOn(modal->screen(), *modal);
            modal->move(5, 5);
            modal->close();
        });
        dialog.ShowModal();
        EXPECT_EQ(shownAt, centred);
    }
}

TEST(DialogsModal, OwnedDialogIsStillCentredOnTheScreen) {
    QWidget owner;
    // Smaller than the dialog and in the corner, so centring on the owner would give a clearly
    // different position from centring on the screen.
    owner.setGeometry(0, 0, 120, 80);
    owner.show();
    // Declared after its owner, so it is destroyed first; in the reverse order the owner would try
    // to delete an object on the stack.
    TCloseDlg dialog(&owner);
    QPoint shownAt;
    QPoint centred;
    WhenModalShown([&](QWidget* modal) {
        shownAt = modal->pos();
        centred = CentredOn(modal->screen(), *modal);
        modal->close();
    });
    dialog.ShowModal();
    EXPECT_EQ(shownAt, centred);
    EXPECT_EQ(dialog.parentWidget(), &owner);
}

}  // namespace

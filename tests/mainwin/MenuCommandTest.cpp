/*
 * Drives the main window's menu as a user would: items are triggered, the modal dialogs that
 * follow are answered, and the result is read from the check marks, the monitor windows and the
 * ports themselves. Dialogs block the call that opens them, so their answers must be set up before
 * the item is triggered. Most tests load two servers sharing a port and a third with its own.
 */
#include <QAbstractButton>
#include <QContextMenuEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QTest>

#include "MainWindowFixture.h"
#include "ModalAnswer.h"
#include "Modul.h"
#include "MonitorWindow.h"
#include "WSocket.h"

namespace {

// Presses the named buttons of the dialogs that open one after the other; records each caption.
class DialogAnswers {
  public:
    // Waits for the first dialog from here on, so the object must exist before the action that
    // opens it. It must also outlive the dialogs, because the handlers hold its address.
    explicit DialogAnswers(QStringList buttons) : FButtons(std::move(buttons)) { Next(nullptr); }
    const QStringList& Seen() const { return FSeen; }

  private:
    // Sets up the answer to one dialog. Each handler calls this again for the following one until
    // the buttons are used up.
    void Next(QWidget* previous) {
        if (FButtons.isEmpty()) {
            return;
        }
        const QString button = FButtons.takeFirst();
        WhenModalShown(
            [this, button](QWidget* modal) {
                FSeen << modal->objectName();
                // Must come before the click, since the next dialog may open while click() is
                // still running. Passing the current dialog keeps it from being taken for the next
                // one while it is still visible.
                Next(modal);
                modal->findChild<QAbstractButton*>(button)->click();
            },
            previous);
    }

    QStringList FButtons;
    QStringList FSeen;
};

class MenuCommand : public MainWindowFixture {
  protected:
    // Two servers on the same local port, the first one running; a third on a port of its own.
    void LoadSharedPort(bool thirdVisible = false) {
        Load(ServerListText({LoopbackServer(shared, remotePort, true),
                             LoopbackServer(shared, remotePort, false),
                             LoopbackServer(own, remotePort, false, thirdVisible)}));
    }

    // Makes a real connection, so a listening relay sees a short session from it.
    bool Listens(quint16 port) { return TPeerSocket::Connect(port).IsOpen(); }

    // Chooses the item in the open popup menu with the keyboard, as the user would.
    void ChooseFromMenu(QAction* item) {
        form->men->popup(QPoint(100, 100));
        form->men->setActiveAction(item);
        QTest::keyClick(form->men, Qt::Key_Return);
    }

    // Answers the Restart? dialog with the named button, then takes the error box's text.
    static void AnswerRestartThenCatchError(const QString& button, QString& errorText) {
        // The two waits are nested: the one for the error box begins inside the Restart? dialog
        // and names that dialog as the one to pass over. The text is stored by reference, so the
        // caller's string must live until the box has closed.
        WhenModalShown([button, &errorText](QWidget* restart) {
            WhenModalShown(
                [&errorText](QWidget* modal) {
                    auto* box = qobject_cast<QMessageBox*>(modal);
                    ASSERT_NE(box, nullptr) << modal->objectName().toStdString();
                    errorText = box->text();
                    box->accept();
                },
                restart);
            restart->findChild<QAbstractButton*>(button)->click();
        });
    }

    // Chosen anew for each test. Tests with several rows replace those that an earlier row may
    // have left in use.
    quint16 shared = FreePort();
    quint16 own = FreePort();
    quint16 remotePort = FreePort();
};

TEST_F(MenuCommand, ARunningServersItemShowsItsMonitorWindow) {
    LoadSharedPort();
    ASSERT_FALSE(form->MonitorOf(form->FModuls[0])->isVisible());
    // For a running server the item opens the window and asks nothing. It must not toggle the
    // check mark, which stands for the running state.
    Item(0)->trigger();
    EXPECT_TRUE(form->MonitorOf(form->FModuls[0])->isVisible());
    EXPECT_TRUE(Item(0)->isChecked());
}

TEST_F(MenuCommand, AStoppedServerStartsAsTheRestartAnswerSays) {
    const struct {
        const char* button;
        bool thirdVisibleBefore;
        bool checked;
        bool visible;
    } rows[] = {
        {"OKBtn", false, true, true},       // Restart & Show
        {"CancelBtn", false, true, false},  // Restart & Hide keeps a hidden window hidden
        {"CancelBtn", true, true, true},    // ... and a visible one visible
        {"HelpBtn", false, false, false},   // Cancel
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.button);
        own = FreePort();
        LoadSharedPort(row.thirdVisibleBefore);
        DialogAnswers answers({row.button});
        Item(2)->trigger();
        // The dialogs are modal, so trigger() returns after the last one has closed and the record
        // is complete.
        EXPECT_EQ(answers.Seen(), QStringList({"restdlg"}));
        EXPECT_EQ(form->restdlg->Label2->text(), Item(2)->text());
        EXPECT_EQ(Item(2)->isChecked(), row.checked);
        EXPECT_EQ(Listens(own), row.checked);
        EXPECT_EQ(form->MonitorOf(form->FModuls[2])->isVisible(), row.visible);
        // The shared port is the same in all rows. The old form must give it up before Load builds
        // the next one.
        form.reset();
    }
}

TEST_F(MenuCommand, EscInRestartStartsTheServer) {
    LoadSharedPort();
    // Esc doesn't work like the dialog's Cancel button (HelpBtn): the server is started.
    WhenModalShown([](QWidget* modal) { QTest::keyClick(modal, Qt::Key_Escape); });
    Item(2)->trigger();
    EXPECT_TRUE(Item(2)->isChecked());
    EXPECT_TRUE(Listens(own));
}

// Also where the first relay's Stopped has not come yet, as from a relay on another thread.
TEST_F(MenuCommand, APortHeldByAnotherServerIsOfferedForClosingFirst) {
    // The first button answers the question whether to close the running server, the second the
    // restart of the chosen one. Refusing the first question ends it there, so no second dialog is
    // seen and the first server keeps running.
    const struct {
        QStringList buttons;
        QStringList seen;
        bool firstChecked;
        bool secondChecked;
    } rows[] = {
        {{"OKBtn", "OKBtn"}, {"CloseSrv", "restdlg"}, false, true},
        {{"OKBtn", "HelpBtn"}, {"CloseSrv", "restdlg"}, false, false},
        {{"CancelBtn"}, {"CloseSrv"}, true, false},
    };
    for (const bool stoppedUntold : {false, true}) {
        for (const auto& row : rows) {
            SCOPED_TRACE(row.buttons.join(' ').toStdString() +
                         (stoppedUntold ? ", Stopped not come" : ""));
            shared = FreePort();
            LoadSharedPort();
            // Blocking the relay's signals keeps its Stopped from reaching the window. The menu
            // must give the same result without it. Done on the relay's thread because the object
            // lives there.
            form->FForwarding->Run(form->FModuls[0],
                                   [&] { form->FModuls[0]->blockSignals(stoppedUntold); });
            form->MonitorOf(form->FModuls[0])->show();
            DialogAnswers answers(row.buttons);
            Item(1)->trigger();
            EXPECT_EQ(answers.Seen(), row.seen);
            const QString first = Item(0)->text();
            EXPECT_EQ(form->CloseSrv->windowTitle(), "Close Server  " + first);
            EXPECT_EQ(form->CloseSrv->Label3->text(), first + " ?");
            EXPECT_EQ(Item(0)->isChecked(), row.firstChecked);
            // The window was shown above, so it stays visible exactly when its server was not
            // closed.
            EXPECT_EQ(form->MonitorOf(form->FModuls[0])->isVisible(), row.firstChecked);
            EXPECT_EQ(Item(1)->isChecked(), row.secondChecked);
            EXPECT_EQ(form->MonitorOf(form->FModuls[1])->isVisible(), row.secondChecked);
            // The port answers if either server has it. After closing the first and cancelling the
            // restart, nobody does.
            EXPECT_EQ(Listens(shared), row.firstChecked || row.secondChecked);
            form.reset();
        }
    }
}

TEST_F(MenuCommand, AServerThatCannotStartIsReportedAndTheMenuGoesOn) {
    LoadSharedPort();
    // Takes the third server's port before it is started. Loading doesn't touch that port, because
    // the server isn't marked to run.
    TPeerSocket holder = TPeerSocket::Listen(own);
    QString errorText;
    AnswerRestartThenCatchError("OKBtn", errorText);
    // Goes through the open popup, so the error box appears while the menu's own handling is still
    // under way.
    ChooseFromMenu(Item(2));
    EXPECT_EQ(errorText, "Error 10048 in function Bind\r\nAddress already in use.");
    EXPECT_FALSE(Item(2)->isChecked());
    EXPECT_FALSE(form->MonitorOf(form->FModuls[2])->isVisible());

    // With the port given up, the same item must work, which shows that the failure left nothing
    // behind in the menu.
    holder.Close();
    DialogAnswers answers({"OKBtn"});
    ChooseFromMenu(Item(2));
    EXPECT_EQ(answers.Seen(), QStringList({"restdlg"}));
    EXPECT_TRUE(Item(2)->isChecked());
    EXPECT_TRUE(form->MonitorOf(form->FModuls[2])->isVisible());
    EXPECT_TRUE(Listens(own));
}

TEST_F(MenuCommand, AServerStoppedBeforeAFailedStartStaysStopped) {
    LoadSharedPort();
    form->MonitorOf(form->FModuls[0])->show();
    QString errorText;
    // Declared outside the handlers, so the port stays taken until after the failed start.
    TPeerSocket holder;
    // The order is what matters: OK in the first dialog stops the first server, and the Restart?
    // dialog opens before the second one binds. In that gap the test takes the port, so the bind
    // fails with the first server already stopped.
    WhenModalShown([&](QWidget* closeServer) {
        WhenModalShown(
            [&](QWidget*) {
                // The port the first server gave up is taken before the second can have it.
                holder = TPeerSocket::Listen(shared);
                // The Restart? dialog is already open here. No dialog is passed over, so the new
                // wait finds this same one and presses its button.
                AnswerRestartThenCatchError("OKBtn", errorText);
            },
            closeServer);
        closeServer->findChild<QAbstractButton*>("OKBtn")->click();
    });
    Item(1)->trigger();
    EXPECT_EQ(errorText, "Error 10048 in function Bind\r\nAddress already in use.");
    EXPECT_FALSE(Item(0)->isChecked());
    EXPECT_FALSE(form->MonitorOf(form->FModuls[0])->isVisible());
    // The first server isn't started again to make up for the failed one. Its socket is read on
    // the relay's thread, where it is used.
    EXPECT_TRUE(AskRelay(*form, form->FModuls[0], [&] {
        return form->FModuls[0]->srv->State() != TSocketState::wsListening;
    }));
    EXPECT_FALSE(Item(1)->isChecked());
    EXPECT_FALSE(form->MonitorOf(form->FModuls[1])->isVisible());
}

TEST_F(MenuCommand, HidingAMonitorWindowKeepsItsServerRunning) {
    LoadSharedPort();
    TcsModul* modul = form->FModuls[0];
    form->MonitorOf(modul)->show();
    // Set up first, because close() asks for confirmation and doesn't return until that is
    // answered. The Cancel button there hides the window without stopping the server.
    ClickWhenShown("CancelBtn");
    form->MonitorOf(modul)->close();
    EXPECT_FALSE(form->MonitorOf(modul)->isVisible());
    EXPECT_TRUE(Item(0)->isChecked());
    EXPECT_TRUE(Listens(shared));
}

// A confirmed close of the monitor window, and closing the server for another one on its port
// from the menu, leave the relay in the same state: stopped, its session going on.
TEST_F(MenuCommand, ClosingAMonitorWindowStopsItsServerButNotItsSession) {
    const struct {
        const char* way;
        bool fromMonitor;
    } rows[] = {{"monitor window", true}, {"menu", false}};
    quint16 port = 0;
    TPeerSocket remote = TPeerSocket::Listen(port);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.way);
        shared = FreePort();
        Load(ServerListText(
            {LoopbackServer(shared, port, true, true), LoopbackServer(shared, port, false)}));
        TcsModul* modul = form->FModuls[0];
        TPeerSocket client = TPeerSocket::Connect(shared);
        TPeerSocket server = remote.Accept();
        // The remote's accept says nothing about what the relay has noticed yet, so the test waits
        // until the relay itself counts the session as connected.
        ASSERT_TRUE(
            Pump([&] { return AskRelay(*form, modul, [&] { return modul->FConnected; }); }));

        if (row.fromMonitor) {
            ClickWhenShown("OKBtn");
            form->MonitorOf(modul)->close();
        } else {
            DialogAnswers answers({"OKBtn", "HelpBtn"});  // Close Server, then Cancel
            Item(1)->trigger();
            EXPECT_EQ(answers.Seen(), QStringList({"CloseSrv", "restdlg"}));
        }
        EXPECT_FALSE(form->MonitorOf(modul)->isVisible());
        EXPECT_FALSE(Item(0)->isChecked());
        EXPECT_FALSE(Item(1)->isChecked());
        // Both flags are read in one question on the relay's thread, so they belong to the same
        // moment: no longer listening, but still busy with the session.
        EXPECT_TRUE(AskRelay(*form, modul, [&] { return modul->FStopped && modul->FBusy; }));
        EXPECT_FALSE(Listens(shared));
        // Data goes both ways after the stop, which shows that the session survived and not just
        // that its flag is still set.
        ASSERT_TRUE(client.Send("still here"));
        EXPECT_EQ(server.Read(10), "still here");
        ASSERT_TRUE(server.Send("and here"));
        EXPECT_EQ(client.Read(8), "and here");
        // Ends the session's relay before the next row loads a new form.
        form.reset();
    }
}

TEST_F(MenuCommand, TheStatusStripShowsTheLatestConnectionUntilTheTick) {
    quint16 port = 0;
    TPeerSocket remote = TPeerSocket::Listen(port);
    Load(ServerListText({LoopbackServer(shared, port, true), LoopbackServer(own, port, true)}));
    for (const quint16 local : {shared, own}) {
        TPeerSocket client = TPeerSocket::Connect(local);
        TPeerSocket server = remote.Accept();
        // Waiting for each port to appear before the next connection fixes the order, so the
        // second port is surely the latest. The sockets close at the end of each pass, yet the
        // labels stay.
        ASSERT_TRUE(Pump([&] { return form->LPort->text() == QString::number(local); }));
    }
    EXPECT_EQ(form->RIP->text(), "127.0.0.1");
    EXPECT_EQ(form->RPort->text(), QString::number(port));
    for (QLabel* label : {form->LPort, form->RIP, form->RPort, form->Label2}) {
        EXPECT_FALSE(label->isHidden());
    }
    // In milliseconds, so the strip stays for 50 seconds.
    EXPECT_EQ(form->Timer1->interval(), 50000);
    EXPECT_TRUE(form->Timer1->isActive());
    // Called directly instead of waiting for the timer to run out.
    form->Timer1Timer();
    for (QLabel* label : {form->LPort, form->RIP, form->RPort, form->Label2}) {
        EXPECT_TRUE(label->isHidden());
    }
}

TEST_F(MenuCommand, TheMenuOpensFromTheWindowsOuterCorner) {
    LoadSharedPort();
    form->move(100, 100);  // away from the screen's edges, which a menu is kept inside
    form->show();
    const QPoint corner = form->frameGeometry().topLeft();
    EXPECT_EQ(form->PopupPosition(QPoint(30, 12)), corner + QPoint(30, 12));
    // A position of (-1, -1) gets no special treatment: it is added to the corner like any other,
    // one pixel up and to the left.
    EXPECT_EQ(form->PopupPosition(QPoint(-1, -1)), corner - QPoint(1, 1));

    // A menu opened by keyboard ignores the position in the event, here (5, 5), and appears at the
    // place for (-1, -1).
    QContextMenuEvent keyboard(QContextMenuEvent::Keyboard, QPoint(5, 5),
                               form->mapToGlobal(QPoint(5, 5)));
    QCoreApplication::sendEvent(form.get(), &keyboard);
    EXPECT_TRUE(form->men->isVisible());
    EXPECT_EQ(form->men->pos(), corner - QPoint(1, 1));
    form->men->hide();
    // Shift+F10 must open the menu too. It was hidden just before, so being visible again comes
    // from this key.
    QTest::keyClick(form.get(), Qt::Key_F10, Qt::ShiftModifier);
    EXPECT_TRUE(form->men->isVisible());
    form->men->hide();
}

}  // namespace

/*
 * Drives the setup menu item through its modal dialogs and checks what follows for the list file,
 * the relays, the menu and the listening ports. The handler for a dialog is armed before the click
 * that opens it, because a modal dialog keeps that click from returning. Relay pointers taken
 * before setup tell whether the same relays survived, and loopback connections tell which ports
 * really listen.
 */
#include <QAbstractButton>
#include <QApplication>
#include <QEvent>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>
#include <functional>

#include "FileFixture.h"
#include "MainWindowFixture.h"
#include "ModalAnswer.h"
#include "Modul.h"
#include "MonitorPane.h"
#include "MonitorWindow.h"

namespace {

// Counts the showings of a dialog and cancels each one.
class TShowingCounter : public QObject {
  public:
    // The filter sees events from here on, so the counter must exist before the step that may show
    // the dialog.
    explicit TShowingCounter(QDialog* dialog) : FDialog(dialog) {
        dialog->installEventFilter(this);
    }
    int Count() const { return FCount; }

  protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == FDialog && event->type() == QEvent::Show) {
            ++FCount;
            // Rejecting from the event loop lets the dialog finish showing first; without it an
            // unexpected question would block the test.
            QTimer::singleShot(0, FDialog, &QDialog::reject);
        }
        return false;
    }

  private:
    QDialog* FDialog;
    int FCount = 0;
};

class SetupCommand : public MainWindowFixture {
  protected:
    // Runs the "setup" item, editing the first tab's local port when a port is given, and
    // answers the setup dialog and then "System Restart?" with the named buttons.
    void RunSetup(const QString& setupButton, const QString& restartButton,
                  const QString& newLocalPort = QString()) {
        // Armed first, since trigger() below comes back only after the dialogs are answered.
        WhenModalShown([=, this](QWidget* setup) {
            if (!newLocalPort.isEmpty()) {
                form->SetupDlg->LPort->setText(newLocalPort);
            }
            if (!restartButton.isEmpty()) {
                ClickWhenShown(restartButton, setup);
            }
            setup->findChild<QAbstractButton*>(setupButton)->click();
        });
        // Setup is found by position, so it must stay the last menu item.
        form->men->actions().last()->trigger();
    }

    QByteArray ListBytes() const { return ReadFileBytes(ListPath()); }

    quint16 first = FreePort();
    quint16 second = FreePort();
    quint16 remotePort = FreePort();
};

TEST_F(SetupCommand, CancelChangesNothing) {
    Load(ServerListText({LoopbackServer(first, remotePort, true)}));
    const QByteArray before = ListBytes();
    TcsModul* modul = form->FModuls[0];
    RunSetup("Button2", QString(), QString::number(second));
    EXPECT_EQ(ListBytes(), before);
    EXPECT_EQ(form->FModuls, QList<TcsModul*>({modul}));
    EXPECT_FALSE(form->Sysreset->isVisible());
}

TEST_F(SetupCommand, AFailedSaveKeepsTheDialogOpenAndAsksNoRestart) {
    Load(ServerListText({LoopbackServer(first, remotePort, true)}));
    const QByteArray before = ListBytes();
    // A read-only list makes the save fail, while ListBytes() can still read it for the
    // comparison.
    ASSERT_TRUE(QFile::setPermissions(ListPath(), QFileDevice::ReadOwner));
    TcsModul* modul = form->FModuls[0];
    const TShowingCounter restartQuestions(form->Sysreset);
    // Lives outside the handler because the caught text is fetched after the menu action has
    // returned.
    std::function<QString()> errorText;
    bool stillOpen = false;
    QString shownPort;
    WhenModalShown([&, this](QWidget* setup) {
        form->SetupDlg->LPort->setText(QString::number(second));
        errorText = CatchErrorBox();
        form->SetupDlg->Button1->click();
        // Lets a queued close or restart question happen before the dialog's state is sampled.
        QApplication::processEvents();
        stillOpen = setup->isVisible();
        shownPort = form->SetupDlg->LPort->text();
        // Ends the modal dialog; otherwise the trigger below would not return.
        form->SetupDlg->Button2->click();
    });
    form->men->actions().last()->trigger();
    EXPECT_EQ(errorText(), "Unable to write to " + ListPath() + ".");
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(shownPort, QString::number(second));
    EXPECT_EQ(restartQuestions.Count(), 0);
    EXPECT_EQ(ListBytes(), before);
    EXPECT_EQ(form->FModuls, QList<TcsModul*>({modul}));
    EXPECT_TRUE(TPeerSocket::Connect(first).IsOpen());
}

TEST_F(SetupCommand, OkThenNoSavesTheListButKeepsTheRunningServers) {
    Load(ServerListText({LoopbackServer(first, remotePort, true)}));
    TcsModul* modul = form->FModuls[0];
    RunSetup("Button1", "CancelBtn", QString::number(second));
    EXPECT_TRUE(ListBytes().contains("LocalPort=" + QByteArray::number(second)));
    EXPECT_EQ(form->FModuls, QList<TcsModul*>({modul}));
    EXPECT_TRUE(Item(0)->isChecked());
    EXPECT_TRUE(TPeerSocket::Connect(first).IsOpen());
    EXPECT_FALSE(TPeerSocket::Connect(second).IsOpen());
}

// After the edit the list asks for the second port twice: the rebuilt first relay takes it, the
// other cannot listen, and the first port is left without a listener.
TEST_F(SetupCommand, OkThenYesCutsSessionsAndRebuildsEveryServer) {
    TPeerSocket remote = TPeerSocket::Listen(remotePort);
    Load(ServerListText(
        {LoopbackServer(first, remotePort, true), LoopbackServer(second, remotePort, true)}));
    TPeerSocket client = TPeerSocket::Connect(first);
    TPeerSocket server = remote.Accept();
    // A transfer through the relay proves the session is live before the restart cuts it.
    ASSERT_TRUE(client.Send("hello"));
    ASSERT_EQ(server.Read(5), "hello");
    // A QPointer turns null when its window is destroyed, which a raw pointer could not show.
    QList<QPointer<TMonitorWindow>> oldMonitors;
    for (TcsModul* modul : form->FModuls) {
        oldMonitors << form->MonitorOf(modul);
    }

    // The new first server takes the port the old second one held.
    RunSetup("Button1", "OKBtn", QString::number(second));
    bool reset = false;
    client.ReadToEnd(&reset, 2000);
    EXPECT_TRUE(reset);
    server.ReadToEnd(&reset, 2000);
    EXPECT_TRUE(reset);

    ASSERT_EQ(form->FModuls.size(), 2);
    EXPECT_EQ(form->FModuls[0]->FLocalPort, QString::number(second));
    // Panes holding just their captions show that "hello" did not carry over from the old windows.
    EXPECT_EQ(form->MonitorOf(form->FModuls[0])->Server->Bytes(), "Server");
    EXPECT_EQ(form->MonitorOf(form->FModuls[0])->client->Bytes(), "client");
    for (const QPointer<TMonitorWindow>& monitor : oldMonitors) {
        EXPECT_TRUE(monitor.isNull()) << "the old monitor windows go with their relays";
    }
    QStringList names;
    for (QAction* item : form->men->actions()) {
        names << item->objectName();
    }
    // The exact list also catches old server items left beside the new ones.
    EXPECT_EQ(names, QStringList({"pserver1", "pserver2", "n1", "setup"}));
    EXPECT_TRUE(Item(0)->isChecked());
    EXPECT_FALSE(Item(1)->isChecked()) << "the second still wants the port the first now holds";
    EXPECT_FALSE(TPeerSocket::Connect(first).IsOpen());
    EXPECT_TRUE(TPeerSocket::Connect(second).IsOpen());
}

TEST_F(SetupCommand, OkThenYesWithAnEmptyListShowsTheError) {
    Load(ServerListText({LoopbackServer(first, remotePort, true)}));
    // The file is emptied after loading, so one relay still runs when setup opens, and the restart
    // finds no server to rebuild.
    WriteList(ServerListText({}));
    RunSetup("Button1", "OKBtn");
    EXPECT_TRUE(form->FModuls.isEmpty());
    EXPECT_EQ(form->RIP->text(), "Error with the Config File");
    // isHidden() looks at the label's own state, so the check does not depend on the window being
    // shown.
    EXPECT_FALSE(form->RIP->isHidden());
    EXPECT_EQ(form->men->actions().size(), 2);
    EXPECT_FALSE(TPeerSocket::Connect(first).IsOpen());
}

}  // namespace

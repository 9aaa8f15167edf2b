/*
 * Checks what the main window makes of a server list when it is built. Each test writes the list
 * into a temporary folder, constructs TForm1 and reads the menu items, monitor windows, relays and
 * labels that result. Real loopback connections show which ports are open. The contents range from
 * valid lists to empty, damaged and contradictory ones.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QTemporaryDir>

#include "FileFixture.h"
#include "ForwardingThreads.h"
#include "LoopbackPeers.h"
#include "ModalAnswer.h"
#include "Modul.h"
#include "MonitorWindow.h"
#include "ServerList.h"
#include "ServerListText.h"
#include "Unit1.h"
#include "WSocket.h"

namespace {

class LoadServers : public ::testing::Test {
  protected:
    // Must come before a form is built, because the constructor loads the list.
    void SetUp() override { SetServerListPathForTests(folder.filePath("TarnixDNS.ini")); }
    void TearDown() override { SetServerListPathForTests(QString()); }

    void WriteList(const QByteArray& content) {
        WriteFileBytes(folder.filePath("TarnixDNS.ini"), content);
    }

    // A server on the local port as typed, forwarding to port 9 on 127.0.0.1.
    static TServerDefinition Server(const QString& port, bool run, bool visible = false) {
        return {port, QStringLiteral("127.0.0.1"), QStringLiteral("9"), run, visible};
    }

    static QStringList ItemNames(const TForm1& form) {
        QStringList names;
        for (QAction* item : form.men->actions()) {
            names << item->objectName();
        }
        return names;
    }

    static QList<bool> Checks(const TForm1& form) {
        QList<bool> checks;
        for (QAction* item : form.ServerItems()) {
            checks << item->isChecked();
        }
        return checks;
    }

    QTemporaryDir folder;
};

TEST_F(LoadServers, WithoutAServerListShowsTheErrorAndKeepsSetupReachable) {
    // Holds a null byte in the middle. The length passed below keeps the bytes after it and drops
    // just the terminating null.
    static const char junk[] = "\x01\xff\x00junk\n[server\ncount=3a\n[server]\ncount=3a";
    for (const QByteArray& content :
         {QByteArray(), QByteArray("[server]\ncount=0\n"), QByteArray(junk, sizeof junk - 1)}) {
        WriteList(content);
        TForm1 form;
        EXPECT_FALSE(form.RIP->isHidden());
        EXPECT_EQ(form.RIP->text(), "Error with the Config File");
        EXPECT_TRUE(form.LPort->isHidden());
        EXPECT_TRUE(form.FModuls.isEmpty());
        // The separator and the setup item stay, so the user can still enter servers.
        EXPECT_EQ(ItemNames(form), QStringList({"n1", "setup"}));
    }
}

// Unlike a count of 0, a negative one leaves the error label hidden.
TEST_F(LoadServers, ANegativeCountLoadsNothingAndShowsNoText) {
    WriteList("[server]\ncount=-2\n");
    TForm1 form;
    EXPECT_TRUE(form.RIP->isHidden());
    EXPECT_EQ(ItemNames(form), QStringList({"n1", "setup"}));
}

TEST_F(LoadServers, OpensEachPortOnceAndNamesTheItems) {
    const QString port = QString::number(FreePort());
    // Two servers marked to run share a port. The first gets it, and the second is loaded but
    // stays stopped, without an error box.
    WriteList(ServerListText({Server(port, true), Server(port, true),
                              Server(QString::number(FreePort()), false, true)}));
    TForm1 form;
    EXPECT_EQ(ItemNames(form), QStringList({"pserver1", "pserver2", "pserver3", "n1", "setup"}));
    EXPECT_EQ(Checks(form), QList<bool>({true, false, false}));
    EXPECT_EQ(form.ServerItems()[0]->text(), port + " -> 127.0.0.1 9");
    EXPECT_EQ(form.MonitorOf(form.FModuls[0])->windowTitle(), port + " -> 127.0.0.1 9");
    EXPECT_TRUE(form.MonitorOf(form.FModuls[2])->isVisible());
    EXPECT_FALSE(form.MonitorOf(form.FModuls[0])->isVisible());
    EXPECT_TRUE(TPeerSocket::Connect(port.toUShort()).IsOpen());
    // PortIsFree reports through this argument which relay holds the port.
    TcsModul* running = nullptr;
    EXPECT_FALSE(form.PortIsFree(port, running));
    EXPECT_EQ(running, form.FModuls[0]);
    // Ports are compared as text, so "08080" counts as free while "8080" is running, although both
    // mean the same port.
    EXPECT_TRUE(form.PortIsFree(QStringLiteral("0") + port, running));
}

TEST_F(LoadServers, APortThatCannotBeOpenedIsReportedAndTheLoadGoesOn) {
    const QString port = QString::number(FreePort());
    // The leading zero gets the second server past the text comparison, so it is the bind that
    // fails on the port already in use.
    WriteList(ServerListText(
        {Server(port, true), Server("0" + port, true), Server(QString::number(FreePort()), true)}));
    // Must be set up before the form, since the box opens inside the constructor and blocks it
    // until answered.
    auto errorText = CatchErrorBox();
    TForm1 form;
    EXPECT_EQ(errorText(), "Error 10048 in function Bind\r\nAddress already in use.");
    // The third server still starts after the second has failed.
    EXPECT_EQ(Checks(form), QList<bool>({true, false, true}));
    EXPECT_EQ(ItemNames(form).mid(3), QStringList({"n1", "setup"}));
}

TEST_F(LoadServers, EachServerListensWhereItsLocalIpSays) {
    TServerDefinition onLoopback = Server(QString::number(FreePort()), true);
    onLoopback.LocalIp = QStringLiteral("127.0.0.1");
    const TServerDefinition byDefault = Server(QString::number(FreePort()), true);
    WriteList(ServerListText({onLoopback, byDefault}));
    TForm1 form;
    ASSERT_EQ(Checks(form), QList<bool>({true, true}));
    EXPECT_EQ(form.FModuls[0]->FLocalIp, "127.0.0.1");
    EXPECT_EQ(form.FModuls[1]->FLocalIp, "");
    EXPECT_FALSE(TPeerSocket::ConnectTo("127.0.0.2", onLoopback.LocalPort.toUShort()).IsOpen());
    EXPECT_TRUE(TPeerSocket::ConnectTo("127.0.0.2", byDefault.LocalPort.toUShort()).IsOpen());
}

TEST_F(LoadServers, ItemCaptionsShowTheMappingAsTyped) {
    WriteList("[server]\ncount=1\n[server1]\nLocalPort=1&2\nRemoteIp=<b>host</b>\n");
    TForm1 form;
    // iconText() is derived from the text with mnemonic marks and outer spaces removed. That the
    // "&" is still there shows it was escaped in the item's text.
    EXPECT_EQ(form.ServerItems()[0]->iconText(), "1&2 -> <b>host</b>");
    // The data holds the unescaped caption. Its last space is the one in front of the remote port,
    // which is empty here.
    EXPECT_EQ(form.ServerItems()[0]->data().toString(), "1&2 -> <b>host</b> ");
}

TEST_F(LoadServers, ACountBeyondTheSectionsGivesEmptyStoppedServers) {
    const QString port = QString::number(FreePort());
    WriteList("[server]\ncount=2\n[server1]\nLocalPort=" + port.toLocal8Bit() +
              "\nRemoteIp=127.0.0.1\nRemotePort=9\nrun=1\nvisible=0\n");
    TForm1 form;
    ASSERT_EQ(form.FModuls.size(), 2);
    // With all three values empty, just the arrow and the spaces between them remain.
    EXPECT_EQ(form.ServerItems()[1]->text(), " ->  ");
    EXPECT_EQ(Checks(form), QList<bool>({true, false}));
}

TEST_F(LoadServers, AnItemIsUncheckedWhenItsPortIsLostForGood) {
    WriteList(ServerListText({Server(QString::number(FreePort()), true)}));
    TForm1 form;
    // Done on the relay's own thread. The port text is cleared before the socket closes, so there
    // is no port left to open again.
    form.FForwarding->Run(form.FModuls[0], [&form] {
        form.FModuls[0]->FLocalPort.clear();
        form.FModuls[0]->srv->Close();
    });
    // The window learns of the loss through the event loop, so the item changes some time after
    // Run has returned.
    EXPECT_TRUE(Pump([&] { return Checks(form) == QList<bool>({false}); }));
}

}  // namespace

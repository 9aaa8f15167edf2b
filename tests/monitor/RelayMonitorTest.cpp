// A monitor window fed by a relay through the window's own wiring.

#include <gtest/gtest.h>

#include <QPointer>
#include <QSignalSpy>
#include <memory>

#include "ModalAnswer.h"
#include "Modul.h"
#include "MonitorPane.h"
#include "MonitorWindow.h"
#include "RelayFixture.h"

namespace {

// The owner widget is the window's parent and deletes it. Being a member of the derived class, it
// goes before the members of Relay.
class RelayMonitor : public Relay {
  protected:
    void SetUp() override {
        Relay::SetUp();
        owner = std::make_unique<QWidget>();
        monitor = new TMonitorWindow(modul.get(), owner.get());
        // Connected here by the fixture; without it a confirmed close would leave the server
        // listening.
        QObject::connect(monitor, &TMonitorWindow::StopRequested, modul.get(), &TcsModul::Stop);
    }

    std::unique_ptr<QWidget> owner;
    // Does not own the window, and turns null when the window is deleted, which the last two tests
    // check.
    QPointer<TMonitorWindow> monitor;
};

// Shown, the window looks at the relay's traffic now and then; hidden, once it opens.
TEST_F(RelayMonitor, ShowsTheMappingAndEmptiesThePanesWhenASessionBegins) {
    for (const bool shown : {true, false}) {
        SCOPED_TRACE(shown ? "shown" : "opened afterwards");
        monitor->setVisible(shown);
        // Leftover text makes the exact comparisons below fail unless the new session empties both
        // panes.
        monitor->Server->AddChunk("old");
        monitor->client->AddChunk("old");
        Session session = Open();
        ASSERT_TRUE(session.client.Send("abc"));
        ASSERT_EQ(session.server.Read(3), "abc");
        ASSERT_TRUE(session.server.Send("def"));
        ASSERT_EQ(session.client.Read(3), "def");
        monitor->show();
        // Each pane holds what its side received, so "def" from the server lands in the client
        // pane. "abc" was relayed earlier and needs no wait of its own.
        EXPECT_TRUE(Pump([&] { return monitor->client->Bytes() == "def\r\n"; }));
        EXPECT_EQ(monitor->Server->Bytes(), "abc\r\n");
        session.client.Close();
        session.server.Close();
        // The relay must be free again before the next round opens its session.
        ASSERT_TRUE(Pump([&] { return !modul->FBusy; }));
    }
}

// Close? answered with Close stops the server; Cancel only hides the window. Either way the
// session goes on.
TEST_F(RelayMonitor, ClosingAsksAndAConfirmedCloseStopsTheServerOnly) {
    const struct {
        const char* button;
        bool stopped;
    } rows[] = {{"CancelBtn", false}, {"OKBtn", true}};
    // Opened before the loop, and Cancel comes first, because no new connection gets in once the
    // server has stopped.
    Session session = Open();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.button);
        QSignalSpy stopped(modul.get(), &TcsModul::Stopped);
        monitor->show();
        // Arranged before close(), since the checks right after it expect the question to be
        // answered already.
        ClickWhenShown(row.button);
        monitor->close();
        EXPECT_FALSE(monitor->isVisible());
        EXPECT_EQ(stopped.count(), row.stopped ? 1 : 0);
        EXPECT_EQ(modul->FStopped, row.stopped);
        EXPECT_EQ(TPeerSocket::Connect(localPort).IsOpen(), !row.stopped);
        EXPECT_TRUE(modul->FBusy);
        ASSERT_TRUE(session.client.Send("on"));
        EXPECT_EQ(session.server.Read(2), "on");
    }
}

TEST_F(RelayMonitor, TheWindowGoesWithItsRelay) {
    // The owner widget is still alive here, so the window's end comes from the relay alone.
    modul.reset();
    EXPECT_TRUE(monitor.isNull());
}

TEST_F(RelayMonitor, ARelayOutlivingItsWindowGoesOn) {
    owner.reset();
    ASSERT_TRUE(monitor.isNull());
    Session session = Open();
    ASSERT_TRUE(session.client.Send("abc"));
    EXPECT_EQ(session.server.Read(3), "abc");
    ASSERT_TRUE(session.server.Send("def"));
    EXPECT_EQ(session.client.Read(3), "def");
}

}  // namespace

// A monitor window fed by a relay through the window's own wiring.

#include <gtest/gtest.h>

#include <QPointer>
#include <memory>

#include "Modul.h"
#include "MonitorPane.h"
#include "MonitorWindow.h"
#include "RelayFixture.h"

namespace {

class RelayMonitor : public Relay {
  protected:
    void SetUp() override {
        Relay::SetUp();
        owner = std::make_unique<QWidget>();
        monitor = new TMonitorWindow(modul.get(), owner.get());
    }

    std::unique_ptr<QWidget> owner;
    QPointer<TMonitorWindow> monitor;
};

TEST_F(RelayMonitor, ShowsTheMappingAndEmptiesThePanesWhenASessionBegins) {
    monitor->Server->AddChunk("old");
    monitor->client->AddChunk("old");
    Session session = Open();
    EXPECT_EQ(sessionsStarted, QList<TcsModul*>{modul.get()});
    EXPECT_EQ(monitor->Server->Bytes(), "");
    EXPECT_EQ(monitor->client->Bytes(), "");
    ASSERT_TRUE(session.client.Send("abc"));
    ASSERT_EQ(session.server.Read(3), "abc");
    ASSERT_TRUE(session.server.Send("def"));
    ASSERT_EQ(session.client.Read(3), "def");
    EXPECT_EQ(monitor->Server->Bytes(), "abc\r\n");
    EXPECT_EQ(monitor->client->Bytes(), "def\r\n");
}

}  // namespace

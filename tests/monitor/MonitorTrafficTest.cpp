// A monitor window taking its relay's traffic while the traffic is added on another thread, as a
// relay on a forwarding thread of its own adds it.

#include <gtest/gtest.h>

#include <QList>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "LoopbackPeers.h"
#include "Modul.h"
#include "MonitorPane.h"
#include "MonitorWindow.h"
#include "SessionTraffic.h"

namespace {

using namespace std::chrono_literals;

constexpr qsizetype Capacity = TSessionTraffic::Capacity;

// Chunk i of a side: its side and number, then up to a hundred bytes, every 211th large enough
// to be kept by reference.
QByteArray Numbered(char side, int i) {
    const qsizetype size = i % 211 == 0 ? 40 * 1024 : i % 101;
    return side + QByteArray::number(i) + ':' + QByteArray(size, char('a' + i % 26));
}

// Chunks of a flood: large ones, small ones, and ones cut at a NUL.
QByteArray Flood(int i) {
    switch (i % 3) {
        case 0:
            return QByteArray(48 * 1024, char('A' + i % 26));
        case 1:
            return QByteArray::number(i) + " small";
        default:
            return QByteArray::number(i) + QByteArray(1, '\0') + "cut";
    }
}

class MonitorTraffic : public ::testing::Test {
  protected:
    // Runs the event loop until the window's panes hold these texts.
    bool PanesShow(const QByteArray& server, const QByteArray& client, int ms = 10000) {
        return Pump(
            [&] {
                return monitor->Server->Bytes() == server && monitor->client->Bytes() == client;
            },
            ms);
    }

    TcsModul modul;  // not listening: the tests add to its traffic themselves
    std::unique_ptr<QWidget> owner = std::make_unique<QWidget>();
    TMonitorWindow* monitor = new TMonitorWindow(&modul, owner.get());
    TSessionTraffic& traffic = *modul.Traffic();
};

// Chunks of both sides added on another thread over many of the window's looks.
TEST_F(MonitorTraffic, ChunksAddedOnAnotherThreadArriveWholeAndInOrder) {
    constexpr int count = 4000;
    QByteArray clientSent;
    QByteArray remoteSent;
    for (int i = 0; i < count; ++i) {
        clientSent += Numbered('c', i) + "\r\n";
        remoteSent += Numbered('r', i) + "\r\n";
    }
    ASSERT_LT(clientSent.size(), Capacity);
    monitor->show();
    std::atomic<bool> done = false;
    std::thread relay([&] {
        traffic.BeginSession();
        for (int i = 0; i < count; ++i) {
            traffic.AddClientChunk(Numbered('c', i));
            traffic.AddRemoteChunk(Numbered('r', i));
            if (i % 10 == 0) {
                std::this_thread::sleep_for(1ms);
            }
        }
        done = true;
    });
    const bool arrived =
        Pump([&] { return done.load(); }, 120000) && PanesShow(clientSent, remoteSent);
    relay.join();
    EXPECT_TRUE(arrived) << monitor->Server->Bytes().size() << " and "
                         << monitor->client->Bytes().size() << " bytes, of " << clientSent.size()
                         << " and " << remoteSent.size();
}

// A hidden window takes nothing; the traffic keeps no more than a pane, and the window opens on
// what its panes would hold had they taken every chunk.
TEST_F(MonitorTraffic, AHiddenWindowOpensOnWhatThePanesWouldHoldAfterAFlood) {
    constexpr int count = 3000;  // about 48 MiB
    TPaneText whole(Capacity);
    std::thread relay([&] {
        traffic.BeginSession();
        for (int i = 0; i < count; ++i) {
            const QByteArray chunk = Flood(i);
            traffic.AddClientChunk(chunk);
            traffic.AddRemoteChunk(chunk);
            whole.AddChunk(chunk);
        }
    });
    Pump([] { return false; }, 3 * TMonitorWindow::TakeInterval);
    relay.join();
    EXPECT_EQ(monitor->Server->Bytes(), "Server") << "nothing taken while hidden";
    monitor->show();
    EXPECT_TRUE(monitor->Server->Bytes() == whole.Text());
    EXPECT_TRUE(monitor->client->Bytes() == whole.Text());
}

// The panes show the latest session only, whether the window saw the one before or not.
TEST_F(MonitorTraffic, ANewSessionEmptiesThePanes) {
    for (const bool sawTheFirst : {true, false}) {
        SCOPED_TRACE(sawTheFirst ? "the first session seen" : "two sessions between looks");
        traffic.BeginSession();
        traffic.AddClientChunk(QByteArray("first\0", 6));
        traffic.AddRemoteChunk("1");
        if (sawTheFirst) {
            monitor->show();
            EXPECT_TRUE(PanesShow("first", "1\r\n"));
        }
        traffic.BeginSession();
        traffic.AddClientChunk("second");
        traffic.AddRemoteChunk("2");
        if (!sawTheFirst) {
            monitor->show();  // shown, the window takes it on its timer
        }
        EXPECT_TRUE(PanesShow("second\r\n", "2\r\n"));
        monitor->hide();
    }
}

}  // namespace

// Two relays in one process: text streams through the first while its monitor window is open,
// or its window opens on full panes. Round trips through the second must not wait for that.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <time.h>

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QTextDocument>
#include <QThread>
#include <atomic>
#include <cerrno>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "LoopbackPeers.h"
#include "Modul.h"
#include "MonitorPane.h"
#include "MonitorWindow.h"

namespace {

constexpr qsizetype BurstSize = 2 * 1024 * 1024;
// Refilling a pane of such lines in one step takes the loop's thread 65 ms of its own time or
// more; sliced, a step takes a few ms. Counted in the thread's own time, which a loaded machine
// stretches far less than the clock.
constexpr double LongestStepBoundMs = 40;
constexpr int ObserveAfterMs = 1500;
// A pane fills in about a second, a few on a loaded machine; the wait only ends a test whose
// pane never catches up.
constexpr int CatchUpBoundMs = 120000;

// Printable lines of 16 to 23 characters, each ended by CR LF: many lines make a refill costly.
QByteArray TextLines(qsizetype size) {
    QByteArray text;
    text.reserve(size + 128);
    for (quint32 line = 0; text.size() < size; ++line) {
        const int length = 16 + static_cast<int>(line * 37 % 8);
        for (int i = 0; i < length; ++i) {
            text += static_cast<char>(' ' + (line * 7 + i * 13) % 95);
        }
        text += "\r\n";
    }
    text.truncate(size);
    return text;
}

double ThreadMs() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

// Runs the event loop for ms or until done() holds, keeping the longest pass in the thread's
// own time.
class TStepMeter {
  public:
    void Pump(const std::function<bool()>& done, int ms) {
        QDeadlineTimer deadline(ms);
        while (!done() && !deadline.hasExpired()) {
            const double before = ThreadMs();
            QCoreApplication::processEvents(QEventLoop::AllEvents);
            FLongestMs = std::max(FLongestMs, ThreadMs() - before);
            QThread::usleep(100);
        }
    }
    void PumpFor(int ms) {
        Pump([] { return false; }, ms);
    }
    // The longest pass since the last call.
    double TakeLongestMs() { return std::exchange(FLongestMs, 0.0); }

  private:
    double FLongestMs = 0;
};

// What the widget of a pane shows for the pane's bytes once it has caught up.
QString Shown(const QByteArray& bytes) {
    return QString::fromLatin1(bytes)
        .replace(QStringLiteral("\r\n"), QStringLiteral("\n"))
        .replace(QLatin1Char('\r'), QLatin1Char('\n'));
}

// Blocking transfers on the tests' non-blocking descriptors, for threads other than the loop's.
bool WaitReady(int fd, short events) {
    pollfd ready{fd, events, 0};
    return ::poll(&ready, 1, 10000) == 1;
}

QByteArray ReceiveAll(int fd, qsizetype count) {
    QByteArray bytes(count, Qt::Uninitialized);
    qsizetype received = 0;
    while (received < count) {
        const ssize_t n = ::recv(fd, bytes.data() + received, count - received, 0);
        if (n > 0) {
            received += n;
        } else if (n == 0 || errno != EAGAIN || !WaitReady(fd, POLLIN)) {
            break;
        }
    }
    bytes.truncate(received);
    return bytes;
}

// Everything the remote end receives goes back to the client.
bool Echo(int fd, qsizetype count) {
    for (qsizetype left = count; left > 0;) {
        if (!WaitReady(fd, POLLIN)) {
            return false;
        }
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, std::min<qsizetype>(sizeof buffer, left), 0);
        if (n <= 0 && errno != EAGAIN) {
            return false;
        }
        if (n > 0 && !SendAll(fd, QByteArrayView(buffer, n))) {
            return false;
        }
        left -= std::max<ssize_t>(n, 0);
    }
    return true;
}

// 64-byte round trips client -> remote -> client, one after the other on a thread of their
// own until stopped; every byte checked.
class TRoundTrips {
  public:
    static constexpr std::chrono::milliseconds Pause{1};

    TRoundTrips(int client, int remote)
        : FThread([this, client, remote] {
              for (int i = 0; !FStop; ++i) {
                  const QByteArray request = TextLines(64 + i % 64).right(64);
                  const bool echoed = SendAll(client, request) &&
                                      ReceiveAll(remote, 64) == request &&
                                      SendAll(remote, request) && ReceiveAll(client, 64) == request;
                  if (!echoed) {
                      FFailed = true;
                      break;
                  }
                  std::this_thread::sleep_for(Pause);
              }
              FDone = true;
          }) {}
    ~TRoundTrips() { Stop(); }

    // The relays go on working until the last round trip is through.
    void Stop() {
        FStop = true;
        Pump([this] { return FDone.load(); }, 15000);
        if (FThread.joinable()) {
            FThread.join();
        }
    }
    bool Failed() const { return FFailed; }

  private:
    std::atomic<bool> FStop{false};
    std::atomic<bool> FFailed{false};
    std::atomic<bool> FDone{false};
    std::thread FThread;
};

class BusyMonitor : public ::testing::Test {
  protected:
    struct TRelay {
        std::unique_ptr<TcsModul> Modul;
        TMonitorWindow* Monitor = nullptr;  // goes with Modul
        TPeerSocket Remote;
        quint16 LocalPort = 0;
        TPeerSocket Client;
        TPeerSocket Server;
    };

    void SetUp() override {
        status = std::make_unique<QWidget>();
        for (TRelay* relay : {&busy, &quiet}) {
            Start(*relay);
        }
    }

    void Start(TRelay& relay) {
        quint16 remotePort = 0;
        relay.Modul = std::make_unique<TcsModul>();
        relay.Monitor = new TMonitorWindow(relay.Modul.get(), status.get());
        relay.Remote = TPeerSocket::Listen(remotePort);
        relay.LocalPort = FreePort();
        relay.Modul->FLocalPort = QString::number(relay.LocalPort);
        relay.Modul->FRemoteIp = QStringLiteral("127.0.0.1");
        relay.Modul->FRemotePort = QString::number(remotePort);
        relay.Modul->StartListening();
        relay.Client = TPeerSocket::Connect(relay.LocalPort);
        relay.Server = relay.Remote.Accept();
        ASSERT_TRUE(relay.Server.IsOpen());
        ASSERT_TRUE(Pump([&] { return relay.Modul->FConnected; }));
    }

    // The burst goes through the busy relay and back, so both of its panes fill up.
    bool RunBurst() {
        const QByteArray burst = TextLines(BurstSize);
        const int client = busy.Client.Fd();
        const int server = busy.Server.Fd();
        auto sent = std::async(std::launch::async, [&] { return SendAll(client, burst); });
        auto echoed = std::async(std::launch::async, [&] { return Echo(server, burst.size()); });
        auto back = std::async(std::launch::async,
                               [&] { return ReceiveAll(client, burst.size()) == burst; });
        Meter.Pump(
            [&] { return back.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
            60000);
        return sent.get() && echoed.get() && back.get();
    }

    void ExpectPanesCaughtUp() {
        for (TMonitorPane* pane : {busy.Monitor->Server, busy.Monitor->client}) {
            EXPECT_EQ(pane->Bytes().size(), TMonitorPane::Capacity);
            // The widget only grows once the text stays the same; its length is cheap to read.
            const QString expected = Shown(pane->Bytes());
            const std::string name = pane->objectName().toStdString();
            EXPECT_TRUE(
                Pump([&] { return pane->document()->characterCount() - 1 >= expected.size(); },
                     CatchUpBoundMs))
                << name << " has as many characters as its text within " << CatchUpBoundMs << " ms";
            EXPECT_EQ(pane->toPlainText(), expected) << name << " shows the whole text in the end";
        }
    }

    TStepMeter Meter;
    std::unique_ptr<QWidget> status;
    TRelay busy;
    TRelay quiet;
};

TEST_F(BusyMonitor, TextThroughAnOpenMonitorDoesNotHoldUpAnotherRelay) {
    busy.Monitor->show();
    TRoundTrips roundTrips(quiet.Client.Fd(), quiet.Server.Fd());
    ASSERT_TRUE(RunBurst());
    EXPECT_LT(Meter.TakeLongestMs(), LongestStepBoundMs) << "while the burst goes through";
    Meter.PumpFor(ObserveAfterMs);
    EXPECT_LT(Meter.TakeLongestMs(), LongestStepBoundMs) << "while the panes catch up";
    roundTrips.Stop();
    ASSERT_FALSE(roundTrips.Failed());
    ExpectPanesCaughtUp();
}

TEST_F(BusyMonitor, OpeningAMonitorOnFullPanesDoesNotHoldUpAnotherRelay) {
    ASSERT_TRUE(RunBurst());
    EXPECT_EQ(busy.Monitor->Server->toPlainText(), "Server") << "nothing shown while hidden";
    TRoundTrips roundTrips(quiet.Client.Fd(), quiet.Server.Fd());
    Meter.PumpFor(100);
    Meter.TakeLongestMs();
    busy.Monitor->show();
    Meter.PumpFor(ObserveAfterMs);
    EXPECT_LT(Meter.TakeLongestMs(), LongestStepBoundMs);
    roundTrips.Stop();
    ASSERT_FALSE(roundTrips.Failed());
    ExpectPanesCaughtUp();
}

}  // namespace

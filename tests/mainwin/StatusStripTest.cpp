// The status strip shows the latest connection among the relays and is drawn at most once per
// refresh period, however fast sessions begin and on whatever thread.

#include <QElapsedTimer>
#include <QLabel>
#include <QSignalSpy>
#include <QTimer>
#include <memory>
#include <thread>

#include "LatestConnection.h"
#include "MainWindowFixture.h"
#include "Modul.h"

namespace {

class StatusStrip : public MainWindowFixture {
  protected:
    // Counts the strip's draws from now on.
    std::unique_ptr<QSignalSpy> CountDraws() const {
        return std::make_unique<QSignalSpy>(form->findChild<QTimer*>("StatusRefresh"),
                                            &QTimer::timeout);
    }

    QStringList Shown() const {
        return {form->LPort->text(), form->RIP->text(), form->RPort->text()};
    }
};

// Sessions told all at once on another thread, as relays on a forwarding thread tell them: the
// strip is drawn once, with the last; the next burst is drawn once again.
TEST_F(StatusStrip, ABurstFromAnotherThreadIsDrawnOnceWithTheLatest) {
    Load(ServerListText({LoopbackServer(FreePort(), 9, false)}));
    const std::unique_ptr<QSignalSpy> draws = CountDraws();
    const std::shared_ptr<TLatestConnection> latest = form->FModuls[0]->FLatestConnection;
    for (const int last : {1000, 2000}) {
        SCOPED_TRACE(last);
        std::thread relays([&] {
            for (int n = last - 999; n <= last; ++n) {
                latest->Tell({QString::number(n), QStringLiteral("host") + QString::number(n),
                              QString::number(n + 1)});
            }
        });
        relays.join();
        const QStringList expected = {QString::number(last),
                                      QStringLiteral("host") + QString::number(last),
                                      QString::number(last + 1)};
        EXPECT_TRUE(Pump([&] { return Shown() == expected; }));
        Pump([] { return false; }, 3 * TForm1::StatusRefreshInterval);
        EXPECT_EQ(draws->count(), last / 1000);
    }
}

// Sessions through three relays one after the other as fast as they go: the strip ends on the
// last and is drawn at most once per refresh period meanwhile.
TEST_F(StatusStrip, SessionsInABurstAreDrawnAtMostOncePerRefreshEndingWithTheLatest) {
    constexpr int sessions = 30;
    quint16 port = 0;
    TPeerSocket remote = TPeerSocket::Listen(port);
    const quint16 locals[] = {FreePort(), FreePort(), FreePort()};
    Load(ServerListText({LoopbackServer(locals[0], port, true),
                         LoopbackServer(locals[1], port, true),
                         LoopbackServer(locals[2], port, true)}));
    const std::unique_ptr<QSignalSpy> draws = CountDraws();
    QElapsedTimer elapsed;
    elapsed.start();
    for (int i = 0; i < sessions; ++i) {
        TcsModul* modul = form->FModuls[i % 3];
        TPeerSocket client = TPeerSocket::Connect(locals[i % 3]);
        TPeerSocket server = remote.Accept();
        ASSERT_TRUE(
            Pump([&] { return AskRelay(*form, modul, [&] { return modul->FConnected; }); }));
        client.Reset();
        ASSERT_TRUE(Pump([&] { return AskRelay(*form, modul, [&] { return !modul->FBusy; }); }));
    }
    const QString last = QString::number(locals[(sessions - 1) % 3]);
    EXPECT_TRUE(Pump([&] { return form->LPort->text() == last; }));
    const qint64 ms = elapsed.elapsed();
    // A draw comes a refresh period after the first session since the draw before; a coarse
    // timer may fire a little early.
    EXPECT_LE(draws->count(), ms / (TForm1::StatusRefreshInterval * 9 / 10) + 1)
        << sessions << " sessions in " << ms << " ms";
    EXPECT_EQ(form->RIP->text(), "127.0.0.1");
    EXPECT_EQ(form->RPort->text(), QString::number(port));
}

}  // namespace

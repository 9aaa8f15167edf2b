/*
 * Runs a listening relay and plain loopback sockets in one process, and checks what each end reads
 * and whether its stream closes cleanly or with a reset. Most tests open a session through the
 * fixture and then drive both ends and the relay's flags. The relay shares the test's thread, so
 * its sockets are served only while the event loop runs; the largest transfers are therefore sent
 * from the background. A flag that changes later is awaited with Pump, while one read right after
 * a call must have changed already.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

#include <QSignalSpy>
#include <memory>

#include "BusyRefusals.h"
#include "Exceptions.h"
#include "LoopbackPeers.h"
#include "Modul.h"
#include "RelayFixture.h"
#include "WSocket.h"

namespace {

// A descriptor's own address (getsockname) or its peer's (getpeername) as raw bytes; empty
// when it has none.
QByteArray AddressOf(int fd, decltype(&::getsockname) which) {
    sockaddr_storage address{};
    socklen_t size = sizeof address;
    // Fails for a closed descriptor or one that is no socket, which lets OtherEnd try numbers
    // blindly.
    if (which(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        return {};
    }
    return QByteArray(reinterpret_cast<const char*>(&address), size);
}

// The descriptor of this process at the other end of fd's loopback connection, -1 if none.
int OtherEnd(int fd) {
    const QByteArray local = AddressOf(fd, ::getsockname);
    const QByteArray peer = AddressOf(fd, ::getpeername);
    // The two ends of a connection mirror each other: the local address of one is the peer address
    // of the other. Both directions must match, since a listener shares its local address with the
    // sockets it accepted. Without a peer the loop is skipped and the result is -1.
    for (int other = 0; other < 1024 && !peer.isEmpty(); ++other) {
        if (other != fd && AddressOf(other, ::getsockname) == peer &&
            AddressOf(other, ::getpeername) == local) {
            return other;
        }
    }
    return -1;
}

bool SendsSmallWritesAtOnce(int fd) {
    int on = 0;
    socklen_t size = sizeof on;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, &size) == 0 && on != 0;
}

TEST_F(Relay, ForwardsEveryByteValueBothWays) {
    Session session = Open();
    const QByteArray all = Pattern(256 * 64);
    ASSERT_TRUE(session.client.Send(all));
    EXPECT_EQ(session.server.Read(all.size()), all);
    ASSERT_TRUE(session.server.Send(all));
    EXPECT_EQ(session.client.Read(all.size()), all);
}

TEST_F(Relay, TellsOfTheSessionAndOfEachSidesChunks) {
    Session session = Open();
    EXPECT_EQ(SessionsBegun(), 1u);
    ASSERT_TRUE(session.client.Send("abc"));
    ASSERT_EQ(session.server.Read(3), "abc");
    ASSERT_TRUE(session.server.Send("def"));
    ASSERT_EQ(session.client.Read(3), "def");
    // Either call takes the traffic of both sides, but the fixture adds it up, so asking for the
    // client first does not lose the remote's "def".
    EXPECT_EQ(ClientSaid(), "abc\r\n");
    EXPECT_EQ(RemoteSaid(), "def\r\n");
}

// The newcomer reads the text and an end of stream; what it sends is dropped. The refusal is
// over once the newcomer ends its side too, or after its bound, which resets a newcomer that
// stays.
TEST_F(Relay, RefusesASecondClientWithTheBusyTextAndAnEnd) {
    // Keeps the second round below short, where only this bound ends the refusal.
    modul->Limits.RefusalMs = 200;
    Session session = Open();
    ASSERT_TRUE(session.client.Send("first"));
    ASSERT_EQ(session.server.Read(5), "first");

    for (const bool newcomerEnds : {true, false}) {
        SCOPED_TRACE(newcomerEnds ? "the newcomer ends its side" : "the newcomer stays");
        TPeerSocket newcomer = TPeerSocket::Connect(localPort);
        // Starts at the value the check below rejects, so the check passes only if ReadToEnd
        // clears it.
        bool reset = true;
        EXPECT_EQ(newcomer.ReadToEnd(&reset), "Port " + modul->FLocalPort.toLatin1() + " busy!!");
        EXPECT_FALSE(reset);
        ASSERT_TRUE(newcomer.Send("bye"));
        if (newcomerEnds) {
            ::shutdown(newcomer.Fd(), SHUT_WR);
        }
        EXPECT_TRUE(Pump([&] { return modul->conout->Waiting() == 0; }));
        if (!newcomerEnds) {
            // A send may succeed until the reset has arrived, so it is repeated. EAGAIN only means
            // a full buffer and does not count; MSG_NOSIGNAL turns the SIGPIPE of a broken
            // connection into an error code.
            EXPECT_TRUE(Pump([&] {
                return ::send(newcomer.Fd(), "x", 1, MSG_NOSIGNAL) < 0 && errno != EAGAIN;
            })) << "reset";
        }
    }

    EXPECT_EQ(ClientSaid(), "first\r\n") << "nothing from a newcomer";
    EXPECT_EQ(SessionsBegun(), 1u) << "the strip keeps showing the running session";
    ASSERT_TRUE(session.client.Send("still"));
    EXPECT_EQ(session.server.Read(5), "still");
}

TEST_F(Relay, SendsWhatTheClientSaidBeforeTheRemoteAnsweredThenEndsCleanly) {
    // A full accept queue makes the relay's connection attempt wait for a SYN retry.
    remote.Close();
    // remotePort still holds the earlier port, so the relay's target stays valid. With a backlog
    // of 0 the filler's connection is enough to fill the queue.
    remote = TPeerSocket::Listen(remotePort, 0);
    ASSERT_TRUE(remote.IsOpen());
    TPeerSocket filler = TPeerSocket::Connect(remotePort);
    TPeerSocket client = TPeerSocket::Connect(localPort);
    ASSERT_TRUE(Pump([&] { return modul->FBusy; }));
    ASSERT_TRUE(client.Send("one,"));
    // Waiting for the record here keeps the two sends apart; sent back to back they could arrive
    // as the single chunk "one,two".
    ASSERT_TRUE(Pump([&] { return ClientSaid() == "one,\r\n"; }));
    ASSERT_TRUE(client.Send("two"));
    ASSERT_TRUE(Pump([&] { return ClientSaid() == "one,\r\ntwo\r\n"; }));
    EXPECT_FALSE(modul->FConnected);
    // The client is gone before the relay has a remote, so the relay must hold both the text and
    // the end of stream until it connects.
    client.Close();

    remote.Accept().Close();  // the filler
    // Accepting the filler made room in the queue, so the relay's repeated SYN can now get
    // through.
    TPeerSocket server = remote.Accept();
    ASSERT_TRUE(server.IsOpen());
    bool reset = true;
    EXPECT_EQ(server.ReadToEnd(&reset), "one,two");
    EXPECT_FALSE(reset);
    EXPECT_TRUE(modul->FBusy) << "the remote has not ended its side yet";
    server.Close();
    EXPECT_TRUE(Pump([&] { return !modul->FBusy; }));
}

TEST_F(Relay, ARefusedRemoteResetsTheClientAndTheNextSessionWorks) {
    const QString livePort = modul->FRemotePort;
    // Nobody listens on this port, so the connection attempt is refused. The relay keeps listening
    // on its own port throughout, and the new target applies to the next client.
    modul->FRemotePort = QString::number(FreePort());
    TPeerSocket client = TPeerSocket::Connect(localPort);
    ASSERT_TRUE(client.Send("lost"));
    bool reset = false;
    EXPECT_EQ(client.ReadToEnd(&reset), "");
    EXPECT_TRUE(reset);
    EXPECT_TRUE(Pump([&] { return !modul->FBusy; }));

    modul->FRemotePort = livePort;
    Session session = Open();
    ASSERT_TRUE(session.client.Send("ok"));
    EXPECT_EQ(session.server.Read(2), "ok");
}

TEST_F(Relay, ARemoteThatCannotBeStartedResetsTheClientAndKeepsListening) {
    modul->FRemoteIp.clear();
    TPeerSocket client = TPeerSocket::Connect(localPort);
    bool reset = false;
    EXPECT_EQ(client.ReadToEnd(&reset), "");
    EXPECT_TRUE(reset);
    // Read without a further Pump: once the client has seen the reset, the relay must already be
    // free.
    EXPECT_FALSE(modul->FBusy);

    modul->FRemoteIp = QStringLiteral("127.0.0.1");
    Session session = Open();
    ASSERT_TRUE(session.server.Send("up"));
    EXPECT_EQ(session.client.Read(2), "up");
}

TEST_F(Relay, ALargeAnswerReachesASlowReaderWholeBeforeAnOrderlyEnd) {
    Session session = Open();
    const QByteArray answer = Pattern(48 * 1024 * 1024);
    // The server's socket moves to the background sender, which leaves this thread free to run the
    // relay.
    auto sent = SendAndCloseInBackground(std::move(session.server), answer);
    bool reset = true;
    const QByteArray received = session.client.ReadToEnd(&reset, 60000, 1500);
    EXPECT_TRUE(sent.get());
    EXPECT_FALSE(reset);
    EXPECT_EQ(received.size(), answer.size());
    EXPECT_TRUE(received == answer);
    // The session lasts until both sides have ended, so FBusy clears only after the client closes
    // too.
    session.client.Close();
    EXPECT_TRUE(Pump([&] { return !modul->FBusy; }));
}

TEST_F(Relay, AnUploadFollowedByACloseArrivesWhole) {
    Session session = Open();
    const QByteArray upload = Pattern(48 * 1024 * 1024 + 13);
    auto sent = SendAndCloseInBackground(std::move(session.client), upload);
    bool reset = true;
    const QByteArray received = session.server.ReadToEnd(&reset, 60000);
    EXPECT_TRUE(sent.get());
    EXPECT_FALSE(reset);
    EXPECT_TRUE(received == upload);
    session.server.Close();
    EXPECT_TRUE(Pump([&] { return !modul->FBusy; }));
}

TEST_F(Relay, QueuesStayBoundedWhileTheClientIsNotReading) {
    Session session = Open();
    auto sent = SendAndCloseInBackground(std::move(session.server), Pattern(32 * 1024 * 1024));
    qint64 mostQueued = 0;
    // The condition always returns false, so this runs for the whole 1500 ms and samples the queue
    // while the client reads nothing.
    Pump(
        [&] {
            mostQueued = std::max(mostQueued, modul->run->BufferedBytes());
            return false;
        },
        1500);
    EXPECT_LE(mostQueued, TcsModul::HighWaterMark + 2 * 1024 * 1024);
    bool reset = true;
    // Reading everything now shows that a transfer held back by a full queue starts again and
    // loses nothing.
    EXPECT_EQ(session.client.ReadToEnd(&reset, 60000).size(), 32 * 1024 * 1024);
    EXPECT_FALSE(reset);
    EXPECT_TRUE(sent.get());
}

TEST_F(Relay, SequentialSessionsAreNeverRefused) {
    const QByteArray request = Pattern(64);
    const QByteArray reply = Pattern(256);
    for (int i = 0; i < 100; ++i) {
        // Built by hand because Open() waits for FConnected; here the request goes out before the
        // remote has accepted.
        Session session{TPeerSocket::Connect(localPort), TPeerSocket()};
        ASSERT_TRUE(session.client.Send(request));
        session.server = remote.Accept();
        ASSERT_EQ(session.server.Read(request.size()), request) << "session " << i;
        ASSERT_TRUE(session.server.Send(reply));
        ASSERT_EQ(session.client.Read(reply.size()), reply) << "session " << i;
        bool reset = false;
        // Even rounds end from the server and odd ones from the client. Neither waits for FBusy to
        // clear, so the next client may arrive while the relay is still finishing the last
        // session.
        if (i % 2 == 0) {
            session.server.Close();
            ASSERT_EQ(session.client.ReadToEnd(&reset), "") << "session " << i;
            EXPECT_FALSE(reset);
        } else {
            session.client.Close();  // the next client connects at once
            ASSERT_EQ(session.server.ReadToEnd(&reset), "") << "session " << i;
        }
    }
}

// A second small write held back until the first is acknowledged meets the peer's delayed
// acknowledgement: a request sent in two writes would wait some 40 ms for its answer, where a
// direct connection answers at once.
TEST_F(Relay, BothRelayedConnectionsSendSmallWritesAtOnce) {
    Session session = Open();
    // The relay runs in this process, so its own descriptors can be found from the test's: one
    // faces the client, the other the remote.
    const int accepted = OtherEnd(session.client.Fd());
    const int outgoing = OtherEnd(session.server.Fd());
    ASSERT_NE(accepted, -1);
    ASSERT_NE(outgoing, -1);
    EXPECT_TRUE(SendsSmallWritesAtOnce(accepted));
    EXPECT_TRUE(SendsSmallWritesAtOnce(outgoing));
}

TEST_F(Relay, AResetIsPassedOnToTheOtherSide) {
    Session session = Open();
    session.client.Reset();
    bool reset = false;
    // The text read is of no interest here, only how the stream ended.
    session.server.ReadToEnd(&reset);
    EXPECT_TRUE(reset);
    EXPECT_TRUE(Pump([&] { return !modul->FBusy; }));
}

TEST_F(Relay, StoppingTheServerLetsTheRunningSessionGoOn) {
    Session session = Open();
    QSignalSpy stopped(modul.get(), &TcsModul::Stopped);
    modul->Stop();
    // Counted without running the event loop, so the signal must come from within Stop().
    EXPECT_EQ(stopped.count(), 1);
    EXPECT_TRUE(modul->FStopped);
    EXPECT_FALSE(TPeerSocket::Connect(localPort).IsOpen());
    ASSERT_TRUE(session.client.Send("on"));
    EXPECT_EQ(session.server.Read(2), "on");
    ASSERT_TRUE(session.server.Send("and on"));
    EXPECT_EQ(session.client.Read(6), "and on");

    modul->StartListening();
    EXPECT_FALSE(modul->FStopped);
    // Shows only that the port accepts connections again; the first session is still open.
    EXPECT_TRUE(TPeerSocket::Connect(localPort).IsOpen());
}

TEST_F(Relay, TellsWhenItsPortClosedAndCannotBeReopened) {
    QSignalSpy lost(modul.get(), &TcsModul::ListeningLost);
    // With no port to listen on, reopening fails, so closing the listening socket directly, not
    // through Stop(), is reported as a loss.
    modul->FLocalPort.clear();
    modul->srv->Close();
    EXPECT_EQ(lost.count(), 1);
    EXPECT_FALSE(TPeerSocket::Connect(localPort).IsOpen());
}

TEST(RelayListening, ReportsWhyThePortCannotBeOpened) {
    quint16 heldPort = 0;
    // Port 0 asks for a free one, which Listen writes back to heldPort. The holder must outlive
    // the loop, or the third case would find its port free.
    TPeerSocket holder = TPeerSocket::Listen(heldPort);
    const struct {
        QString port;
        QString error;
    } cases[] = {
        {"", "Error 10022 in function listen: port not assigned\r\nInvalid argument"},
        {QString(32, QLatin1Char('1')), "listen: WSocketResolvePort: Invalid Port."},
        {QString::number(heldPort), "Error 10048 in function Bind\r\nAddress already in use"},
        {"nosuchservice",
         "listen: WSocketResolvePort: Cannot convert port 'nosuchservice', "
         "Error #"},
    };
    for (const auto& c : cases) {
        TcsModul modul;
        modul.FLocalPort = c.port;
        // Set beforehand so that a StartListening() which cleared its flags before failing would
        // be noticed.
        modul.FBusy = true;
        try {
            modul.StartListening();
            ADD_FAILURE() << "no error for " << c.port.toStdString();
        } catch (const ESocketException& error) {
            // Only the beginning is compared, as the last case stops before its error number.
            EXPECT_TRUE(error.Message().startsWith(c.error)) << error.Message().toStdString();
        }
        EXPECT_TRUE(modul.FBusy) << "flags keep their values";
    }
}

}  // namespace

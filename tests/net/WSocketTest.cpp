/*
 * Drives TWSocket over real loopback connections and checks its events, states, bytes and error
 * texts. Most tests put a plain TPeerSocket at the far end, let TRecorder turn the socket's
 * callbacks into a list of texts, and compare that list once the expected last event has come.
 * Fixtures supply an accepted connection, a peer with a small receive buffer, or a resolver held
 * at a gate. Callbacks mostly need a running event loop, so waiting with or without one decides
 * what the socket can have noticed. The last tests repeat the essentials on a dispatcher thread.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QEventLoop>
#include <QPointer>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "DispatcherThread.h"
#include "Exceptions.h"
#include "HostLookup.h"
#include "LoopbackPeers.h"
#include "SocketErrors.h"
#include "WSocket.h"

namespace {

constexpr int WaitMs = 10000;

// Bytes 0 to 255 in order. A path that stops at a zero byte, converts text or mangles the high
// half changes the result.
QByteArray AllByteValues() {
    QByteArray bytes;
    for (int value = 0; value < 256; ++value) {
        bytes.append(static_cast<char>(value));
    }
    return bytes;
}

// Gives the peer's bytes, end or reset time to reach the kernel while the socket under test cannot
// react, as its loop stands still.
void SleepWithoutEvents() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// A loopback connection made without the socket under test: the far end goes to peer, the
// accepted handle is returned for Dup.
int Connection(TPeerSocket& peer) {
    // Listen fills in the port it got, and Connect uses it on the next line.
    quint16 port = 0;
    TPeerSocket listener = TPeerSocket::Listen(port);
    peer = TPeerSocket::Connect(port);
    // Release hands the descriptor over, so from here the caller must pass it to a socket or close
    // it.
    return listener.Accept().Release();
}

// Reads a peer until its stream ends: "end" for an orderly end, "reset", or "open" when it did
// not end in time.
QString EndOf(TPeerSocket& peer, QByteArray* received = nullptr) {
    bool reset = false;
    const QByteArray bytes = peer.ReadToEnd(&reset);
    if (received) {
        *received = bytes;
    }
    if (reset) {
        return QStringLiteral("reset");
    }
    char byte;
    // Tells an orderly end from a stream still open without blocking or taking a byte: recv gives
    // 0 at the end of the stream, -1 when nothing is waiting and 1 when a byte is.
    return ::recv(peer.Fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ? QStringLiteral("end")
                                                                     : QStringLiteral("open");
}

// Writes a socket's events as text; data events in a row count once.
struct TRecorder {
    QStringList Events;
    // Holds the bytes of every chunk taken, also of those that add no event of their own.
    QByteArray Data;

    void Attach(TWSocket& socket) {
        // The handlers keep a pointer to this recorder, so it must not move or go away while the
        // socket can still report.
        socket.OnSessionConnected = [this](TWSocket*, quint16 error) {
            Events << QStringLiteral("connected %1").arg(error);
        };
        socket.OnDataAvailable = [this](TWSocket* sender, quint16) { Take(sender); };
        socket.OnSessionClosed = [this](TWSocket*, quint16 error) {
            Events << QStringLiteral("closed %1").arg(error);
        };
    }
    // The peer's end of stream as an event of its own, so the connection stays open for sending.
    void AttachEnds(TWSocket& socket) {
        // With this handler set, the peer's end leaves the connection open. Without it the same
        // end gives "closed 0" straight away, as the tests without AttachEnds show.
        socket.OnDataEnd = [this](TWSocket*, quint16) { Events << QStringLiteral("ended"); };
        socket.OnEndPending = [this](TWSocket*, quint16) {
            Events << QStringLiteral("end pending");
        };
    }
    void Take(TWSocket* sender) {
        const QByteArray chunk = sender->ReceiveChunk();
        Data += chunk;
        // TCP may split one send over several reads. Merging neighbours makes the list independent
        // of that: reads of "ab" and "c" give one "data" entry and Data "abc". An empty chunk adds
        // nothing.
        if (!chunk.isEmpty() && (Events.isEmpty() || Events.back() != QLatin1String("data"))) {
            Events << QStringLiteral("data");
        }
    }
    bool WaitFor(const QString& event) {
        // The whole entry must match, so "closed" alone finds nothing. An event recorded before
        // the call counts too.
        return QTest::qWaitFor([&] { return Events.contains(event); }, WaitMs);
    }
};

// Gives the message as text so that success and failure can be compared alike. Exceptions of other
// types pass through and fail the test.
QString ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ESocketException& error) {
        return error.Message();
    }
    return QStringLiteral("(no error)");
}

// Serves connecting sockets as well, since both directions take the same two properties. The
// socket must be closed, or the setters throw.
void SetUpListener(TWSocket& socket, quint16 port) {
    socket.SetAddr(QStringLiteral("127.0.0.1"));
    socket.SetPort(QString::number(port));
}

// A listening socket that hands each connection to Run, and a peer connected to it.
class WSocketConnection : public ::testing::Test {
  protected:
    void SetUp() override {
        Port = FreePort();
        SetUpListener(Srv, Port);
        // Run takes over each connection that arrives. A second one replaces the first, whose peer
        // then sees a reset; ConnectReportsAndCarriesBytesBothWays builds on that.
        Srv.OnSessionAvailable = [this](TWSocket* sender, quint16) { Run.Dup(sender->Accept()); };
        Srv.Listen();
        // Attached before the peer connects, so that an event from the very start of the
        // connection would be recorded.
        Log.Attach(Run);
        Peer = TPeerSocket::Connect(Port, PeerReceiveBuffer());
        ASSERT_TRUE(Peer.IsOpen());
        // The peer's connect can succeed before anything is accepted. Run gets the connection only
        // when the loop delivers OnSessionAvailable, so tests start after that.
        ASSERT_TRUE(
            QTest::qWaitFor([this] { return Run.State() == TSocketState::wsConnected; }, WaitMs));
    }
    // Called from SetUp and not from a constructor, so the override of a derived fixture takes
    // effect.
    virtual int PeerReceiveBuffer() const { return 0; }

    quint16 Port = 0;
    // Declared before the sockets and so destroyed after them, which keeps the handlers' pointer
    // to it valid until the sockets are gone.
    TRecorder Log;
    TWSocket Srv;
    TWSocket Run;
    TPeerSocket Peer;
};

// A peer with a small receive window, so queues build up on our side.
class WSocketSlowPeer : public WSocketConnection {
  protected:
    int PeerReceiveBuffer() const override { return 16 * 1024; }
};

// A null Addr stands for the host name of 257 characters, which the test builds itself.
struct TResolveCase {
    const char* Operation;
    const char* Addr;
    const char* Port;
    const char* Error;
};

TEST(WSocketResolve, BadPortAndAddressTextsGiveTheirErrors) {
    const QString longHost = QString(257, QLatin1Char('h'));
    // An empty port or address is told apart from a malformed one by its message. The port "%1
    // nope" checks that a placeholder inside the user's text survives the composing of the message
    // unchanged.
    const TResolveCase cases[] = {
        {"listen", "0.0.0.0", "",
         "Error 10022 in function listen: port not assigned\r\nInvalid argument"},
        {"listen", "0.0.0.0", "abcdefghijklmnopqrstuvwxyzabcdef",
         "listen: WSocketResolvePort: Invalid Port."},
        {"listen", "0.0.0.0", "1234567890123456789012345678901",
         "listen: WSocketResolvePort: Invalid Port."},
        {"listen", "0.0.0.0", "99999", "listen: WSocketResolvePort: Invalid Port."},
        {"listen", "0.0.0.0", "no-such-service",
         "listen: WSocketResolvePort: Cannot convert port 'no-such-service', Error #11004"},
        {"listen", "", "8080",
         "Error 10022 in function listen: address not assigned\r\nInvalid argument"},
        {"connect", "127.0.0.1", "   ",
         "Error 10022 in function connect: port not assigned\r\nInvalid argument"},
        {"connect", "127.0.0.1", "65536", "connect: WSocketResolvePort: Invalid Port."},
        {"connect", "127.0.0.1", "%1 nope",
         "connect: WSocketResolvePort: Cannot convert port '%1 nope', Error #11004"},
        {"connect", "", "80",
         "Error 10022 in function connect: address not assigned\r\nInvalid argument"},
        {"connect", nullptr, "80", "connect: WSocketResolveHost: Host name too long."},
    };
    for (const TResolveCase& c : cases) {
        SCOPED_TRACE(std::string(c.Operation) + " " + (c.Addr ? c.Addr : "<long>") + ":" + c.Port);
        TWSocket socket;
        socket.SetAddr(c.Addr ? QString::fromLatin1(c.Addr) : longHost);
        socket.SetPort(QString::fromLatin1(c.Port));
        const bool listen = QLatin1String(c.Operation) == QLatin1String("listen");
        // These errors are thrown by the call itself, without an event loop. A host that merely
        // cannot be found is reported later through events instead.
        EXPECT_EQ(ErrorOf([&] { listen ? socket.Listen() : socket.Connect(); }),
                  QString::fromLatin1(c.Error));
        // A refused attempt leaves the socket closed, so its properties can be corrected and the
        // call repeated.
        EXPECT_EQ(socket.State(), TSocketState::wsClosed);
    }
}

TEST(WSocketResolve, PortTextsThatListen) {
    const quint16 free = FreePort();
    struct TPortCase {
        QString Text;
        quint16 Expected;
    };
    // Blanks around the text are dropped and letters after the digits are ignored, so with port
    // 40000 both " 40000 " and "40000abc" listen on 40000.
    const TPortCase cases[] = {
        {QStringLiteral(" %1 ").arg(free), free},
        {QStringLiteral("%1abc").arg(free), free},
        {QStringLiteral("http"), 80},
        {QStringLiteral("80abc"), 80},
    };
    for (const TPortCase& c : cases) {
        SCOPED_TRACE(c.Text.toStdString());
        TWSocket srv;
        srv.SetAddr(QStringLiteral(" 127.0.0.1\t"));
        srv.SetPort(c.Text);
        EXPECT_EQ(srv.Addr(), QStringLiteral("127.0.0.1"));
        EXPECT_EQ(srv.Port(), c.Text.trimmed());
        const QString error = ErrorOf([&] { srv.Listen(); });
        // Both conditions are needed: a high port that gives 10013, or a low one that fails for
        // another reason such as 10048, still fails the assertion below.
        if (c.Expected < 1024 && error.startsWith(QLatin1String("Error 10013"))) {
            continue;  // low ports need privileges
        }
        ASSERT_EQ(error, QStringLiteral("(no error)"));
        int sessions = 0;
        // Accept hands over the descriptor, so a handler that has no use for the connection must
        // close it.
        srv.OnSessionAvailable = [&](TWSocket* sender, quint16) {
            ::close(sender->Accept());
            ++sessions;
        };
        ASSERT_TRUE(TPeerSocket::Connect(c.Expected).IsOpen());
        EXPECT_TRUE(QTest::qWaitFor([&] { return sessions == 1; }, WaitMs));
    }
}

TEST(WSocketResolve, HostNamesAreLookedUp) {
    TWSocket srv;
    const quint16 port = FreePort();
    SetUpListener(srv, port);
    srv.Listen();
    // Setting the handler after Listen loses nothing, because connections are reported from the
    // event loop and that has not run yet.
    srv.OnSessionAvailable = [](TWSocket* sender, quint16) { ::close(sender->Accept()); };
    TWSocket ctl;
    TRecorder log;
    log.Attach(ctl);
    ctl.SetAddr(QStringLiteral("localhost"));
    ctl.SetPort(QString::number(port));
    ctl.Connect();
    EXPECT_TRUE(log.WaitFor(QStringLiteral("connected 0")));
}

TEST(WSocketResolve, AnUnknownHostIsTheOutcomeOfTheAttempt) {
    for (const char* name : {"nosuchhost.invalid", "256.1.1.1"}) {
        SCOPED_TRACE(name);
        TWSocket ctl;
        TRecorder log;
        log.Attach(ctl);
        ctl.SetAddr(QString::fromLatin1(name));
        ctl.SetPort(QStringLiteral("80"));
        ctl.Connect();
        // Connect does not throw for an unknown host. The attempt counts as running until the
        // lookup's answer arrives through the loop.
        EXPECT_EQ(ctl.State(), TSocketState::wsConnecting);
        ASSERT_TRUE(log.WaitFor(QStringLiteral("closed 11001")));
        EXPECT_EQ(log.Events,
                  (QStringList{QStringLiteral("connected 11001"), QStringLiteral("closed 11001")}));
        EXPECT_EQ(ctl.State(), TSocketState::wsClosed);
    }
}

// Answers lookups only once opened, with 127.0.0.1 or the result code given. Shared with the
// lookup threads, which may outlive a test.
struct TLookupGate {
    std::atomic<bool> Open = false;
    // Read after the gate has opened, so it must be set before that, or before the Connect whose
    // lookup is to fail.
    std::atomic<int> Code = 0;
    // Rises when the resolver is done, which is before the socket has heard of it.
    std::atomic<int> Finished = 0;
};

// A listener that hands its connections to Run, and a socket Ctl that connects to it through
// host names answered by the gate.
class WSocketLookup : public ::testing::Test {
  protected:
    void SetUp() override {
        Port = FreePort();
        SetUpListener(Srv, Port);
        Srv.OnSessionAvailable = [this](TWSocket* sender, quint16) {
            Run.Dup(sender->Accept());
            ++Accepted;
        };
        Srv.Listen();
        // The lambda shares ownership of the gate and uses nothing else of the fixture, so it may
        // finish after the fixture has been destroyed.
        SetHostResolver([gate = Gate](const QByteArray&, std::vector<TEndpoint>& addresses) {
            while (!gate->Open) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            // The address is added even when Code stands for a failure. Accepted staying at 0 then
            // shows that the code decides, not the presence of an address.
            addresses.emplace_back().SetIPv4(in_addr{htonl(INADDR_LOOPBACK)});
            const int code = gate->Code;
            ++gate->Finished;
            return code;
        });
        Log.Attach(Ctl);
        RunLog.Attach(Run);
    }
    void TearDown() override {
        // Releases a resolver that a test left waiting, for instance after an early return from a
        // failed assertion.
        Gate->Open = true;
        SetHostResolver({});
    }

    void Connect(TWSocket& socket, const QString& addr) {
        socket.SetAddr(addr);
        socket.SetPort(QString::number(Port));
        socket.Connect();
    }
    // Opens the gate and lets whatever the lookups deliver arrive.
    void FinishLookups(int count = 1) {
        // The resolver counts itself as finished before its answer reaches the socket's thread, so
        // the pause after the wait gives that answer time to arrive, or to be dropped. A failed
        // assertion here leaves only this helper, not the calling test.
        Gate->Open = true;
        ASSERT_TRUE(QTest::qWaitFor([&] { return Gate->Finished >= count; }, WaitMs));
        QTest::qWait(100);
    }

    std::shared_ptr<TLookupGate> Gate = std::make_shared<TLookupGate>();
    quint16 Port = 0;
    // Counts connections that reached the listener. It reveals an attempt that connected although
    // its socket was closed, replaced or destroyed.
    int Accepted = 0;
    TWSocket Srv;
    TWSocket Run;
    TWSocket Ctl;
    TRecorder Log;
    TRecorder RunLog;
};

TEST_F(WSocketLookup, ANameThatResolvesConnectsAndCarriesBytes) {
    Connect(Ctl, QStringLiteral("peer.example"));
    EXPECT_EQ(Ctl.State(), TSocketState::wsConnecting);
    // Runs the loop with the gate shut: until the name is resolved there must be neither an event
    // nor a connection.
    QTest::qWait(100);
    EXPECT_TRUE(Log.Events.isEmpty());
    EXPECT_EQ(Accepted, 0);

    Gate->Open = true;
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("connected 0")));
    const QByteArray bytes = AllByteValues();
    Ctl.SendChunk(bytes);
    ASSERT_TRUE(QTest::qWaitFor([&] { return RunLog.Data.size() >= bytes.size(); }, WaitMs));
    EXPECT_EQ(RunLog.Data, bytes);
    EXPECT_EQ(Accepted, 1);
}

TEST_F(WSocketLookup, AFailedLookupReportsConnectedThenClosedWithItsError) {
    const struct {
        int Code;
        quint16 Error;
    } cases[] = {{EAI_NONAME, 11001}, {EAI_AGAIN, 11002}, {EAI_FAIL, 11003}};
    // The gate stays open, so each lookup ends at once with the current Code. The name is the same
    // each time, so an outcome kept from the previous case would show: the second round must give
    // 11002, not 11001 again.
    Gate->Open = true;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Error);
        Gate->Code = c.Code;
        TWSocket ctl;
        TRecorder log;
        log.Attach(ctl);
        Connect(ctl, QStringLiteral("failing.example"));
        const QString closed = QStringLiteral("closed %1").arg(c.Error);
        ASSERT_TRUE(log.WaitFor(closed));
        EXPECT_EQ(log.Events, (QStringList{QStringLiteral("connected %1").arg(c.Error), closed}));
        EXPECT_EQ(ctl.State(), TSocketState::wsClosed);
    }
    EXPECT_EQ(Accepted, 0);
}

TEST_F(WSocketLookup, CloseDuringTheLookupLeavesTheNextConnectionAlone) {
    Connect(Ctl, QStringLiteral("peer.example"));
    Ctl.Close();
    EXPECT_EQ(Ctl.State(), TSocketState::wsClosed);
    // A numeric address needs no lookup, so this connection is up while the resolver for the old
    // attempt is still held.
    Connect(Ctl, QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("connected 0")));

    // Now the old answer comes, with an address that could be connected to. It must neither
    // disturb the running connection nor open a second one.
    FinishLookups();
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("closed 0"), QStringLiteral("connected 0")}));
    EXPECT_EQ(Ctl.State(), TSocketState::wsConnected);
    EXPECT_EQ(Accepted, 1);
}

TEST_F(WSocketLookup, ConnectingAgainDuringTheLookupConnectsOnce) {
    Connect(Ctl, QStringLiteral("peer.example"));
    Ctl.Close();
    Connect(Ctl, QStringLiteral("peer.example"));
    // One finished resolution is enough to wait for, because two requests for the same name can
    // share it.
    FinishLookups();
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("connected 0")));
    // Extra time in which a second connection, made for the abandoned attempt, would show in
    // Accepted.
    QTest::qWait(100);
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("closed 0"), QStringLiteral("connected 0")}));
    EXPECT_EQ(Accepted, 1);
}

TEST_F(WSocketLookup, ASocketDestroyedDuringTheLookupIsForgotten) {
    auto ctl = std::make_unique<TWSocket>();
    Connect(*ctl, QStringLiteral("peer.example"));
    // The request is still pending here, so its answer comes to a socket that no longer exists.
    // Accepted at 0 shows that no connection was made for it.
    ctl.reset();
    FinishLookups();
    EXPECT_EQ(Accepted, 0);
}

TEST_F(WSocketLookup, TheConnectTimeoutCoversTheLookup) {
    // The gate stays shut beyond these 100 ms, so the time can only run out during the lookup. The
    // late answer must not revive the attempt.
    Ctl.SetConnectTimeout(100);
    Connect(Ctl, QStringLiteral("peer.example"));
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("closed 10060")));
    FinishLookups();
    EXPECT_EQ(Log.Events,
              (QStringList{QStringLiteral("connected 10060"), QStringLiteral("closed 10060")}));
    EXPECT_EQ(Accepted, 0);
}

// By the time the lookup ends, no descriptor is left for the attempt: that is its outcome.
TEST_F(WSocketLookup, NoDescriptorAfterTheLookupIsTheOutcomeOfTheAttempt) {
    // Started before the limit is lowered, so that the shortage hits the socket created after the
    // lookup and not the start of the lookup.
    Connect(Ctl, QStringLiteral("peer.example"));
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    // POSIX hands out the lowest free number. If that is 20, a soft limit of 20 allows 0 to 19, so
    // the next descriptor fails with EMFILE while those in use below it keep working.
    const int lowestFree = ::open("/dev/null", O_RDONLY);
    ::close(lowestFree);
    rlimit none = before;
    // Only the soft limit changes. The hard limit stays, so an ordinary process may raise it back.
    none.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);

    FinishLookups();
    // Restored before the results are checked, so that a failing expectation does not leave the
    // following tests without descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    const quint16 error = SocketErrorNumber(EMFILE);
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("connected %1").arg(error),
                                       QStringLiteral("closed %1").arg(error)}));
    EXPECT_EQ(Ctl.State(), TSocketState::wsClosed);
}

TEST(WSocketProperties, OnlyChangeWhileClosed) {
    TWSocket srv;
    SetUpListener(srv, FreePort());
    // While closed, an empty address is accepted as a value; it is Listen or Connect that would
    // refuse it.
    srv.SetAddr(QString());
    EXPECT_EQ(srv.Addr(), QString());
    srv.SetAddr(QStringLiteral("127.0.0.1"));
    srv.Listen();
    EXPECT_EQ(ErrorOf([&] { srv.SetAddr(QStringLiteral("0.0.0.0")); }),
              QStringLiteral("Cannot change Addr if not closed"));
    EXPECT_EQ(ErrorOf([&] { srv.SetPort(QStringLiteral("1")); }),
              QStringLiteral("Cannot change Port if not closed"));
    EXPECT_EQ(ErrorOf([&] { srv.Connect(); }), QStringLiteral("Connect: Socket already in use"));
    // A listening socket is open but has no peer, so sending throws 10057.
    EXPECT_EQ(ErrorOf([&] { srv.SendChunk("x"); }),
              QStringLiteral("Error 10057 in function Send\r\nSocket is not connected"));
}

TEST(WSocketListen, PortHeldByAnotherListener) {
    const quint16 port = FreePort();
    TWSocket first;
    SetUpListener(first, port);
    first.Listen();
    TWSocket second;
    SetUpListener(second, port);
    EXPECT_EQ(ErrorOf([&] { second.Listen(); }),
              QStringLiteral("Error 10048 in function Bind\r\nAddress already in use"));
    // The failed bind must leave the second socket closed and not half open.
    EXPECT_EQ(second.State(), TSocketState::wsClosed);
}

TEST(WSocketListen, ReopensWhileAnAcceptedConnectionStaysOpen) {
    const quint16 port = FreePort();
    TWSocket srv;
    TWSocket run;
    SetUpListener(srv, port);
    srv.OnSessionAvailable = [&](TWSocket* sender, quint16) { run.Dup(sender->Accept()); };
    srv.Listen();
    const TPeerSocket peer = TPeerSocket::Connect(port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.State() == TSocketState::wsConnected; }, WaitMs));
    srv.Close();
    // The accepted connection still occupies the local port. Without address reuse on the
    // listener, this bind would fail with 10048.
    EXPECT_EQ(ErrorOf([&] { srv.Listen(); }), QStringLiteral("(no error)"));
    EXPECT_EQ(srv.State(), TSocketState::wsListening);
}

TEST_F(WSocketConnection, AcceptedConnectionCarriesEveryByteValueBothWays) {
    const QByteArray bytes = AllByteValues();
    ASSERT_TRUE(Peer.Send(bytes));
    ASSERT_TRUE(
        QTest::qWaitFor([this, &bytes] { return Log.Data.size() >= bytes.size(); }, WaitMs));
    EXPECT_EQ(Log.Data, bytes);
    Run.SendChunk(bytes);
    EXPECT_EQ(Peer.Read(bytes.size()), bytes);
    EXPECT_EQ(Log.Events, QStringList{QStringLiteral("data")});  // no OnSessionConnected
}

TEST_F(WSocketConnection, ConnectReportsAndCarriesBytesBothWays) {
    TWSocket ctl;
    TRecorder ctlLog;
    ctlLog.Attach(ctl);
    SetUpListener(ctl, Port);
    // This connection arrives at Srv too, so Run lets go of Peer's connection and takes this one.
    ctl.Connect();
    EXPECT_EQ(ctl.State(), TSocketState::wsConnecting);
    // Bytes are not queued for a connection that is not up yet: sending this early throws and does
    // not harm the attempt.
    EXPECT_THROW(ctl.SendChunk("early"), ESocketException);
    ASSERT_TRUE(ctlLog.WaitFor(QStringLiteral("connected 0")));
    // Run now holds ctl's connection; the first peer was dropped without an event.
    EXPECT_EQ(EndOf(Peer), QStringLiteral("reset"));
    EXPECT_TRUE(Log.Events.isEmpty());

    const QByteArray bytes = AllByteValues();
    ctl.SendChunk(bytes);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Log.Data.size() >= bytes.size(); }, WaitMs));
    Run.SendChunk(bytes);
    ASSERT_TRUE(QTest::qWaitFor([&] { return ctlLog.Data.size() >= bytes.size(); }, WaitMs));
    EXPECT_EQ(Log.Data, bytes);
    EXPECT_EQ(ctlLog.Data, bytes);
    EXPECT_EQ(ctlLog.Events, (QStringList{QStringLiteral("connected 0"), QStringLiteral("data")}));
}

TEST(WSocketConnect, RefusedReportsConnectedThenClosed) {
    TWSocket ctl;
    TRecorder log;
    log.Attach(ctl);
    // Nothing listens on this port, so the connection is refused with 10061.
    SetUpListener(ctl, FreePort());
    ctl.Connect();
    ASSERT_TRUE(log.WaitFor(QStringLiteral("closed 10061")));
    EXPECT_EQ(log.Events,
              (QStringList{QStringLiteral("connected 10061"), QStringLiteral("closed 10061")}));
    EXPECT_EQ(ctl.State(), TSocketState::wsClosed);
}

TEST_F(WSocketConnection, PeerCloseReportsDataFirstAndCloseOnce) {
    ASSERT_TRUE(Peer.Send("last words"));
    Peer.Close();
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("closed 0")));
    // Lets the loop run on, so that a second report of the same close would be recorded.
    QTest::qWait(50);
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("data"), QStringLiteral("closed 0")}));
    EXPECT_EQ(Log.Data, QByteArray("last words"));
    EXPECT_EQ(Run.State(), TSocketState::wsClosed);
}

TEST_F(WSocketConnection, PeerResetReports10054) {
    Peer.Reset();
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("closed 10054")));
    EXPECT_EQ(Log.Events, QStringList{QStringLiteral("closed 10054")});
    EXPECT_EQ(Run.State(), TSocketState::wsClosed);
}

TEST_F(WSocketConnection, PollReceiveReportsDataAndCloseAtOnce) {
    ASSERT_TRUE(Peer.Send("bye"));
    Peer.Close();
    // The bytes and the end behind them are now in the kernel, unnoticed by the socket.
    SleepWithoutEvents();
    // Both handlers run inside this call, as the events are checked without a loop in between. One
    // poll goes on past the data to the end of the stream.
    Run.PollReceive();
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("data"), QStringLiteral("closed 0")}));
    EXPECT_EQ(Log.Data, QByteArray("bye"));
}

TEST_F(WSocketConnection, PollReceiveWithNothingWaitingKeepsReportsComing) {
    // A poll that finds nothing must leave the connection watched, or the bytes sent next would
    // not be reported.
    Run.PollReceive();
    EXPECT_TRUE(Log.Events.isEmpty());
    ASSERT_TRUE(Peer.Send("later"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return Log.Data == "later"; }, WaitMs));
}

TEST_F(WSocketConnection, CloseResetsThePeerAndReportsOnce) {
    // Close calls the handler before it returns. The calls after it find a closed socket and add
    // no further event.
    Run.Close();
    EXPECT_EQ(Log.Events, QStringList{QStringLiteral("closed 0")});
    Run.Close();
    Run.CloseLater();
    Run.Shutdown();
    EXPECT_EQ(EndOf(Peer), QStringLiteral("reset"));
    EXPECT_EQ(Log.Events, QStringList{QStringLiteral("closed 0")});
}

TEST_F(WSocketConnection, CloseOfTheListenerReportsOnce) {
    TRecorder srvLog;
    // The handler writes to a recorder of its own, so that events of the listener and of Run
    // cannot be confused.
    Srv.OnSessionClosed = [&](TWSocket*, quint16 error) {
        srvLog.Events << QStringLiteral("closed %1").arg(error);
    };
    Srv.Close();
    Srv.Close();
    EXPECT_EQ(srvLog.Events, QStringList{QStringLiteral("closed 0")});
    // The port is free of listeners again, while the connection accepted earlier carries on by
    // itself.
    EXPECT_FALSE(TPeerSocket::Connect(Port).IsOpen());
    EXPECT_EQ(Run.State(), TSocketState::wsConnected);
}

// The peer gets the whole queue and then the end of our stream; its own stream goes on until it
// ends it, and then the connection closes in order.
TEST_F(WSocketSlowPeer, ShutdownDeliversTheWholeQueueThenEndOfStream) {
    Log.AttachEnds(Run);
    // 16 MiB against a receive buffer of about 16 KiB: the kernel cannot take it all, so most of
    // it waits in the socket's own queue.
    const QByteArray bytes = Pattern(16 * 1024 * 1024);
    Run.SendChunk(bytes.left(1000));
    Run.SendChunk(bytes.mid(1000));
    // Guards the test itself. With an empty queue, Shutdown would have nothing left to deliver
    // first.
    ASSERT_GT(Run.BufferedBytes(), 0);
    Run.Shutdown();
    // Shutdown ends only our sending side, and only after the queue has gone, so the state is
    // still connected.
    EXPECT_EQ(Run.State(), TSocketState::wsConnected);
    ASSERT_TRUE(Peer.Send("still talking"));
    QTest::qWait(20);
    QByteArray received;
    EXPECT_EQ(EndOf(Peer, &received), QStringLiteral("end"));
    EXPECT_TRUE(received == bytes);
    // Our stream has ended, but the other direction is still open and these bytes must be
    // reported.
    ASSERT_TRUE(Peer.Send(", and after the end"));
    ::shutdown(Peer.Fd(), SHUT_WR);
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("closed 0")));
    // The two sends of the peer count as one "data", since no other event came between them.
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("data"), QStringLiteral("ended"),
                                       QStringLiteral("closed 0")}));
    EXPECT_EQ(Log.Data, QByteArray("still talking, and after the end"));
    char byte;
    EXPECT_EQ(::recv(Peer.Fd(), &byte, 1, 0), 0) << "closed in order, not reset";
}

// What is read is sent straight back to a peer that does not read yet: the chunks of short
// reads wait in the queue beside the ones read after them, and arrive as they were sent.
TEST_F(WSocketSlowPeer, ChunksOfShortReadsQueuedForAPeerThatIsNotReadingArriveIntact) {
    QByteArray bytes(8 * 1024 * 1024, Qt::Uninitialized);
    quint32 state = 12345;
    for (char& byte : bytes) {
        // A generator with a fixed start gives the same irregular bytes on every run. Unsigned
        // arithmetic wraps by definition, and the upper eight bits are used as they vary better
        // than the lower ones. A chunk overwritten while it waits in the queue would then hardly
        // go unnoticed.
        state = state * 1103515245 + 12345;
        byte = static_cast<char>(state >> 24);
    }
    qint64 echoed = 0;
    Run.OnDataAvailable = [&](TWSocket* sender, quint16) {
        const QByteArray chunk = sender->ReceiveChunk();
        echoed += chunk.size();
        sender->SendChunk(chunk);
    };
    // The sends can block once the buffers are full, and this thread must run the loop that
    // empties them, so they get a thread of their own.
    std::thread sending([&] {
        // 8 MiB is 8388608 bytes: 2796 pieces of 3000 and a last one of 608, which is what the
        // minimum is for.
        for (qsizetype at = 0; at < bytes.size(); at += 3000) {
            SendAll(Peer.Fd(),
                    QByteArrayView(bytes).sliced(at, std::min<qsizetype>(3000, bytes.size() - at)));
        }
    });
    const bool allEchoed = QTest::qWaitFor([&] { return echoed == bytes.size(); }, WaitMs);
    // Joined before the assertion: returning from the test with a joinable std::thread would
    // terminate the program.
    sending.join();
    ASSERT_TRUE(allEchoed);
    // The peer has read nothing so far, so echoed chunks must still be queued; otherwise the test
    // would not cover what it is about.
    ASSERT_GT(Run.BufferedBytes(), 0);
    Run.Shutdown();
    QByteArray received;
    EXPECT_EQ(EndOf(Peer, &received), QStringLiteral("end"));
    EXPECT_TRUE(received == bytes);
}

TEST_F(WSocketConnection, ThePeersEndBeforeOursClosesInOrderOnceOursHasGone) {
    Log.AttachEnds(Run);
    ::shutdown(Peer.Fd(), SHUT_WR);
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("ended")));
    EXPECT_EQ(Run.State(), TSocketState::wsConnected);
    Run.SendChunk("answer");
    // The peer has ended already and the short answer fits into the kernel's buffer, so nothing is
    // left to wait for. "closed 0" comes within this call.
    Run.Shutdown();
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("ended"), QStringLiteral("closed 0")}));
    EXPECT_EQ(Run.State(), TSocketState::wsClosed);
    QByteArray received;
    // An orderly end, unlike the reset that Close causes, so the peer does not lose the answer.
    EXPECT_EQ(EndOf(Peer, &received), QStringLiteral("end"));
    EXPECT_EQ(received, QByteArray("answer"));
}

// While reading is paused the peer's end is noticed once; it is reported in order, after the
// bytes before it, once reading resumes.
TEST_F(WSocketConnection, APausedSocketNoticesThePeersEndAndReadsUpToIt) {
    Log.AttachEnds(Run);
    Run.PauseReceiving();
    ASSERT_TRUE(Peer.Send("abc"));
    ::shutdown(Peer.Fd(), SHUT_WR);
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("end pending")));
    // Time for a repeated notice to show up. The end stays visible to the poller, so it must not
    // be reported again and again.
    QTest::qWait(50);
    EXPECT_EQ(Log.Events, QStringList{QStringLiteral("end pending")});
    // Only now are "abc" and then the end read, so "data" comes before "ended".
    Run.ResumeReceiving();
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("ended")));
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("end pending"), QStringLiteral("data"),
                                       QStringLiteral("ended")}));
    EXPECT_EQ(Log.Data, QByteArray("abc"));
    EXPECT_EQ(Run.State(), TSocketState::wsConnected);
}

TEST(WSocketConnect, ShutdownWhileConnectingWaitsForTheConnectedHandler) {
    quint16 port = 0;
    TPeerSocket listener = TPeerSocket::Listen(port);
    TWSocket ctl;
    TRecorder log;
    log.Attach(ctl);
    ctl.OnSessionConnected = [&](TWSocket* sender, quint16 error) {
        log.Events << QStringLiteral("connected %1").arg(error);
        sender->SendChunk("hello");
    };
    SetUpListener(ctl, port);
    ctl.Connect();
    // The loop has not run since Connect, so the connected handler is still to come. Ending the
    // stream now would leave "hello" without a way out.
    ctl.Shutdown();
    TPeerSocket peer = listener.Accept();
    QByteArray received;
    EXPECT_EQ(EndOf(peer, &received), QStringLiteral("end"));
    EXPECT_EQ(received, QByteArray("hello"));
    // No "closed" here: our stream has ended, but the peer has not ended its own.
    EXPECT_EQ(log.Events, QStringList{QStringLiteral("connected 0")});
    EXPECT_EQ(ctl.State(), TSocketState::wsConnected);
}

TEST_F(WSocketConnection, CloseLaterClosesAfterEventsAlreadyWaiting) {
    ASSERT_TRUE(Peer.Send("tail"));
    SleepWithoutEvents();
    // Only notes the wish to close. The bytes that already wait in the kernel are reported on the
    // next pass of the loop, before the close.
    Run.CloseLater();
    EXPECT_TRUE(Log.Events.isEmpty());
    EXPECT_EQ(Run.State(), TSocketState::wsConnected);
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("closed 0")));
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("data"), QStringLiteral("closed 0")}));
    EXPECT_EQ(Log.Data, QByteArray("tail"));
    EXPECT_EQ(Run.State(), TSocketState::wsClosed);
}

TEST_F(WSocketConnection, CloseLaterLeavesANewerConnectionAlone) {
    TPeerSocket second;
    // Made outside the fixture's listener, so that Run changes connections without the loop
    // running.
    const int handle = Connection(second);
    Run.CloseLater();
    // Takes the new connection between the request to close and its execution. The request
    // belonged to the old connection and must lapse with it.
    Run.Dup(handle);
    QTest::qWait(50);
    EXPECT_TRUE(Log.Events.isEmpty());
    EXPECT_EQ(Run.State(), TSocketState::wsConnected);
    // Shows that the new connection still reads, not merely that its state says so.
    ASSERT_TRUE(second.Send("alive"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return Log.Data == "alive"; }, WaitMs));
    EXPECT_EQ(EndOf(Peer), QStringLiteral("reset"));
}

TEST_F(WSocketConnection, PausedSocketReportsNothingUntilResumed) {
    Run.PauseReceiving();
    EXPECT_TRUE(Run.ReceivingPaused());
    ASSERT_TRUE(Peer.Send("abc"));
    Peer.Close();
    // The loop runs with data and an end both waiting. Neither may be reported, and the state must
    // not change, while reading is paused.
    QTest::qWait(100);
    EXPECT_TRUE(Log.Events.isEmpty());
    EXPECT_EQ(Run.State(), TSocketState::wsConnected);
    Run.ResumeReceiving();
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("closed 0")));
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("data"), QStringLiteral("closed 0")}));
}

TEST_F(WSocketConnection, PauseInsideTheHandlerBeforeReadingThenResume) {
    // Pauses without taking the bytes, so "held" stays unread in the kernel.
    Run.OnDataAvailable = [](TWSocket* sender, quint16) { sender->PauseReceiving(); };
    ASSERT_TRUE(Peer.Send("held"));
    ASSERT_TRUE(QTest::qWaitFor([this] { return Run.ReceivingPaused(); }, WaitMs));
    // Puts the recording handlers in place before resuming, so that the pausing one does not run
    // again.
    Log.Attach(Run);
    Run.ResumeReceiving();
    ASSERT_TRUE(QTest::qWaitFor([this] { return Log.Data == "held"; }, WaitMs));
}

TEST_F(WSocketSlowPeer, DataSentFiresWhenTheQueueFallsToTheMark) {
    // 65536 bytes: OnDataSent is due when the queue falls to this or less, not when it is empty.
    const qint64 mark = 64 * 1024;
    Run.SetLowWaterMark(mark);
    int sent = 0;
    Run.OnDataSent = [&](TWSocket* sender, quint16) {
        ++sent;
        EXPECT_LE(sender->BufferedBytes(), mark);
    };
    const QByteArray bytes = Pattern(16 * 1024 * 1024);
    // 64 sends of 256 KiB each. Each one adds to the queue beyond the small window of the peer.
    for (qsizetype at = 0; at < bytes.size(); at += 256 * 1024) {
        Run.SendChunk(bytes.mid(at, 256 * 1024));
    }
    EXPECT_GT(Run.BufferedBytes(), mark);
    // The loop runs, but the peer reads nothing and the queue stays above the mark, so no report
    // is due.
    QTest::qWait(50);
    EXPECT_EQ(sent, 0);
    EXPECT_TRUE(Peer.Read(bytes.size()) == bytes);
    EXPECT_EQ(Run.BufferedBytes(), 0);
    Run.Shutdown();
    EXPECT_EQ(EndOf(Peer), QStringLiteral("end"));
    // Checked at the very end, to show that the further way from the mark down to 0 gives no
    // second report.
    EXPECT_EQ(sent, 1);
}

TEST_F(WSocketConnection, SendOnABrokenConnectionReportsFromTheEventLoop) {
    // Keeps the reading side from noticing the reset, so the failing send is what discovers it.
    Run.PauseReceiving();
    Peer.Reset();
    SleepWithoutEvents();
    Run.SendChunk("lost");
    // The state changes at once, but the handler waits for the loop, so a caller in the middle of
    // sending is not called back from within SendChunk.
    EXPECT_TRUE(Log.Events.isEmpty());
    EXPECT_EQ(Run.State(), TSocketState::wsClosed);
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("closed 10054")));
    EXPECT_EQ(Log.Events, QStringList{QStringLiteral("closed 10054")});
}

TEST_F(WSocketConnection, ErrorInDataHandlerIsDroppedAndLaterBytesAreReported) {
    int calls = 0;
    Run.OnDataAvailable = [&](TWSocket* sender, quint16) {
        ++calls;
        Log.Take(sender);
        // Thrown after the bytes were taken, so the loss of the exception costs no data. The
        // connection must stay open and report the next bytes.
        throw ESocketException(QStringLiteral("handler failed"));
    };
    Run.OnSessionClosed = [&](TWSocket*, quint16 error) {
        Log.Events << QStringLiteral("closed %1").arg(error);
        // An exception from the last handler must not keep the socket from ending up closed.
        throw ESocketException(QStringLiteral("closed handler failed"));
    };
    ASSERT_TRUE(Peer.Send("a"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Log.Data == "a"; }, WaitMs));
    EXPECT_EQ(Run.State(), TSocketState::wsConnected);
    ASSERT_TRUE(Peer.Send("b"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return Log.Data == "ab"; }, WaitMs));
    ASSERT_TRUE(Peer.Send("c"));
    Peer.Close();
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("closed 0")));
    EXPECT_EQ(Log.Data, QByteArray("abc"));
    // Three calls with "a", "b" and "c" leave one "data" entry, as the recorder merges neighbours.
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("data"), QStringLiteral("closed 0")}));
    EXPECT_EQ(Run.State(), TSocketState::wsClosed);
}

TEST(WSocketHandlerErrors, SessionAvailableErrorAbortsTheListener) {
    const quint16 port = FreePort();
    TWSocket srv;
    TWSocket run;
    SetUpListener(srv, port);
    QStringList events;
    srv.OnSessionAvailable = [&](TWSocket* sender, quint16) {
        // The connection is handed to run before the throw, so it has an owner whatever happens to
        // the listener.
        run.Dup(sender->Accept());
        events << QStringLiteral("available");
        if (events.size() == 1) {
            throw ESocketException(QStringLiteral("connect failed"));
        }
    };
    srv.OnSessionClosed = [&](TWSocket* sender, quint16 error) {
        events << QStringLiteral("closed %1").arg(error);
        // Listening again from inside the handler works only because the socket counts as closed
        // by the time it is called.
        sender->Listen();
    };
    srv.Listen();
    const TPeerSocket first = TPeerSocket::Connect(port);
    // The two entries are "available" and "closed 0". The third can come only from the second
    // peer, through the listener that was opened again.
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() == 2; }, WaitMs));
    EXPECT_EQ(srv.State(), TSocketState::wsListening);
    const TPeerSocket second = TPeerSocket::Connect(port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() == 3; }, WaitMs));
    EXPECT_EQ(events, (QStringList{QStringLiteral("available"), QStringLiteral("closed 0"),
                                   QStringLiteral("available")}));
}

TEST_F(WSocketConnection, SessionConnectedErrorAbortsTheConnection) {
    TWSocket ctl;
    TRecorder ctlLog;
    ctlLog.Attach(ctl);
    // Replaces the recording handler: the failure comes after the event has been noted, so the
    // order can still be checked.
    ctl.OnSessionConnected = [&](TWSocket*, quint16 error) {
        ctlLog.Events << QStringLiteral("connected %1").arg(error);
        throw ESocketException(QStringLiteral("send failed"));
    };
    SetUpListener(ctl, Port);
    ctl.Connect();
    ASSERT_TRUE(ctlLog.WaitFor(QStringLiteral("closed 0")));
    EXPECT_EQ(ctlLog.Events,
              (QStringList{QStringLiteral("connected 0"), QStringLiteral("closed 0")}));
    EXPECT_EQ(ctl.State(), TSocketState::wsClosed);
    // Run holds the other end of this connection. It sees a reset, not an orderly end, because the
    // failing handler aborted the connection.
    EXPECT_TRUE(Log.WaitFor(QStringLiteral("closed 10054")));
}

TEST(WSocketLifetime, DestroyingClosesWithoutEvents) {
    TPeerSocket peer;
    TRecorder log;
    auto run = std::make_unique<TWSocket>();
    log.Attach(*run);
    run->Dup(Connection(peer));
    // Handed over right before the destruction. The peer must still see a reset, as the destructor
    // does not wait for delivery.
    run->SendChunk("queued");
    run.reset();
    EXPECT_EQ(EndOf(peer), QStringLiteral("reset"));
    // Runs the loop once more, so that a report scheduled before the destruction would reach the
    // recorder.
    QTest::qWait(20);
    EXPECT_TRUE(log.Events.isEmpty());
}

TEST(WSocketLifetime, HandlersMayDestroyTheirSocket) {
    TPeerSocket peer;
    // A QPointer becomes null when its object is deleted, which lets the test observe the deletion
    // without touching the socket.
    QPointer<TWSocket> run = new TWSocket;
    run->Dup(Connection(peer));
    run->OnDataAvailable = [](TWSocket* sender, quint16) {
        sender->ReceiveChunk();
        // The last statement on purpose: the socket is gone afterwards, and the code that called
        // the handler must not use it either.
        delete sender;
    };
    ASSERT_TRUE(peer.Send("x"));
    EXPECT_TRUE(QTest::qWaitFor([&] { return run.isNull(); }, WaitMs));

    QPointer<TWSocket> closing = new TWSocket;
    TPeerSocket other;
    closing->Dup(Connection(other));
    closing->OnSessionClosed = [](TWSocket* sender, quint16) { delete sender; };
    other.Close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return closing.isNull(); }, WaitMs));
}

TEST(WSocketLifetime, SocketWithoutDataHandlerDiscardsAndSeesTheClose) {
    TPeerSocket peer;
    TWSocket conout;
    bool closed = false;
    conout.OnSessionClosed = [&](TWSocket*, quint16) { closed = true; };
    conout.Dup(Connection(peer));
    // Nobody takes these bytes. If they stayed unread, the end of the stream behind them would not
    // be reached and the close not be seen.
    ASSERT_TRUE(peer.Send("ignored"));
    peer.Close();
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed; }, WaitMs));
}

TEST(WSocketDup, AHandleThatIsNotOpenIsRefused) {
    // Opening and closing a pipe gives a descriptor number that is known to be closed when Dup
    // gets it.
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::close(ends[0]);
    ::close(ends[1]);
    TWSocket socket;
    EXPECT_THROW(socket.Dup(ends[0]), ESocketException);
    EXPECT_EQ(socket.State(), TSocketState::wsClosed);
}

// A descriptor the poller holds already is refused when another socket takes it on.
TEST(WSocketPoller, RefusedRegistrationFailsTheTakeOverAndClosesTheHandle) {
    TPeerSocket peer;
    const int handle = Connection(peer);
    TWSocket first;
    first.Dup(handle);
    // A second descriptor for the same connection, since the failing Dup closes the first. It
    // keeps the connection, and with it the poller's registration, alive.
    const int keep = ::dup(handle);
    TWSocket second;
    EXPECT_EQ(ErrorOf([&] { second.Dup(handle); }),
              SocketErrorText(SocketErrorNumber(EEXIST), QStringLiteral("epoll_ctl")));
    EXPECT_EQ(second.State(), TSocketState::wsClosed);
    // The refused socket had already taken the handle over, so closing it was its duty, even
    // though another socket uses the same number.
    EXPECT_EQ(::fcntl(handle, F_GETFD), -1);
    ::dup2(keep, handle);  // gives the first socket its descriptor back
    ::close(keep);
}

// The poller keeps reporting the connection while its descriptor number now names a pipe, so
// taking reading off the watch is refused.
TEST(WSocketPoller, RefusedChangeClosesTheRunningConnection) {
    TPeerSocket peer;
    const int handle = Connection(peer);
    TWSocket run;
    TRecorder log;
    log.Attach(run);
    run.Dup(handle);
    // Keeps the connection open once its number names the pipe, so the poller goes on reporting
    // it.
    const int keep = ::dup(handle);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    ::dup2(ends[0], handle);
    run.PauseReceiving();
    ASSERT_TRUE(peer.Send("x"));
    // epoll identifies an entry by descriptor number and open file together. The number now
    // belongs to a pipe that was not registered, so the change fails with ENOENT.
    const QString closed = QStringLiteral("closed %1").arg(SocketErrorNumber(ENOENT));
    ASSERT_TRUE(log.WaitFor(closed));
    EXPECT_EQ(log.Events, QStringList{closed});
    EXPECT_EQ(run.State(), TSocketState::wsClosed);
    ::close(keep);
    ::close(ends[0]);
    ::close(ends[1]);
}

// Listens with srv on a free port, connects a peer and waits until run holds its connection.
TPeerSocket ConnectPeer(TWSocket& srv, TWSocket& run) {
    const quint16 port = FreePort();
    SetUpListener(srv, port);
    srv.OnSessionAvailable = [&run](TWSocket* sender, quint16) { run.Dup(sender->Accept()); };
    srv.Listen();
    TPeerSocket peer = TPeerSocket::Connect(port);
    EXPECT_TRUE(
        QTest::qWaitFor([&run] { return run.State() == TSocketState::wsConnected; }, WaitMs));
    return peer;
}

// The same sockets on a thread run by a TEpollEventDispatcher; the waits run that thread's
// loop. A zero timer there fires after the reports of its pass too, so CloseLater still comes
// after the bytes already waiting.
TEST(WSocketOnADispatcherThread, CarriesBytesBothWaysAndClosesLaterAfterWhatIsWaiting) {
    // Results are copied out of the lambda and compared after it. A failed assertion inside leaves
    // only the lambda, and the comparisons then fail on the empty values.
    QStringList events;
    QByteArray data;
    QString peerEnd;
    QByteArray peerReceived;
    OnDispatcherThread([&] {
        TWSocket srv;
        TWSocket run;
        TRecorder log;
        log.Attach(run);
        TPeerSocket peer = ConnectPeer(srv, run);
        ASSERT_EQ(run.State(), TSocketState::wsConnected);
        run.SendChunk(AllByteValues());
        peerReceived = peer.Read(256);
        ASSERT_TRUE(peer.Send("tail"));
        // "tail" must be waiting in the kernel before CloseLater is called, otherwise the order of
        // the two events would prove nothing.
        SleepWithoutEvents();
        run.CloseLater();
        ASSERT_TRUE(log.WaitFor(QStringLiteral("closed 0")));
        events = log.Events;
        data = log.Data;
        peerEnd = EndOf(peer);
    });
    EXPECT_EQ(peerReceived, AllByteValues());
    EXPECT_EQ(events, (QStringList{QStringLiteral("data"), QStringLiteral("closed 0")}));
    EXPECT_EQ(data, QByteArray("tail"));
    EXPECT_EQ(peerEnd, QStringLiteral("reset"));
}

// An answer that is waiting right after a send is taken straight from the socket. A handler that
// pauses before reading it still gets it once it resumes, with nothing more coming from the peer.
TEST(WSocketOnADispatcherThread, AnAnswerLeftUnreadByAPausingHandlerComesOnceResumed) {
    QStringList events;
    QByteArray data;
    OnDispatcherThread([&] {
        TWSocket srv;
        TWSocket run;
        TRecorder log;
        TPeerSocket peer = ConnectPeer(srv, run);
        ASSERT_EQ(run.State(), TSocketState::wsConnected);
        QEventLoop loop;  // waits as the program does, polling briefly after a report
        // Ends the loop with 1 if the handler is not reached in time, while quit gives 0, so the
        // assertion on exec can tell them apart.
        QTimer::singleShot(WaitMs, &loop, [&] { loop.exit(1); });
        run.OnDataAvailable = [&](TWSocket* sender, quint16) {
            if (sender->ReceiveChunk() != "ask") {
                return;
            }
            sender->SendChunk("question");
            // The peer is served from inside the handler: it takes the 8 bytes of "question" and
            // answers at once, so the answer is there before the handler returns.
            ASSERT_EQ(peer.Read(8), QByteArray("question"));
            ASSERT_TRUE(peer.Send("answer"));  // waiting before this pass is over
            // Replaces the handler that is running now, so nothing may follow it there. The new
            // one gets the answer's report and pauses without reading.
            sender->OnDataAvailable = [&](TWSocket* paused, quint16) {
                paused->PauseReceiving();
                loop.quit();
            };
        };
        ASSERT_TRUE(peer.Send("ask"));
        ASSERT_EQ(loop.exec(), 0) << "1: the safety timer ended the loop";
        // The loop goes on with the answer unread and reading paused. Resuming must then report it
        // although the peer sends nothing more.
        QTest::qWait(50);
        log.Attach(run);
        run.ResumeReceiving();
        ASSERT_TRUE(QTest::qWaitFor([&] { return log.Data == "answer"; }, WaitMs));
        peer.Close();
        ASSERT_TRUE(log.WaitFor(QStringLiteral("closed 0")));
        events = log.Events;
        data = log.Data;
    });
    EXPECT_EQ(data, QByteArray("answer"));
    EXPECT_EQ(events, (QStringList{QStringLiteral("data"), QStringLiteral("closed 0")}));
}

// A name is looked up for the thread that connects: the answer comes there, while the
// application's loop does not run.
TEST(WSocketOnADispatcherThread, ConnectsToANameLookedUpOnItsBehalf) {
    // This test has no fixture, so it sets the resolver itself and has to remove it at the end. It
    // captures nothing and answers at once.
    SetHostResolver([](const QByteArray&, std::vector<TEndpoint>& addresses) {
        addresses.emplace_back().SetIPv4(in_addr{htonl(INADDR_LOOPBACK)});
        return 0;
    });
    QStringList events;
    QByteArray received;
    OnDispatcherThread([&] {
        quint16 port = 0;
        TPeerSocket listener = TPeerSocket::Listen(port);
        TWSocket ctl;
        TRecorder log;
        log.Attach(ctl);
        ctl.SetAddr(QStringLiteral("remote.example"));
        ctl.SetPort(QString::number(port));
        ctl.Connect();
        // The name exists only in the resolver above, so this event shows that the lookup's answer
        // reached the connecting thread.
        ASSERT_TRUE(log.WaitFor(QStringLiteral("connected 0")));
        TPeerSocket server = listener.Accept();
        ctl.SendChunk("over");
        received = server.Read(4);
        events = log.Events;
    });
    // Called after the lambda is done with its lookup, so that later tests do not inherit this
    // resolver.
    SetHostResolver({});
    EXPECT_EQ(events, QStringList{QStringLiteral("connected 0")});
    EXPECT_EQ(received, QByteArray("over"));
}

}  // namespace

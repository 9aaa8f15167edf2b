/*
 * Drives TWSocket over real loopback connections and checks the order, error codes and bytes it
 * reports. Plain POSIX sockets play the far end, so resets, orderly ends and slow reading can be
 * staged exactly. TRecorder turns a socket's callbacks into a list of texts that the tests compare
 * in full, which also catches events that are repeated or missing. Sockets and tests share one
 * thread: callbacks arrive while QTest waits run the event loop, or directly inside calls such as
 * Close and PollReceive. The fixtures first build a listener and hand its accepted connection to
 * Run; the lookup fixture also swaps in a resolver that answers when the test permits.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <QPointer>
#include <QTest>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "Exceptions.h"
#include "HostLookup.h"
#include "WSocket.h"

namespace {

// Upper bound for a wait, not a delay: qWaitFor returns as soon as its condition holds, so the
// full ten seconds pass just when something fails.
constexpr int WaitMs = 10000;

// Takes the port in host byte order and stores it in network order. Port 0 lets the kernel choose
// one when the address is bound.
sockaddr_in Loopback(quint16 port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// A port nothing listens on right now.
quint16 FreePort() {
    // Binding to port 0 makes the kernel pick an unused port, and getsockname reads back which
    // one. The handle is closed before returning, so nothing reserves the number for the caller.
    const int handle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = Loopback(0);
    socklen_t size = sizeof address;
    ::bind(handle, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::getsockname(handle, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(handle);
    return ntohs(address.sin_port);
}

// Includes 0, which would cut a C string short, and the values from 128 up, which are negative
// where char is signed.
QByteArray AllByteValues() {
    QByteArray bytes;
    for (int value = 0; value < 256; ++value) {
        bytes.append(static_cast<char>(value));
    }
    return bytes;
}

// The i / 251 term breaks the period of 256 that i * 7 alone would have: byte 0 is 0, while byte
// 256 is (1792 + 1) & 0xff = 1. Lost or swapped blocks therefore show up in a comparison.
QByteArray Pattern(qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
    }
    return bytes;
}

// Blocks the thread without running the Qt event loop. Loopback traffic reaches the kernel
// meanwhile, but the sockets under test can't report it yet, unlike with QTest::qWait.
void SleepWithoutEvents() {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

// The far end of a connection: a plain client socket, driven from the test's own thread.
class TPeer {
  public:
    // The argument type picks the constructor: a quint16 is a port to connect to, an int is a
    // handle to take over. Connecting to a port held in a plain int would adopt that number as a
    // handle instead.
    explicit TPeer(quint16 port, int receiveBuffer = 0)
        : FHandle(::socket(AF_INET, SOCK_STREAM, 0)) {
        // Has to precede connect, because TCP settles the window scaling during the handshake.
        if (receiveBuffer > 0) {
            ::setsockopt(FHandle, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        }
        // The connect blocks, yet works on the thread that also runs the listener: the kernel
        // completes the handshake from the backlog before accept is called. The handle turns
        // non-blocking afterwards so that reads can't stall the event loop.
        const sockaddr_in address = Loopback(port);
        Connected =
            ::connect(FHandle, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
        ::fcntl(FHandle, F_SETFL, O_NONBLOCK);
    }
    // Takes ownership of an already accepted handle. Connected keeps its default of false here, as
    // it describes the other constructor's connect.
    explicit TPeer(int handle) : FHandle(handle) { ::fcntl(FHandle, F_SETFL, O_NONBLOCK); }
    ~TPeer() {
        // The reader may be blocked in recv. Shutting the socket down wakes it with an end of
        // stream, so the join returns; destroying a thread that is still joinable would terminate
        // the program.
        if (FReader.joinable()) {
            ::shutdown(FHandle, SHUT_RDWR);
            FReader.join();
        }
        // The handle is -1 after CloseOrderly or Reset.
        if (FHandle >= 0) {
            ::close(FHandle);
        }
    }
    // A copy would close the same handle a second time.
    TPeer(const TPeer&) = delete;
    TPeer& operator=(const TPeer&) = delete;

    void Send(const QByteArray& bytes) {
        // Expects the kernel to take the whole block in one call, so this suits small blocks.
        // MSG_NOSIGNAL turns a write to a broken connection into an error instead of a SIGPIPE
        // that would kill the test run.
        ASSERT_EQ(::send(FHandle, bytes.constData(), bytes.size(), MSG_NOSIGNAL), bytes.size());
    }
    // Reads what is waiting; false once the stream ended (EndError: 0 or the errno).
    bool ReadSome(qsizetype limit = 256 * 1024) {
        // Makes a single recv call. In non-blocking mode, true may also mean that nothing has
        // arrived yet, so callers look at Received to see progress.
        QByteArray buffer(limit, Qt::Uninitialized);
        const ssize_t count = ::recv(FHandle, buffer.data(), buffer.size(), 0);
        if (count > 0) {
            Received.append(buffer.constData(), count);
            return true;
        }
        // Nothing is waiting on a connection that is still open, which isn't an end.
        if (count < 0 && errno == EAGAIN) {
            return true;
        }
        Ended = true;
        // A count of 0 is the far end's orderly close. Otherwise errno holds the cause, such as
        // ECONNRESET after an abortive close.
        EndError = count == 0 ? 0 : errno;
        return false;
    }
    bool ReadUntilEnd() {
        // Retries from inside qWaitFor, which runs the event loop between tries, so a socket under
        // test on the same thread can go on sending. Returns false on timeout.
        return QTest::qWaitFor([this] { return !ReadSome(); }, WaitMs);
    }
    bool ReadAtLeast(qsizetype size) {
        // Also returns true when the stream ended early with fewer bytes, so callers still have to
        // compare Received.
        return QTest::qWaitFor([this, size] { return !ReadSome() || Received.size() >= size; },
                               WaitMs);
    }
    // Reads until the stream ends on a thread of its own, as fast as the bytes come.
    void StartReading() {
        ::fcntl(FHandle, F_SETFL, 0);
        // The handle was just set back to blocking, so this loop sleeps in recv rather than
        // spinning. From here on Received, Ended and EndError belong to the reader thread; the
        // test may look at them once WaitForReadingDone has returned true.
        FReader = std::thread([this] {
            while (ReadSome()) {
            }
            FReadDone = true;
        });
    }
    bool WaitForReadingDone() {
        // Polls a flag instead of joining at once, because the sender under test needs this
        // thread's event loop to empty its queue. On timeout the thread stays joinable and the
        // destructor ends it.
        if (!QTest::qWaitFor([this] { return FReadDone.load(); }, WaitMs)) {
            return false;
        }
        // The join makes what the reader wrote visible to this thread.
        FReader.join();
        return true;
    }
    void CloseOrderly() {
        ::close(FHandle);
        // Keeps the destructor from closing the number again, which the kernel may have given to
        // another socket by then.
        FHandle = -1;
    }
    void Reset() {
        // Lingering switched on with a time of 0 makes close drop the connection with a reset
        // instead of an orderly end.
        const linger abortive{1, 0};
        ::setsockopt(FHandle, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        CloseOrderly();
    }

    bool Connected = false;
    QByteArray Received;
    bool Ended = false;
    int EndError = 0;

  private:
    int FHandle;
    std::thread FReader;
    std::atomic<bool> FReadDone = false;
};

// A plain listening socket, for handles taken without the socket under test.
class TRawListener {
  public:
    // FHandle is declared before Port and so is opened first; FreePort works on a temporary socket
    // of its own.
    TRawListener() : FHandle(::socket(AF_INET, SOCK_STREAM, 0)), Port(FreePort()) {
        const sockaddr_in address = Loopback(Port);
        ::bind(FHandle, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        ::listen(FHandle, 5);
    }
    ~TRawListener() { ::close(FHandle); }
    TRawListener(const TRawListener&) = delete;
    TRawListener& operator=(const TRawListener&) = delete;
    // Blocks until a connection is waiting, so the connecting side must have started before this
    // is called. The caller owns the returned handle.
    int Accept() { return ::accept(FHandle, nullptr, nullptr); }

  private:
    int FHandle;

  public:
    const quint16 Port;
};

// Writes a socket's events as text; data events in a row count once.
struct TRecorder {
    QStringList Events;
    QByteArray Data;

    // Replaces the three handlers, so a test that wants its own sets it after this call. The
    // handlers keep a bare pointer to the recorder. Several tests destroy the recorder before the
    // socket, which works because destroying a socket raises no events.
    void Attach(TWSocket& socket) {
        socket.OnSessionConnected = [this](TWSocket*, quint16 error) {
            Events << QStringLiteral("connected %1").arg(error);
        };
        socket.OnDataAvailable = [this](TWSocket* sender, quint16) { Take(sender); };
        socket.OnSessionClosed = [this](TWSocket*, quint16 error) {
            Events << QStringLiteral("closed %1").arg(error);
        };
    }
    // TCP may deliver one send in several pieces. Repeats are folded so that "last words" arriving
    // in two chunks still gives a single "data", and the expected lists don't depend on timing. An
    // empty chunk leaves no entry.
    void Take(TWSocket* sender) {
        const QByteArray chunk = sender->ReceiveChunk();
        Data += chunk;
        if (!chunk.isEmpty() && (Events.isEmpty() || Events.back() != QLatin1String("data"))) {
            Events << QStringLiteral("data");
        }
    }
    bool WaitFor(const QString& event) {
        // Looks for the event at any position. Tests that care about order or repeats compare
        // Events as a whole afterwards.
        return QTest::qWaitFor([&] { return Events.contains(event); }, WaitMs);
    }
};

// Catches ESocketException alone; another exception type passes through and fails the test.
QString ErrorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const ESocketException& error) {
        return error.Message();
    }
    return QStringLiteral("(no error)");
}

// Sets the address and port without opening anything, so it serves connecting sockets as well as
// listening ones.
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
        // A later connection to the same port goes to Run too and replaces the one it holds. Tests
        // that connect a second socket to Port rely on this.
        Srv.OnSessionAvailable = [this](TWSocket* sender, quint16) { Run.Dup(sender->Accept()); };
        Srv.Listen();
        Log.Attach(Run);
        // The listener must be open by now or the connect is refused. Run takes the connection
        // over later, when the wait below runs the event loop.
        Peer = std::make_unique<TPeer>(Port, PeerReceiveBuffer());
        ASSERT_TRUE(Peer->Connected);
        ASSERT_TRUE(
            QTest::qWaitFor([this] { return Run.State() == TSocketState::wsConnected; }, WaitMs));
    }
    // Called from SetUp rather than from a constructor, so the override of a derived fixture takes
    // effect. 0 leaves the system's default buffer.
    virtual int PeerReceiveBuffer() const { return 0; }

    quint16 Port = 0;
    // Declared before the sockets and therefore destroyed after them, so the handlers' pointer to
    // it stays valid for as long as they exist.
    TRecorder Log;
    TWSocket Srv;
    TWSocket Run;
    std::unique_ptr<TPeer> Peer;
};

// A peer with a small receive window, so queues build up on our side.
class WSocketSlowPeer : public WSocketConnection {
  protected:
    int PeerReceiveBuffer() const override { return 16 * 1024; }
};

struct TResolveCase {
    const char* Operation;
    // Null stands for the overlong host name, which the test builds at run time.
    const char* Addr;
    const char* Port;
    const char* Error;
};

TEST(WSocketResolve, BadPortAndAddressTextsGiveTheirErrors) {
    const QString longHost = QString(257, QLatin1Char('h'));
    // The expected numbers are Winsock codes, while the texts beside them are the system's own.
    // 65536 is one above the highest port. The "%1 nope" port must come back unchanged, which
    // would fail if the message were filled in by arg calls that treat it as a placeholder.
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
        // These failures are thrown by the call itself, with no event loop running, and must leave
        // the socket closed.
        EXPECT_EQ(ErrorOf([&] { listen ? socket.Listen() : socket.Connect(); }),
                  QString::fromLatin1(c.Error));
        EXPECT_EQ(socket.State(), TSocketState::wsClosed);
    }
}

TEST(WSocketResolve, PortTextsThatListen) {
    const quint16 free = FreePort();
    struct TPortCase {
        QString Text;
        quint16 Expected;
    };
    // Blanks around a port are dropped, and digits at the start win over letters that follow:
    // "80abc" listens on 80. "http" goes through the service names.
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
        // 10013 is the Winsock code for access denied.
        if (c.Expected < 1024 && error.startsWith(QLatin1String("Error 10013"))) {
            continue;  // low ports need privileges
        }
        ASSERT_EQ(error, QStringLiteral("(no error)"));
        int sessions = 0;
        // Set after Listen, which is early enough because no event loop runs in between. Accept
        // hands over a handle, so the handler has to close it.
        srv.OnSessionAvailable = [&](TWSocket* sender, quint16) {
            ::close(sender->Accept());
            ++sessions;
        };
        TPeer peer(c.Expected);
        ASSERT_TRUE(peer.Connected);
        EXPECT_TRUE(QTest::qWaitFor([&] { return sessions == 1; }, WaitMs));
    }
}

// No gate is installed here, so "localhost" goes through the ordinary lookup.
TEST(WSocketResolve, HostNamesAreLookedUp) {
    TWSocket srv;
    const quint16 port = FreePort();
    SetUpListener(srv, port);
    srv.Listen();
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
        // Connect doesn't throw for a bad name. The failure arrives later as a connected event
        // followed by a closed event, both carrying 11001, the Winsock code for host not found.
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
    std::atomic<int> Code = 0;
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
        // The gate is captured as a shared pointer by value, so a lookup thread still waiting
        // after the fixture is gone keeps it alive.
        SetHostResolver([gate = Gate](const QByteArray&, in_addr& address) {
            while (!gate->Open) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            address.s_addr = htonl(INADDR_LOOPBACK);
            const int code = gate->Code;
            // Counted before the result is returned, so Finished reaching a number doesn't mean
            // the socket has received the answer yet.
            ++gate->Finished;
            return code;
        });
        Log.Attach(Ctl);
        RunLog.Attach(Run);
    }
    void TearDown() override {
        // Releases lookup threads still waiting, which would otherwise poll for as long as the
        // program runs. The next line takes the gated resolver out so that it doesn't affect later
        // tests.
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
        Gate->Open = true;
        // Waits for count lookups to leave the gate. The pause after it gives their results time
        // to travel through the event loop, where a wrongly handled late answer would show.
        ASSERT_TRUE(QTest::qWaitFor([&] { return Gate->Finished >= count; }, WaitMs));
        QTest::qWait(100);
    }

    std::shared_ptr<TLookupGate> Gate = std::make_shared<TLookupGate>();
    quint16 Port = 0;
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
    // With the gate shut, this wait shows that neither an event nor a connection comes before the
    // name is resolved.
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
    // Pairs the getaddrinfo result codes with the Winsock codes that the events must carry.
    const struct {
        int Code;
        quint16 Error;
    } cases[] = {{EAI_NONAME, 11001}, {EAI_AGAIN, 11002}, {EAI_FAIL, 11003}};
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
    // A numeric address needs no lookup: this connects while the gate is still shut. When the gate
    // then opens, the first attempt's answer must be dropped, leaving one accepted connection and
    // no further events.
    Connect(Ctl, QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("connected 0")));

    FinishLookups();
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("closed 0"), QStringLiteral("connected 0")}));
    EXPECT_EQ(Ctl.State(), TSocketState::wsConnected);
    EXPECT_EQ(Accepted, 1);
}

// Two lookups for the same name are pending when the gate opens. Just the second belongs to the
// current attempt, so one connection must be accepted rather than two.
TEST_F(WSocketLookup, ConnectingAgainDuringTheLookupConnectsOnce) {
    Connect(Ctl, QStringLiteral("peer.example"));
    Ctl.Close();
    Connect(Ctl, QStringLiteral("peer.example"));
    FinishLookups();
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("connected 0")));
    QTest::qWait(100);
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("closed 0"), QStringLiteral("connected 0")}));
    EXPECT_EQ(Accepted, 1);
}

TEST_F(WSocketLookup, ASocketDestroyedDuringTheLookupIsForgotten) {
    auto ctl = std::make_unique<TWSocket>();
    Connect(*ctl, QStringLiteral("peer.example"));
    // The lookup still runs when its socket goes away. Its answer must neither reach the freed
    // object nor open a connection.
    ctl.reset();
    FinishLookups();
    EXPECT_EQ(Accepted, 0);
}

TEST_F(WSocketLookup, TheConnectTimeoutCoversTheLookup) {
    // The gate stays shut beyond these 100 ms, so the timeout strikes during the lookup, before a
    // connection is tried. 10060 is the Winsock code for a timeout, and the late answer must not
    // revive the attempt.
    Ctl.SetConnectTimeout(100);
    Connect(Ctl, QStringLiteral("peer.example"));
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("closed 10060")));
    FinishLookups();
    EXPECT_EQ(Log.Events,
              (QStringList{QStringLiteral("connected 10060"), QStringLiteral("closed 10060")}));
    EXPECT_EQ(Accepted, 0);
}

TEST(WSocketProperties, OnlyChangeWhileClosed) {
    TWSocket srv;
    SetUpListener(srv, FreePort());
    // While closed, even clearing the address is accepted; a missing address is reported by Listen
    // or Connect.
    srv.SetAddr(QString());
    EXPECT_EQ(srv.Addr(), QString());
    srv.SetAddr(QStringLiteral("127.0.0.1"));
    srv.Listen();
    EXPECT_EQ(ErrorOf([&] { srv.SetAddr(QStringLiteral("0.0.0.0")); }),
              QStringLiteral("Cannot change Addr if not closed"));
    EXPECT_EQ(ErrorOf([&] { srv.SetPort(QStringLiteral("1")); }),
              QStringLiteral("Cannot change Port if not closed"));
    EXPECT_EQ(ErrorOf([&] { srv.Connect(); }), QStringLiteral("Connect: Socket already in use"));
    // A listening socket has no far end to send to, so this gives 10057, not connected.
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
    // Address reuse must not go so far that two listeners share a port: the second gets 10048,
    // address in use.
    EXPECT_EQ(ErrorOf([&] { second.Listen(); }),
              QStringLiteral("Error 10048 in function Bind\r\nAddress already in use"));
    EXPECT_EQ(second.State(), TSocketState::wsClosed);
}

TEST(WSocketListen, ReopensWhileAnAcceptedConnectionStaysOpen) {
    const quint16 port = FreePort();
    TWSocket srv;
    TWSocket run;
    SetUpListener(srv, port);
    srv.OnSessionAvailable = [&](TWSocket* sender, quint16) { run.Dup(sender->Accept()); };
    srv.Listen();
    TPeer peer(port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return run.State() == TSocketState::wsConnected; }, WaitMs));
    srv.Close();
    // The accepted connection still occupies the local port, and a plain bind would fail on it.
    // Listening again needs address reuse, which on Linux still refuses a port with a live
    // listener.
    EXPECT_EQ(ErrorOf([&] { srv.Listen(); }), QStringLiteral("(no error)"));
    EXPECT_EQ(srv.State(), TSocketState::wsListening);
}

TEST_F(WSocketConnection, AcceptedConnectionCarriesEveryByteValueBothWays) {
    const QByteArray bytes = AllByteValues();
    Peer->Send(bytes);
    ASSERT_TRUE(
        QTest::qWaitFor([this, &bytes] { return Log.Data.size() >= bytes.size(); }, WaitMs));
    EXPECT_EQ(Log.Data, bytes);
    Run.SendChunk(bytes);
    ASSERT_TRUE(Peer->ReadAtLeast(bytes.size()));
    EXPECT_EQ(Peer->Received, bytes);
    // Log was attached before Dup ran, so a connected event would have been recorded here. Taking
    // over an accepted handle doesn't raise one.
    EXPECT_EQ(Log.Events, QStringList{QStringLiteral("data")});  // no OnSessionConnected
}

TEST_F(WSocketConnection, ConnectReportsAndCarriesBytesBothWays) {
    TWSocket ctl;
    TRecorder ctlLog;
    ctlLog.Attach(ctl);
    SetUpListener(ctl, Port);
    ctl.Connect();
    EXPECT_EQ(ctl.State(), TSocketState::wsConnecting);
    // Sending isn't queued while the connection is being made; it throws.
    EXPECT_THROW(ctl.SendChunk("early"), ESocketException);
    ASSERT_TRUE(ctlLog.WaitFor(QStringLiteral("connected 0")));
    // Run now holds ctl's connection; the first peer was dropped without an event.
    ASSERT_TRUE(QTest::qWaitFor([this] { return Peer->ReadSome() == false; }, WaitMs));
    EXPECT_EQ(Peer->EndError, ECONNRESET);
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
    // The port was released again by FreePort, so the connect is refused: 10061 in Winsock terms.
    SetUpListener(ctl, FreePort());
    ctl.Connect();
    ASSERT_TRUE(log.WaitFor(QStringLiteral("closed 10061")));
    EXPECT_EQ(log.Events,
              (QStringList{QStringLiteral("connected 10061"), QStringLiteral("closed 10061")}));
    EXPECT_EQ(ctl.State(), TSocketState::wsClosed);
}

TEST_F(WSocketConnection, PeerCloseReportsDataFirstAndCloseOnce) {
    Peer->Send("last words");
    Peer->CloseOrderly();
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("closed 0")));
    // Gives a second closed event time to appear, so that the comparison would catch it.
    QTest::qWait(50);
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("data"), QStringLiteral("closed 0")}));
    EXPECT_EQ(Log.Data, QByteArray("last words"));
    EXPECT_EQ(Run.State(), TSocketState::wsClosed);
}

TEST_F(WSocketConnection, PeerResetReports10054) {
    Peer->Reset();
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("closed 10054")));
    EXPECT_EQ(Log.Events, QStringList{QStringLiteral("closed 10054")});
    EXPECT_EQ(Run.State(), TSocketState::wsClosed);
}

TEST_F(WSocketConnection, PollReceiveReportsDataAndCloseAtOnce) {
    Peer->Send("bye");
    Peer->CloseOrderly();
    // Lets the bytes and the end of stream reach the kernel without being reported. The events
    // checked below can then have come from PollReceive alone, as no event loop runs before the
    // checks.
    SleepWithoutEvents();
    Run.PollReceive();
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("data"), QStringLiteral("closed 0")}));
    EXPECT_EQ(Log.Data, QByteArray("bye"));
}

TEST_F(WSocketConnection, PollReceiveWithNothingWaitingKeepsReportsComing) {
    // An empty poll must neither count as a close nor switch off the normal reports.
    Run.PollReceive();
    EXPECT_TRUE(Log.Events.isEmpty());
    Peer->Send("later");
    ASSERT_TRUE(QTest::qWaitFor([this] { return Log.Data == "later"; }, WaitMs));
}

TEST_F(WSocketConnection, CloseResetsThePeerAndReportsOnce) {
    // Close reports from inside the call, with no event loop needed. The far end gets a reset,
    // unlike with Shutdown on an empty queue, and the repeated calls below must add no event.
    Run.Close();
    EXPECT_EQ(Log.Events, QStringList{QStringLiteral("closed 0")});
    Run.Close();
    Run.CloseLater();
    Run.Shutdown();
    ASSERT_TRUE(Peer->ReadUntilEnd());
    EXPECT_EQ(Peer->EndError, ECONNRESET);
    EXPECT_EQ(Log.Events, QStringList{QStringLiteral("closed 0")});
}

TEST_F(WSocketConnection, CloseOfTheListenerReportsOnce) {
    TRecorder srvLog;
    Srv.OnSessionClosed = [&](TWSocket*, quint16 error) {
        srvLog.Events << QStringLiteral("closed %1").arg(error);
    };
    Srv.Close();
    Srv.Close();
    EXPECT_EQ(srvLog.Events, QStringList{QStringLiteral("closed 0")});
    // The quint16 argument selects the connecting constructor. A refused connect shows that the
    // port is closed, while Run keeps its connection because it has a handle of its own.
    EXPECT_FALSE(TPeer(Port).Connected);
    EXPECT_EQ(Run.State(), TSocketState::wsConnected);
}

TEST_F(WSocketSlowPeer, ShutdownDeliversTheWholeQueueThenEndOfStream) {
    // 16 MiB against a 16 KiB receive buffer can't all leave at once, so a queue remains when
    // Shutdown is called. Splitting it into two sends also checks that their order is kept.
    const QByteArray bytes = Pattern(16 * 1024 * 1024);
    Run.SendChunk(bytes.left(1000));
    Run.SendChunk(bytes.mid(1000));
    ASSERT_GT(Run.BufferedBytes(), 0);
    Run.Shutdown();
    // Shutdown only takes effect once the queue is out. Until then the socket stays connected and
    // still reports what the peer sends.
    EXPECT_EQ(Run.State(), TSocketState::wsConnected);
    Peer->Send("still talking");
    QTest::qWait(20);
    Peer->StartReading();
    ASSERT_TRUE(Peer->WaitForReadingDone());
    EXPECT_EQ(Peer->EndError, 0);
    // Compares with EXPECT_TRUE so that a mismatch doesn't print megabytes of data.
    EXPECT_TRUE(Peer->Received == bytes);
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("closed 0")));
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("data"), QStringLiteral("closed 0")}));
    EXPECT_EQ(Log.Data, QByteArray("still talking"));
}

TEST_F(WSocketConnection, ShutdownWithAnEmptyQueueClosesAtOnce) {
    // With nothing queued the close happens inside the call, and the peer sees an orderly end, 0,
    // rather than a reset.
    Run.Shutdown();
    EXPECT_EQ(Log.Events, QStringList{QStringLiteral("closed 0")});
    EXPECT_EQ(Run.State(), TSocketState::wsClosed);
    ASSERT_TRUE(Peer->ReadUntilEnd());
    EXPECT_EQ(Peer->EndError, 0);
}

TEST(WSocketConnect, ShutdownWhileConnectingWaitsForTheConnectedHandler) {
    TRawListener listener;
    TWSocket ctl;
    TRecorder log;
    log.Attach(ctl);
    // Replaces the recorder's handler but keeps the event text. Bytes sent from here must still go
    // out, although Shutdown was called earlier.
    ctl.OnSessionConnected = [&](TWSocket* sender, quint16 error) {
        log.Events << QStringLiteral("connected %1").arg(error);
        sender->SendChunk("hello");
    };
    SetUpListener(ctl, listener.Port);
    ctl.Connect();
    ctl.Shutdown();
    // Accept blocks this thread, so the connection has to complete in the kernel while no events
    // run. ctl learns of it later, during ReadUntilEnd.
    TPeer peer(listener.Accept());
    ASSERT_TRUE(peer.ReadUntilEnd());
    EXPECT_EQ(peer.Received, QByteArray("hello"));
    EXPECT_EQ(peer.EndError, 0);
    EXPECT_EQ(log.Events, (QStringList{QStringLiteral("connected 0"), QStringLiteral("closed 0")}));
}

TEST_F(WSocketConnection, CloseLaterClosesAfterEventsAlreadyWaiting) {
    Peer->Send("tail");
    SleepWithoutEvents();
    // Queues the close behind what is already waiting: nothing is reported inside the call, and
    // "tail" is delivered before the close.
    Run.CloseLater();
    EXPECT_TRUE(Log.Events.isEmpty());
    EXPECT_EQ(Run.State(), TSocketState::wsConnected);
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("closed 0")));
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("data"), QStringLiteral("closed 0")}));
    EXPECT_EQ(Log.Data, QByteArray("tail"));
    EXPECT_EQ(Run.State(), TSocketState::wsClosed);
}

TEST_F(WSocketConnection, CloseLaterLeavesANewerConnectionAlone) {
    TRawListener listener;
    TPeer second(listener.Port);
    Run.CloseLater();
    // Replaces the connection before the postponed close has run. That close belongs to the old
    // connection and must not hit the new one, while the old peer is reset without an event.
    Run.Dup(listener.Accept());
    QTest::qWait(50);
    EXPECT_TRUE(Log.Events.isEmpty());
    EXPECT_EQ(Run.State(), TSocketState::wsConnected);
    second.Send("alive");
    ASSERT_TRUE(QTest::qWaitFor([this] { return Log.Data == "alive"; }, WaitMs));
    ASSERT_TRUE(Peer->ReadUntilEnd());
    EXPECT_EQ(Peer->EndError, ECONNRESET);
}

TEST_F(WSocketConnection, PausedSocketReportsNothingUntilResumed) {
    Run.PauseReceiving();
    EXPECT_TRUE(Run.ReceivingPaused());
    Peer->Send("abc");
    // The close is held back along with the data. Reporting it while paused would leave "abc"
    // undelivered.
    Peer->CloseOrderly();
    QTest::qWait(100);
    EXPECT_TRUE(Log.Events.isEmpty());
    EXPECT_EQ(Run.State(), TSocketState::wsConnected);
    Run.ResumeReceiving();
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("closed 0")));
    EXPECT_EQ(Log.Events, (QStringList{QStringLiteral("data"), QStringLiteral("closed 0")}));
}

TEST_F(WSocketConnection, PauseInsideTheHandlerBeforeReadingThenResume) {
    // Leaves the bytes unread in the kernel. No further bytes follow, so resuming must report
    // these again by itself.
    Run.OnDataAvailable = [](TWSocket* sender, quint16) { sender->PauseReceiving(); };
    Peer->Send("held");
    ASSERT_TRUE(QTest::qWaitFor([this] { return Run.ReceivingPaused(); }, WaitMs));
    Log.Attach(Run);
    Run.ResumeReceiving();
    ASSERT_TRUE(QTest::qWaitFor([this] { return Log.Data == "held"; }, WaitMs));
}

TEST_F(WSocketSlowPeer, DataSentFiresWhenTheQueueFallsToTheMark) {
    const qint64 mark = 64 * 1024;
    Run.SetLowWaterMark(mark);
    int sent = 0;
    Run.OnDataSent = [&](TWSocket* sender, quint16) {
        ++sent;
        // The event comes when the queue has fallen to the mark or below it, not at a send. It is
        // expected once for the whole run, since the queue passes 65536 downwards a single time.
        EXPECT_LE(sender->BufferedBytes(), mark);
    };
    const QByteArray bytes = Pattern(16 * 1024 * 1024);
    // Fills the queue with 64 sends of 256 KiB. The peer isn't reading yet, so the queue stays
    // above the mark and no event may fire.
    for (qsizetype at = 0; at < bytes.size(); at += 256 * 1024) {
        Run.SendChunk(bytes.mid(at, 256 * 1024));
    }
    EXPECT_GT(Run.BufferedBytes(), mark);
    QTest::qWait(50);
    EXPECT_EQ(sent, 0);
    Peer->StartReading();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Run.BufferedBytes() == 0; }, WaitMs));
    // The reader thread runs until the stream ends, so the connection must be shut down before
    // waiting for it.
    Run.Shutdown();
    ASSERT_TRUE(Peer->WaitForReadingDone());
    EXPECT_TRUE(Peer->Received == bytes);
    EXPECT_EQ(Run.BufferedBytes(), 0);
    EXPECT_EQ(sent, 1);
}

TEST_F(WSocketConnection, SendOnABrokenConnectionReportsFromTheEventLoop) {
    // With receiving paused, the reset isn't noticed by reading, so the send is what runs into it.
    Run.PauseReceiving();
    Peer->Reset();
    SleepWithoutEvents();
    Run.SendChunk("lost");
    // The socket is closed as soon as the send fails, but its closed event waits for the event
    // loop, so the handler doesn't run inside SendChunk.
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
        // Thrown after the bytes were taken. The exception must not reach the event loop or end
        // the connection, so "b" and "c" still arrive.
        throw ESocketException(QStringLiteral("handler failed"));
    };
    Run.OnSessionClosed = [&](TWSocket*, quint16 error) {
        Log.Events << QStringLiteral("closed %1").arg(error);
        // Even when this handler fails, the socket must end up closed and report the close once.
        throw ESocketException(QStringLiteral("closed handler failed"));
    };
    Peer->Send("a");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Log.Data == "a"; }, WaitMs));
    EXPECT_EQ(Run.State(), TSocketState::wsConnected);
    Peer->Send("b");
    ASSERT_TRUE(QTest::qWaitFor([&] { return Log.Data == "ab"; }, WaitMs));
    Peer->Send("c");
    Peer->CloseOrderly();
    ASSERT_TRUE(Log.WaitFor(QStringLiteral("closed 0")));
    EXPECT_EQ(Log.Data, QByteArray("abc"));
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
        run.Dup(sender->Accept());
        events << QStringLiteral("available");
        // Fails for the first connection alone: the list then holds one entry, while at the second
        // connection it holds three. The error closes the listener, whose closed handler opens it
        // again from inside the event.
        if (events.size() == 1) {
            throw ESocketException(QStringLiteral("connect failed"));
        }
    };
    srv.OnSessionClosed = [&](TWSocket* sender, quint16 error) {
        events << QStringLiteral("closed %1").arg(error);
        sender->Listen();
    };
    srv.Listen();
    TPeer first(port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() == 2; }, WaitMs));
    EXPECT_EQ(srv.State(), TSocketState::wsListening);
    TPeer second(port);
    ASSERT_TRUE(QTest::qWaitFor([&] { return events.size() == 3; }, WaitMs));
    EXPECT_EQ(events, (QStringList{QStringLiteral("available"), QStringLiteral("closed 0"),
                                   QStringLiteral("available")}));
}

TEST_F(WSocketConnection, SessionConnectedErrorAbortsTheConnection) {
    TWSocket ctl;
    TRecorder ctlLog;
    ctlLog.Attach(ctl);
    ctl.OnSessionConnected = [&](TWSocket*, quint16 error) {
        ctlLog.Events << QStringLiteral("connected %1").arg(error);
        // An error in this handler, unlike one in the data handler, ends the connection. ctl
        // reports closed 0, while Run, holding the other end, sees a reset as 10054.
        throw ESocketException(QStringLiteral("send failed"));
    };
    SetUpListener(ctl, Port);
    ctl.Connect();
    ASSERT_TRUE(ctlLog.WaitFor(QStringLiteral("closed 0")));
    EXPECT_EQ(ctlLog.Events,
              (QStringList{QStringLiteral("connected 0"), QStringLiteral("closed 0")}));
    EXPECT_EQ(ctl.State(), TSocketState::wsClosed);
    EXPECT_TRUE(Log.WaitFor(QStringLiteral("closed 10054")));
}

TEST(WSocketLifetime, DestroyingClosesWithoutEvents) {
    TRawListener listener;
    TPeer peer(listener.Port);
    TRecorder log;
    auto run = std::make_unique<TWSocket>();
    log.Attach(*run);
    run->Dup(listener.Accept());
    run->SendChunk("queued");
    // Destroying the socket resets the peer and raises no event, even though a handler for the
    // close is attached.
    run.reset();
    ASSERT_TRUE(peer.ReadUntilEnd());
    EXPECT_EQ(peer.EndError, ECONNRESET);
    QTest::qWait(20);
    EXPECT_TRUE(log.Events.isEmpty());
}

TEST(WSocketLifetime, HandlersMayDestroyTheirSocket) {
    TRawListener listener;
    TPeer peer(listener.Port);
    // QPointer turns null when the object is destroyed, which lets the test see a deletion made
    // inside a handler.
    QPointer<TWSocket> run = new TWSocket;
    run->Dup(listener.Accept());
    run->OnDataAvailable = [](TWSocket* sender, quint16) {
        sender->ReceiveChunk();
        // After a handler returns, the socket's code must not touch its own members, because the
        // object may be gone. The second half checks the same for the closed handler.
        delete sender;
    };
    peer.Send("x");
    EXPECT_TRUE(QTest::qWaitFor([&] { return run.isNull(); }, WaitMs));

    QPointer<TWSocket> closing = new TWSocket;
    TPeer other(listener.Port);
    closing->Dup(listener.Accept());
    closing->OnSessionClosed = [](TWSocket* sender, quint16) { delete sender; };
    other.CloseOrderly();
    EXPECT_TRUE(QTest::qWaitFor([&] { return closing.isNull(); }, WaitMs));
}

TEST(WSocketLifetime, SocketWithoutDataHandlerDiscardsAndSeesTheClose) {
    TRawListener listener;
    TPeer peer(listener.Port);
    TWSocket conout;
    bool closed = false;
    conout.OnSessionClosed = [&](TWSocket*, quint16) { closed = true; };
    // No data handler is set, so the socket has to read the bytes off by itself. They lie ahead of
    // the end of stream, and the close would stay hidden behind them.
    conout.Dup(listener.Accept());
    peer.Send("ignored");
    peer.CloseOrderly();
    EXPECT_TRUE(QTest::qWaitFor([&] { return closed; }, WaitMs));
}

}  // namespace

namespace {

TEST(WSocketDup, AHandleThatCannotBeTakenOverIsClosed) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);  // not a socket: the linger option can't be set
    TWSocket socket;
    // Dup owns the handle from the call on, even when it throws, so the caller must not close it
    // again.
    EXPECT_THROW(socket.Dup(ends[0]), ESocketException);
    // Asking for the flags of a closed descriptor fails with EBADF, which proves that Dup closed
    // it. errno is checked before another system call can change it.
    EXPECT_EQ(::fcntl(ends[0], F_GETFD), -1);
    EXPECT_EQ(errno, EBADF);
    EXPECT_EQ(socket.State(), TSocketState::wsClosed);
    ::close(ends[1]);
}

}  // namespace

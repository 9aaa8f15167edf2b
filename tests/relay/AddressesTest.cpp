// The relay on IPv4 and IPv6 loopback addresses: where it listens (LocalIp and the default),
// remote addresses given as literals or as names with several addresses, and late lookups.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Exceptions.h"
#include "HostLookup.h"
#include "RelayFixture.h"
#include "SocketEndpoint.h"

// Tests that drive relays in the test process with real sockets on loopback. A test uses the
// fixture's relay or builds another with StartRelay, then ExpectForwarded sends a word each way
// through it and waits for it to be free again. Name lookups are answered by resolvers the tests
// install with SetHostResolver, which TearDown takes out again. Where a relay listens is read from
// the kernel's tables, so the result does not rest on the relay's own account.
void PrintTo(const QString& text, std::ostream* os) {
    *os << '"' << text.toStdString() << '"';
}

namespace {

// How long the first lookup sleeps in the last test. It has to outlast one client being dropped
// and the next session starting, or the answer would not be late.
constexpr int LookupMs = 1500;

// The addresses listening on a port, from the kernel's socket tables ("0.0.0.0", "::1", ...).
QStringList ListeningAddresses(quint16 port) {
    QStringList found;
    // IPv6 sockets are listed only in the second table, so a listener on "::" is found there even
    // when it takes IPv4 clients too.
    for (const auto& [path, family] :
         {std::pair{"/proc/net/tcp", AF_INET}, std::pair{"/proc/net/tcp6", AF_INET6}}) {
        QFile table(QString::fromLatin1(path));
        if (!table.open(QIODevice::ReadOnly)) {
            continue;  // a kernel without IPv6 has no tcp6 table
        }
        for (const QByteArray& line : table.readAll().split('\n')) {
            // "sl local_address rem_address st ...", addresses as hex words and hex port
            const QList<QByteArray> fields = line.simplified().split(' ');
            // State 0A is a listening socket. The test also drops the heading line, whose fourth
            // field is "st", and the empty piece after the last newline.
            if (fields.size() < 4 || fields[3] != "0A") {
                continue;
            }
            // An entry such as "0100007F:1F90" splits into the address and port 8080. IPv6
            // addresses are 32 hex digits without colons here, so they split in two as well.
            const QList<QByteArray> local = fields[1].split(':');
            if (local.size() != 2 || local[1].toUShort(nullptr, 16) != port) {
                continue;
            }
            // Each 32-bit word of the address is written in host byte order.
            unsigned char bytes[16] = {};
            // IPv4 gives one word of 8 digits, IPv6 four; the bound of 4 keeps the copy inside
            // bytes. On a little-endian machine "0100007F" becomes the value 0x0100007F, whose
            // bytes in memory are 7F 00 00 01, the network order inet_ntop wants for 127.0.0.1.
            for (qsizetype word = 0; word < local[0].size() / 8 && word < 4; ++word) {
                const quint32 value = local[0].mid(word * 8, 8).toUInt(nullptr, 16);
                std::memcpy(bytes + word * 4, &value, sizeof value);
            }
            char text[INET6_ADDRSTRLEN] = {};
            ::inet_ntop(family, bytes, text, sizeof text);
            found << QString::fromLatin1(text);
        }
    }
    found.sort();
    return found;
}

// The addresses the system's lookup gives for a name, each once, sorted.
QStringList SystemAddresses(const char* name) {
    addrinfo hints{};
    // The zeroed family asks for IPv4 and IPv6 alike. Naming one socket type avoids an entry per
    // type for the same address.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    QStringList found;
    // A failed lookup gives an empty list, which the caller has to tell from a real answer; there
    // is no list to free then.
    if (::getaddrinfo(name, nullptr, &hints, &list) != 0) {
        return found;
    }
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        char text[NI_MAXHOST] = {};
        ::getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                      NI_NUMERICHOST);
        if (!found.contains(QString::fromLatin1(text))) {
            found << QString::fromLatin1(text);
        }
    }
    ::freeaddrinfo(list);
    // Sorted the same way as ListeningAddresses, so that the two results can be compared directly.
    found.sort();
    return found;
}

// A listener whose accept queue is held full, so that a new connection gets no answer.
struct THeldListener {
    // Has to stay open as long as the address is to keep silent; a closed listener would make the
    // port refuse instead.
    TPeerSocket Listener;
    std::vector<TPeerSocket> Queued;  // connected or still waiting, never accepted
    bool Full = false;                // the last one got no answer
};

// Connects to the address until one attempt stays unanswered. Callers must check Full: it is false
// when listening failed or when 64 connections were all answered.
THeldListener HoldQueueFull(const char* address, quint16 port) {
    THeldListener held;
    // The smallest backlog fills soonest. Linux still queues a connection with a backlog of 0, so
    // the loop below finds the limit by trying.
    held.Listener = TPeerSocket::ListenOn(address, port, 0);
    const TPeerAddress to(address, port);
    while (held.Listener.IsOpen() && !held.Full && held.Queued.size() < 64) {
        // Non-blocking, so that connect returns at once and poll below decides how long to wait
        // for an answer.
        TPeerSocket queued(::socket(to.Family(), SOCK_STREAM | SOCK_NONBLOCK, 0));
        ::connect(queued.Fd(), to.Get(), to.Length);
        pollfd answer{queued.Fd(), POLLOUT, 0};
        // Zero from poll means 500 ms passed with nothing. A refusal wakes poll too, so it does
        // not count as a full queue.
        held.Full = ::poll(&answer, 1, 500) == 0;
        held.Queued.push_back(std::move(queued));
    }
    return held;
}

// The fixture's relay listens by default and forwards to `remote` on 127.0.0.1; the tests
// start relays of their own beside it.
class Addresses : public Relay {
  protected:
    // The resolver is set through a free function and is not tied to the fixture object, so one
    // left in place could answer lookups of a later test.
    void TearDown() override { SetHostResolver({}); }

    // The fields are filled in before StartListening, which reads where to listen. If it throws,
    // the unique_ptr destroys the relay and the exception reaches the test; otherwise the caller
    // owns the relay and keeps it for as long as it should serve.
    static std::unique_ptr<TcsModul> StartRelay(const QString& localIp, quint16 port,
                                                const QString& remoteIp, quint16 remotePort) {
        auto relay = std::make_unique<TcsModul>();
        relay->FLocalIp = localIp;
        relay->FLocalPort = QString::number(port);
        relay->FRemoteIp = remoteIp;
        relay->FRemotePort = QString::number(remotePort);
        relay->StartListening();
        return relay;
    }

    // Every lookup answers these addresses in this order; the names asked for are kept.
    void ResolveTo(const QStringList& addresses) {
        SetHostResolver(
            [addresses, names = names](const QByteArray& name, std::vector<TEndpoint>& found) {
                names->Add(name);
                for (const QString& text : addresses) {
                    TEndpoint endpoint;
                    // EXPECT and not ASSERT: the lambda returns a value, and ASSERT works only in
                    // functions returning void.
                    EXPECT_TRUE(ParseAddressLiteral(text, endpoint)) << text.toStdString();
                    found.push_back(endpoint);
                }
                return 0;
            });
    }

    // A client at address:port and the listener exchange a word each way through the relay,
    // and both end.
    static void ExpectForwarded(const char* address, quint16 port, TPeerSocket& listener,
                                TcsModul& relay) {
        SCOPED_TRACE(std::string("client at ") + address);
        TPeerSocket client = TPeerSocket::ConnectTo(address, port);
        // A failed ASSERT leaves only this helper; the calling test goes on with its next
        // statement.
        ASSERT_TRUE(client.IsOpen());
        // Sent before the remote side is accepted, so the relay also has to deliver what arrives
        // while it is still connecting.
        ASSERT_TRUE(client.Send("ping"));
        TPeerSocket server = listener.Accept();
        ASSERT_TRUE(server.IsOpen());
        EXPECT_EQ(server.Read(4), "ping");
        ASSERT_TRUE(server.Send("pong"));
        EXPECT_EQ(client.Read(4), "pong");
        client.Close();
        server.Close();
        // A relay serves one session at a time. Without this wait the next client in a caller's
        // loop could get the busy text.
        EXPECT_TRUE(Pump([&] { return !relay.FBusy; }));
    }

    // The names lookups were asked for, from the lookup threads.
    struct TNames {
        void Add(const QByteArray& name) {
            const std::lock_guard lock(Mutex);
            List << name;
        }
        // Returns a copy made under the lock, so the test can compare it while a lookup thread
        // adds more.
        QList<QByteArray> Get() {
            const std::lock_guard lock(Mutex);
            return List;
        }
        std::mutex Mutex;
        QList<QByteArray> List;
    };
    // Shared with the resolver, which holds its own reference: a lookup thread still running after
    // the test object is gone writes to a live list.
    std::shared_ptr<TNames> names = std::make_shared<TNames>();
};

TEST_F(Addresses, AClientOverIPv6LoopbackIsForwardedBothWays) {
    ExpectForwarded("::1", localPort, remote, *modul);
    EXPECT_EQ(ClientSaid(), "ping\r\n");
    EXPECT_EQ(RemoteSaid(), "pong\r\n");
    // One client makes one session, even though the relay listens on two addresses.
    EXPECT_EQ(SessionsBegun(), 1u);
}

// A newcomer on either family meets the session of the other alike.
TEST_F(Addresses, ANewcomerOnEitherFamilyGetsTheBusyTextDuringASession) {
    const std::pair<const char*, const char*> cases[] = {
        {"::1", "::1"}, {"127.0.0.1", "::1"}, {"::1", "127.0.0.1"}};
    for (const auto& [first, newcomer] : cases) {
        SCOPED_TRACE(std::string(first) + " then " + newcomer);
        TPeerSocket client = TPeerSocket::ConnectTo(first, localPort);
        ASSERT_TRUE(client.Send("first"));
        TPeerSocket server = remote.Accept();
        ASSERT_TRUE(server.IsOpen());
        // Once the remote has read the word, the session is fully up, so the newcomer below surely
        // comes second.
        ASSERT_EQ(server.Read(5), "first");

        TPeerSocket refused = TPeerSocket::ConnectTo(newcomer, localPort);
        // Starts as true, so the check below passes only if ReadToEnd itself reports an orderly
        // end.
        bool reset = true;
        EXPECT_EQ(refused.ReadToEnd(&reset), "Port " + modul->FLocalPort.toLatin1() + " busy!!");
        EXPECT_FALSE(reset);

        // Turning the newcomer away must not disturb the session already running.
        ASSERT_TRUE(server.Send("still"));
        EXPECT_EQ(client.Read(5), "still");
        client.Close();
        server.Close();
        // All cases share the fixture's relay, so it has to be free before the next first client.
        ASSERT_TRUE(Pump([&] { return !modul->FBusy; }));
    }
}

TEST_F(Addresses, ARemoteOnIPv6LoopbackIsReachedByLiteralsAndByANameWhoseFirstAddressRefuses) {
    // Port 0 lets the system choose; ListenOn writes the chosen port back for the refuser and the
    // relays to use.
    quint16 port6 = 0;
    TPeerSocket remote6 = TPeerSocket::ListenOn("::1", port6);
    ASSERT_TRUE(remote6.IsOpen());
    // Bound without listening: 127.0.0.1 refuses at that port while this lasts.
    TPeerSocket refuser(::socket(AF_INET, SOCK_STREAM, 0));
    const TPeerAddress refusing("127.0.0.1", port6);
    ASSERT_EQ(::bind(refuser.Fd(), refusing.Get(), refusing.Length), 0);
    // The refusing address comes first, so the name works only if the relay goes on to the second.
    ResolveTo({"127.0.0.1", "::1"});

    for (const char* remoteIp : {"::1", "[::1]", "remote.example"}) {
        SCOPED_TRACE(remoteIp);
        const quint16 port = FreePort();
        const std::unique_ptr<TcsModul> relay = StartRelay("", port, remoteIp, port6);
        ExpectForwarded("127.0.0.1", port, remote6, *relay);
    }
    // Three rounds leave exactly one entry: both spellings of the literal skip the lookup, and the
    // name is asked for once.
    EXPECT_EQ(names->Get(), QList<QByteArray>({"remote.example"})) << "literals are not looked up";
}

// The next address is tried beside one still waiting long before the connect bound is over.
TEST_F(Addresses, ANameWhoseFirstAddressNeverAnswersIsReachedThroughTheNext) {
    quint16 port6 = remotePort;
    TPeerSocket remote6 = TPeerSocket::ListenOn("::1", port6);
    ASSERT_TRUE(remote6.IsOpen()) << "::1 at the remote's port";
    THeldListener held = HoldQueueFull("127.0.0.2", remotePort);
    ASSERT_TRUE(held.Full) << "127.0.0.2 still answers after " << held.Queued.size();

    const std::pair<const char*, TPeerSocket*> cases[] = {{"127.0.0.1", &remote},
                                                          {"::1", &remote6}};
    for (const auto& [working, listener] : cases) {
        SCOPED_TRACE(working);
        ResolveTo({"127.0.0.2", working});
        const quint16 port = FreePort();
        const std::unique_ptr<TcsModul> relay = StartRelay("", port, "remote.example", remotePort);
        // With a bound of at least 20 s, arriving in under 5 s cannot come from the first attempt
        // timing out.
        ASSERT_GE(relay->Limits.ConnectMs, 20 * 1000);
        QElapsedTimer connecting;
        connecting.start();
        TPeerSocket client = TPeerSocket::Connect(port);
        ASSERT_TRUE(client.Send("early"));
        // Waits for the full connect bound, so a relay that tries the addresses one after another
        // tends to fail on the elapsed time below, with its message.
        TPeerSocket server = listener->Accept(relay->Limits.ConnectMs);
        ASSERT_TRUE(server.IsOpen());
        EXPECT_LT(connecting.elapsed(), 5000) << "about 250 ms wait for the next attempt";
        EXPECT_EQ(server.Read(5), "early");
        ASSERT_TRUE(server.Send("late"));
        EXPECT_EQ(client.Read(4), "late");
    }
}

TEST_F(Addresses, ListensWhereLocalIpSaysAndByDefaultOnAllOfIPv4AndOnIPv6Loopback) {
    struct Case {
        const char* localIp;
        QStringList listening;  // as the kernel lists them; none given: not looked at
        std::vector<const char*> takes;
        std::vector<const char*> refuses;
    };
    const Case cases[] = {
        {"", {"0.0.0.0", "::1"}, {"127.0.0.1", "127.0.0.2", "::1"}, {}},
        {"127.0.0.1", {"127.0.0.1"}, {"127.0.0.1"}, {"127.0.0.2", "::1"}},
        {"::1", {"::1"}, {"::1"}, {"127.0.0.1", "127.0.0.2"}},
        {"::", {}, {"127.0.0.1", "127.0.0.2", "::1"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string("LocalIp=") + c.localIp);
        const quint16 port = FreePort();
        const std::unique_ptr<TcsModul> relay =
            StartRelay(QString::fromLatin1(c.localIp), port, "127.0.0.1", remotePort);
        if (!c.listening.isEmpty()) {
            EXPECT_EQ(ListeningAddresses(port), c.listening);
        }
        for (const char* address : c.takes) {
            ExpectForwarded(address, port, remote, *relay);
        }
        for (const char* address : c.refuses) {
            EXPECT_FALSE(TPeerSocket::ConnectTo(address, port).IsOpen()) << address;
        }
    }
}

// Both loopback addresses where the hosts file gives localhost both; what it has otherwise.
TEST_F(Addresses, LocalIpLocalhostListensOnEveryAddressOfTheName) {
    // The expected addresses come from the system, since hosts files differ in what they give
    // localhost.
    const QStringList addresses = SystemAddresses("localhost");
    ASSERT_FALSE(addresses.isEmpty());
    const quint16 port = FreePort();
    const std::unique_ptr<TcsModul> relay = StartRelay("localhost", port, "127.0.0.1", remotePort);
    EXPECT_EQ(ListeningAddresses(port), addresses);
    for (const QString& address : addresses) {
        // The temporary byte array lives until the call returns, so the pointer stays valid
        // throughout.
        ExpectForwarded(address.toLatin1().constData(), port, remote, *relay);
    }
    // Listening on localhost means its addresses only, not the whole 127 network as with the
    // default.
    EXPECT_FALSE(TPeerSocket::ConnectTo("127.0.0.2", port).IsOpen());
    if (addresses != QStringList({"127.0.0.1", "::1"})) {
        GTEST_SKIP() << "localhost is " << addresses.join(", ").toStdString()
                     << " here, not both loopback addresses: only those were checked";
    }
}

// 198.51.100.1 is set aside for documentation: no machine has it.
TEST_F(Addresses, ALocalIpThisMachineLacksIsReportedAndNothingListens) {
    const quint16 port = FreePort();
    try {
        StartRelay("198.51.100.1", port, "127.0.0.1", remotePort);
        ADD_FAILURE() << "listening worked";
    } catch (const ESocketException& error) {
        // The message carries the Winsock number for this error, not the errno value Linux uses.
        EXPECT_EQ(error.Message(), "Error 10049 in function Bind\r\nAddress not available");
    }
    EXPECT_EQ(ListeningAddresses(port), QStringList());
}

TEST_F(Addresses, WithIPv6LoopbackTakenTheDefaultListensOnIPv4Alone) {
    // The system picks a port on ::1, and the relay is then given the same number, so its IPv6
    // half is certain to collide.
    quint16 port = 0;
    TPeerSocket taken = TPeerSocket::ListenOn("::1", port);
    ASSERT_TRUE(taken.IsOpen());
    const std::unique_ptr<TcsModul> relay = StartRelay("", port, "127.0.0.1", remotePort);
    ExpectForwarded("127.0.0.1", port, remote, *relay);
    // The IPv6 client lands at the socket that held the port first, and the relay never sees it.
    TPeerSocket client = TPeerSocket::ConnectTo("::1", port);
    EXPECT_TRUE(taken.Accept().IsOpen());
    EXPECT_FALSE(relay->FBusy);
}

TEST_F(Addresses, ALookupAnsweredAfterItsClientLeftLeavesTheNextSessionAlone) {
    // Both flags are shared with the resolver by reference count, as a sleeping lookup may outlive
    // the test's own variables.
    auto lookups = std::make_shared<std::atomic<int>>(0);
    auto slowOneDone = std::make_shared<std::atomic<bool>>(false);
    SetHostResolver([lookups, slowOneDone](const QByteArray&, std::vector<TEndpoint>& found) {
        // The old value decides: the first lookup sees 0 and sleeps, later ones see 1 or more and
        // answer at once.
        if ((*lookups)++ == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(LookupMs));
            *slowOneDone = true;
        }
        TEndpoint endpoint;
        ParseAddressLiteral(u"127.0.0.1", endpoint);
        found.push_back(endpoint);
        return 0;
    });
    const quint16 port = FreePort();
    const std::unique_ptr<TcsModul> relay = StartRelay("", port, "remote.example", remotePort);

    TPeerSocket gone = TPeerSocket::Connect(port);
    ASSERT_TRUE(gone.Send("lost"));
    // The session must have begun before the client resets, or there would be no lookup left
    // behind to answer late.
    ASSERT_TRUE(Pump([&] { return relay->FBusy; }));
    gone.Reset();
    ASSERT_TRUE(Pump([&] { return !relay->FBusy; }));

    TPeerSocket client = TPeerSocket::Connect(port);
    ASSERT_TRUE(client.Send("kept"));
    // 4 * 1500 = 6000 ms, enough even if the second lookup had to wait for the slow one to finish.
    TPeerSocket server = remote.Accept(4 * LookupMs);
    ASSERT_TRUE(server.IsOpen());
    EXPECT_EQ(server.Read(4), "kept");

    // The first lookup's answer comes in and is let settle.
    ASSERT_TRUE(Pump([&] { return slowOneDone->load(); }));
    // The condition is never true, so this runs for the whole 300 ms and gives the late answer
    // time to reach the relay.
    Pump([] { return false; }, 300);
    EXPECT_FALSE(remote.Accept(100).IsOpen()) << "no connection for the client that left";
    // Both directions are tried again after the late answer, to show that it neither ended nor
    // replaced the running session.
    ASSERT_TRUE(server.Send("back"));
    EXPECT_EQ(client.Read(4), "back");
    ASSERT_TRUE(client.Send("more"));
    EXPECT_EQ(server.Read(4), "more");
    EXPECT_TRUE(relay->FBusy);
}

}  // namespace

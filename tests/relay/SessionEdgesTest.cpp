// The edges of a session on real loopback sockets: how it ends, newcomers at a busy port, and
// peers that misbehave. Where it matters, the same peers connected directly are the reference.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QTimer>
#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "Exceptions.h"
#include "PeerThreads.h"
#include "RelayFixture.h"
#include "WSocket.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr qsizetype KiB = 1024;
constexpr qsizetype MiB = 1024 * KiB;

// Reads slowly until the end of the stream, sending 1 KiB every 50 ms meanwhile, as a client
// that keeps talking while a long answer comes in.
TReceived ReadSlowlyWhileTalking(int fd) {
    TReceived received;
    const QByteArray chatter(KiB, 'c');
    auto nextTalk = Clock::now();
    const auto deadline = Clock::now() + 30s;
    char buffer[64 * KiB];
    while (Clock::now() < deadline) {
        if (Clock::now() >= nextTalk) {
            ::send(fd, chatter.constData(), chatter.size(), MSG_NOSIGNAL);
            nextTalk += 50ms;
        }
        if (!Readable(fd, 5)) {
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            received.Bytes.append(buffer, n);
            std::this_thread::sleep_for(5ms);
        } else if (n == 0 || errno != EAGAIN) {
            received.Ended = true;
            received.Reset = n < 0;
            return received;
        }
    }
    return received;
}

// Sends everything, ends its side of the stream and goes on reading until the peer closes, as
// a server with a lingering close does.
void SendThenLingerReading(int fd, const QByteArray& bytes) {
    SendAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    char buffer[64 * KiB];
    const auto deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        if (!Readable(fd, 10)) {
            continue;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN)) {
            return;
        }
    }
}

TPeerSocket ConnectWithSmallWindow(quint16 port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int size = 4 * KiB;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    const sockaddr_in address = Loopback(port);
    EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return TPeerSocket(fd);
}

// Runs a step on a thread of its own until told to stop or the step returns false.
class TUntilStopped {
  public:
    explicit TUntilStopped(std::function<bool()> step)
        : FThread([this, step = std::move(step)] {
              while (!FStop && step()) {
              }
          }) {}
    ~TUntilStopped() {
        FStop = true;
        FThread.join();
    }

  private:
    std::atomic<bool> FStop{false};
    std::thread FThread;
};

// Sends until stopped.
class TFlood : public TUntilStopped {
  public:
    explicit TFlood(int fd)
        : TUntilStopped([fd, chunk = Pattern(64 * KiB)] {
              pollfd p{fd, POLLOUT, 0};
              return !(poll(&p, 1, 20) > 0 &&
                       ::send(fd, chunk.constData(), chunk.size(), MSG_NOSIGNAL) < 0 &&
                       errno != EAGAIN);
          }) {}
};

// Reads and drops until stopped.
class TDrain : public TUntilStopped {
  public:
    explicit TDrain(int fd)
        : TUntilStopped([fd] {
              char buffer[64 * KiB];
              return !(Readable(fd, 20) && ::recv(fd, buffer, sizeof buffer, 0) <= 0 &&
                       errno != EAGAIN);
          }) {}
};

// The longest pause between the ticks of a 5 ms timer while done() does not hold.
qint64 LongestStall(const std::function<bool()>& done, int ms) {
    QElapsedTimer sinceTick;
    qint64 longest = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout,
                     [&] { longest = std::max(longest, sinceTick.restart()); });
    sinceTick.start();
    ticker.start(5);
    Pump(done, ms);
    return std::max(longest, sinceTick.elapsed());
}

class SessionEdges : public Relay {
  protected:
    qint64 Queued() const {
        return modul->run->BufferedBytes() + modul->ctl->BufferedBytes() + modul->FPending.size();
    }
};

// One side sends 4 MiB, ends its stream and keeps reading, as a server with a lingering close
// does; the other reads slowly and keeps talking. The reader gets every byte and a clean end, as
// on a direct connection. Both ways: the remote answering, and the client uploading.
TEST_F(SessionEdges, TheTailArrivesWhileTheReaderKeepsTalking) {
    const QByteArray stream = Pattern(4 * MiB);
    for (const bool clientReads : {true, false}) {
        for (const bool direct : {true, false}) {
            SCOPED_TRACE(std::string(clientReads ? "answer, " : "upload, ") +
                         (direct ? "direct" : "through the relay"));
            TPeerSocket client = TPeerSocket::Connect(direct ? remotePort : localPort);
            TPeerSocket server = remote.Accept();
            ASSERT_TRUE(server.IsOpen());
            TPeerSocket& reader = clientReads ? client : server;
            TPeerSocket& sender = clientReads ? server : client;
            const auto [received, unused] = RunPeers<TReceived, bool>(
                [&] {
                    TReceived received = ReadSlowlyWhileTalking(reader.Fd());
                    reader.Close();
                    return received;
                },
                [&] {
                    SendThenLingerReading(sender.Fd(), stream);
                    return true;
                });
            EXPECT_EQ(received.Bytes.size(), stream.size());
            EXPECT_TRUE(received.Bytes == stream);
            EXPECT_FALSE(received.Reset);
        }
        EXPECT_TRUE(Pump([&] { return !modul->FBusy; }));
    }
}

// The client reads a little, half-closes and leaves with data unread. A remote streaming at full
// speed learns at once that nobody reads, as it does on a direct connection.
TEST_F(SessionEdges, ARemoteStreamingToAVanishedClientIsCutOffAtOnce) {
    constexpr qsizetype Stream = 32 * MiB;
    for (int round = 0; round < 20; ++round) {
        for (const bool direct : {true, false}) {
            SCOPED_TRACE(QStringLiteral("round %1, %2")
                             .arg(round)
                             .arg(direct ? "direct" : "through the relay")
                             .toStdString());
            TPeerSocket client = TPeerSocket::Connect(direct ? remotePort : localPort);
            TPeerSocket server = remote.Accept();
            ASSERT_TRUE(server.IsOpen());
            const auto [unused, sent] = RunPeers<bool, qsizetype>(
                [&] {
                    char buffer[64 * KiB];
                    qsizetype read = 0;
                    while (read < 256 * KiB && Readable(client.Fd(), 10000)) {
                        read += std::max<ssize_t>(::recv(client.Fd(), buffer, sizeof buffer, 0), 0);
                    }
                    ::shutdown(client.Fd(), SHUT_WR);
                    client.Close();
                    return true;
                },
                [&] {
                    const QByteArray chunk = Pattern(64 * KiB);
                    qsizetype total = 0;
                    while (total < Stream && SendAll(server.Fd(), chunk)) {
                        total += chunk.size();
                    }
                    return total;
                });
            EXPECT_LT(sent, Stream / 2);
            server.Close();
        }
        ASSERT_TRUE(Pump([&] { return !modul->FBusy; }));
    }
}

// Both peers flood and read nothing, so flow control has paused both sides. Newcomers are
// refused without reading past the pause: the queues stay where they were.
TEST_F(SessionEdges, NewcomersAtAPausedSessionLeaveItsQueuesAlone) {
    Session session = Open();
    {
        TFlood fromClient(session.client.Fd());
        TFlood fromRemote(session.server.Fd());
        ASSERT_TRUE(
            Pump([&] { return modul->run->ReceivingPaused() && modul->ctl->ReceivingPaused(); }));
        qint64 mostQueued = Queued();
        for (int i = 0; i < 300; ++i) {
            TPeerSocket newcomer = TPeerSocket::Connect(localPort);
            ASSERT_EQ(newcomer.Read(BusyText(localPort).size()), BusyText(localPort))
                << "newcomer " << i;
            mostQueued = std::max(mostQueued, Queued());
        }
        EXPECT_LE(mostQueued, 2 * TcsModul::HighWaterMark + 4 * MiB);
    }
}

// The remote has ended its side and reads on, while the client still has an answer queued,
// reads nothing and floods. A newcomer is answered within its grace, and nothing else waits for
// the check made for it.
TEST_F(SessionEdges, ANewcomerIsAnsweredPromptlyWhileASurvivorFloods) {
    TPeerSocket client = ConnectWithSmallWindow(localPort);
    TPeerSocket server = remote.Accept();
    ASSERT_TRUE(Pump([&] { return modul->FConnected; }));
    ASSERT_TRUE(server.Send(Pattern(MiB)));
    ::shutdown(server.Fd(), SHUT_WR);
    ASSERT_TRUE(Pump([&] { return modul->SessionEnding(); }));
    TDrain drain(server.Fd());
    TFlood flood(client.Fd());
    std::this_thread::sleep_for(200ms);
    TPeerSocket newcomer = TPeerSocket::Connect(localPort);
    QByteArray answer;
    const qint64 stall = LongestStall(
        [&] {
            char buffer[16];
            const ssize_t n = ::recv(newcomer.Fd(), buffer, sizeof buffer, 0);
            answer.append(buffer, std::max<ssize_t>(n, 0));
            return answer.size() >= BusyText(localPort).size();
        },
        3000);
    EXPECT_EQ(answer, BusyText(localPort));
    EXPECT_LT(stall, 1000);
}

// A descriptor table that is full for as long as it lives.
class TDescriptorsExhausted {
  public:
    TDescriptorsExhausted() {
        // The undefined-behaviour sanitizer checks a type on its first use through a pipe: let
        // it meet the socket error while descriptors are left.
        EXPECT_THROW(TWSocket().Dup(-1), ESocketException);
        getrlimit(RLIMIT_NOFILE, &FSaved);
        int highest = 0;
        for (const QString& name : QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files)) {
            highest = std::max(highest, name.toInt());
        }
        rlimit lowered = FSaved;
        lowered.rlim_cur = rlim_t(highest) + 1;
        setrlimit(RLIMIT_NOFILE, &lowered);
        for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) {
            FFillers.push_back(fd);
        }
    }
    ~TDescriptorsExhausted() {
        for (const int fd : FFillers) {
            ::close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &FSaved);
    }

  private:
    rlimit FSaved{};
    std::vector<int> FFillers;
};

// With no descriptor left, a newcomer is reset at once; the listening socket and the running
// session are untouched, and service comes back when descriptors do.
TEST_F(SessionEdges, AnAcceptWithoutDescriptorsLeavesTheSessionAndThePortAlone) {
    Session session = Open();
    const int newcomer = ::socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = Loopback(localPort);
    const QByteArray upload = Pattern(MiB + 7);
    const QByteArray answer = Pattern(MiB + 11);
    {
        TDescriptorsExhausted exhausted;
        ASSERT_EQ(::connect(newcomer, reinterpret_cast<const sockaddr*>(&address), sizeof address),
                  0);
        ::fcntl(newcomer, F_SETFL, ::fcntl(newcomer, F_GETFL) | O_NONBLOCK);
        bool reset = false;
        EXPECT_EQ(TPeerSocket(newcomer).ReadToEnd(&reset, 5000), "");
        EXPECT_TRUE(reset);

        ASSERT_TRUE(session.client.Send(upload));
        EXPECT_TRUE(session.server.Read(upload.size()) == upload);
        ASSERT_TRUE(session.server.Send(answer));
        EXPECT_TRUE(session.client.Read(answer.size()) == answer);
    }
    session.client.Close();
    bool reset = false;
    session.server.ReadToEnd(&reset);
    session.server.Close();
    EXPECT_TRUE(Pump([&] { return !modul->FBusy; }));
    Session next = Open();
    ASSERT_TRUE(next.client.Send("again"));
    EXPECT_EQ(next.server.Read(5), "again");
}

// Stopping the server and starting it again leaves the running session forwarding both ways.
TEST_F(SessionEdges, ARestartDuringASessionLeavesItForwarding) {
    Session session = Open();
    modul->Stop();
    modul->StartListening();
    EXPECT_FALSE(modul->FStopped);
    ASSERT_TRUE(session.client.Send("still"));
    EXPECT_EQ(session.server.Read(5), "still");
    ASSERT_TRUE(session.server.Send("here"));
    EXPECT_EQ(session.client.Read(4), "here");
    TPeerSocket newcomer = TPeerSocket::Connect(localPort);
    EXPECT_EQ(newcomer.Read(BusyText(localPort).size()), BusyText(localPort));

    session.server.Close();
    bool reset = true;
    EXPECT_EQ(session.client.ReadToEnd(&reset), "");
    EXPECT_FALSE(reset);
    session.client.Close();
    EXPECT_TRUE(Pump([&] { return !modul->FBusy; }));
    Session next = Open();
    ASSERT_TRUE(next.client.Send("next"));
    EXPECT_EQ(next.server.Read(4), "next");
}

// A burst of newcomers at a busy port: every one is refused with the busy text.
TEST_F(SessionEdges, EveryNewcomerOfABurstIsAnswered) {
    Session session = Open();
    constexpr int Burst = 300;
    std::vector<TPeerSocket> newcomers;
    const sockaddr_in address = Loopback(localPort);
    for (int i = 0; i < Burst; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        newcomers.emplace_back(fd);
    }
    std::vector<QByteArray> answers(Burst);
    std::vector<bool> ended(Burst, false);
    Pump(
        [&] {
            bool all = true;
            for (int i = 0; i < Burst; ++i) {
                char buffer[32];
                const ssize_t n = ended[i] ? -1 : ::recv(newcomers[i].Fd(), buffer, 32, 0);
                if (n > 0) {
                    answers[i].append(buffer, n);
                } else if (n == 0 || (n < 0 && errno != EAGAIN && errno != ENOTCONN)) {
                    ended[i] = true;
                }
                all = all && ended[i];
            }
            return all;
        },
        10000);
    int answered = 0;
    for (int i = 0; i < Burst; ++i) {
        answered += answers[i] == BusyText(localPort) && ended[i] ? 1 : 0;
    }
    EXPECT_EQ(answered, Burst);
    ASSERT_TRUE(session.client.Send("on"));
    EXPECT_EQ(session.server.Read(2), "on");
}

// A remote that never answers the handshake: the attempt is given up after the bound, the client
// is reset, and the port serves again, also when the client left meanwhile.
TEST_F(SessionEdges, AConnectionAttemptThatNeverCompletesIsGivenUp) {
    quint16 deafPort = 0;
    TPeerSocket deaf = TPeerSocket::Listen(deafPort, 0);
    TPeerSocket filler = TPeerSocket::Connect(deafPort);  // its queue is full from now on
    ASSERT_TRUE(filler.IsOpen());
    modul->FRemotePort = QString::number(deafPort);
    modul->Limits.ConnectMs = 300;

    TPeerSocket waiting = TPeerSocket::Connect(localPort);
    ASSERT_TRUE(waiting.Send("hello"));
    bool reset = false;
    EXPECT_EQ(waiting.ReadToEnd(&reset, 5000), "");
    EXPECT_TRUE(reset);
    EXPECT_TRUE(Pump([&] { return !modul->FBusy; }, 5000));

    TPeerSocket leaving = TPeerSocket::Connect(localPort);
    ASSERT_TRUE(leaving.Send("bye"));
    ASSERT_TRUE(Pump([&] { return modul->FBusy; }));
    leaving.Close();
    EXPECT_TRUE(Pump([&] { return !modul->FBusy; }, 5000));
    EXPECT_EQ(modul->srv->State(), TSocketState::wsListening);
}

// After the remote has closed, a client that never reads its answer is reset after the stall
// bound and the port serves the next client.
TEST_F(SessionEdges, ASurvivorThatNeverReadsIsResetAfterTheStallBound) {
    modul->Limits.StallMs = 300;
    TPeerSocket client = ConnectWithSmallWindow(localPort);
    TPeerSocket server = remote.Accept();
    ASSERT_TRUE(Pump([&] { return modul->FConnected; }));
    ASSERT_TRUE(server.Send(Pattern(MiB)));
    server.Close();
    EXPECT_TRUE(Pump([&] { return !modul->FBusy; }, 5000));
    bool reset = false;
    client.ReadToEnd(&reset, 5000);
    EXPECT_TRUE(reset);
    Session next = Open();
    ASSERT_TRUE(next.client.Send("next"));
    EXPECT_EQ(next.server.Read(4), "next");
}

}  // namespace

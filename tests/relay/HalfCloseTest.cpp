// A peer that ends its side of the stream: the end is passed on and the other direction goes on.
// Where it makes sense, the same peers connected directly are the reference.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "PeerThreads.h"
#include "RelayFixture.h"
#include "WSocket.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr qsizetype KiB = 1024;
constexpr qsizetype MiB = 1024 * KiB;

// The pattern shifted by offset bytes, so that the two directions carry different bytes.
QByteArray OtherPattern(qsizetype size, qsizetype offset = 1000) {
    return Pattern(size + offset).sliced(offset);
}

// Reads until the peer ends its stream, waiting up to ms in all.
TReceived ReadAll(int fd, int ms = 30000) {
    TReceived received;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    char buffer[64 * KiB];
    while (Clock::now() < deadline) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            received.Bytes.append(buffer, n);
        } else if (n == 0 || errno != EAGAIN) {
            received.Ended = true;
            received.Reset = n < 0;
            return received;
        } else {
            Readable(fd, 50);
        }
    }
    return received;
}

// Sends everything while reading what comes, ends its side of the stream and reads on until the
// peer has ended its side too. A failed send counts as a reset.
TReceived SendAndRead(int fd, QByteArrayView bytes, int ms = 30000) {
    TReceived received;
    qsizetype sent = 0;
    bool shut = false;
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    char buffer[64 * KiB];
    while (Clock::now() < deadline && !(shut && received.Ended)) {
        if (sent < bytes.size()) {
            const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
            if (n > 0) {
                sent += n;
            } else if (errno != EAGAIN) {
                received.Ended = true;
                received.Reset = true;
                return received;
            }
        }
        if (sent == bytes.size() && !shut) {
            ::shutdown(fd, SHUT_WR);
            shut = true;
        }
        if (!received.Ended) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n > 0) {
                received.Bytes.append(buffer, n);
                continue;
            }
            if (n == 0 || errno != EAGAIN) {
                received.Ended = true;
                received.Reset = n < 0;
                continue;
            }
        }
        const short events =
            static_cast<short>((received.Ended ? 0 : POLLIN) | (shut ? 0 : POLLOUT));
        pollfd p{fd, events, 0};
        ::poll(&p, 1, 50);
    }
    return received;
}

// Accepts one connection on a listening descriptor from a thread other than the event loop's.
TPeerSocket AcceptFromThread(int listener, const std::atomic<bool>& giveUp, int ms = 10000) {
    const auto deadline = Clock::now() + std::chrono::milliseconds(ms);
    while (!giveUp && Clock::now() < deadline) {
        if (Readable(listener, 50)) {
            const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
            if (fd >= 0) {
                return TPeerSocket(fd);
            }
        }
    }
    return TPeerSocket();
}

// A plain blocking client: connects, sends its request if any, reads until the end and closes.
// Every wait is bounded by ten seconds.
TReceived BlockingVisit(quint16 port, const QByteArray& request) {
    TPeerSocket socket(::socket(AF_INET, SOCK_STREAM, 0));
    const timeval bound{10, 0};
    ::setsockopt(socket.Fd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    ::setsockopt(socket.Fd(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);
    const sockaddr_in address = Loopback(port);
    if (::connect(socket.Fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(socket.Fd(), request.constData(), request.size(), MSG_NOSIGNAL) != request.size()) {
        return {};
    }
    TReceived answer;
    char buffer[256];
    for (ssize_t n; (n = ::recv(socket.Fd(), buffer, sizeof buffer, 0)) != 0;) {
        if (n < 0) {
            answer.Ended = errno != EAGAIN;
            answer.Reset = answer.Ended;
            return answer;
        }
        answer.Bytes.append(buffer, n);
    }
    answer.Ended = true;
    return answer;
}

// How a stream ended, for a message.
std::string End(const TReceived& received) {
    return !received.Ended ? "no end" : received.Reset ? "a reset" : "a clean end";
}

class HalfClose : public Relay {
  protected:
    TPeerSocket Connect(bool direct, int receiveBuffer = 0) const {
        return TPeerSocket::Connect(direct ? remotePort : localPort, receiveBuffer);
    }

    static const char* Way(bool direct) { return direct ? "direct" : "through the relay"; }

    // A session whose client has sent its request and ended its side; the remote has read it.
    Session OpenWithTheClientSideEnded(const QByteArray& request) {
        Session session = Open();
        EXPECT_TRUE(session.client.Send(request));
        ::shutdown(session.client.Fd(), SHUT_WR);
        bool reset = true;
        EXPECT_EQ(session.server.ReadToEnd(&reset, 5000), request);
        EXPECT_FALSE(reset);
        return session;
    }
};

// Who starts sending when: at once, or only once the other side has ended its stream.
enum class TOrder { AtOnce, RemoteAfterClientsEnd, ClientAfterRemotesEnd };

// Sends its bytes at once while reading, or first reads until the peer's end and then sends.
// Ends its side when done sending and returns what it read.
TReceived Talk(int fd, QByteArrayView bytes, bool afterPeersEnd) {
    if (!afterPeersEnd) {
        return SendAndRead(fd, bytes);
    }
    TReceived received = ReadAll(fd);
    SendAll(fd, bytes);
    ::shutdown(fd, SHUT_WR);
    return received;
}

// Each side ends its stream when it is done sending, in either order or both at once; each gets
// every byte the other sent and then a clean end.
TEST_F(HalfClose, EachEndOfStreamIsPassedOnAndTheOtherDirectionGoesOn) {
    struct TCase {
        const char* Name;
        QByteArray FromClient;
        QByteArray FromRemote;
        TOrder Order;
    };
    const TCase cases[] = {
        {"request, end, then a long answer", "GET /large HTTP/1.0\r\n\r\n", Pattern(8 * MiB),
         TOrder::RemoteAfterClientsEnd},
        {"both stream at once", Pattern(4 * MiB), OtherPattern(4 * MiB), TOrder::AtOnce},
        {"greeting, end, then an upload", Pattern(2 * MiB), "220 ready\r\n", TOrder::AtOnce},
        {"greeting and end, then the upload", OtherPattern(2 * MiB), "220 ready\r\n",
         TOrder::ClientAfterRemotesEnd},
    };
    for (const TCase& c : cases) {
        for (const bool direct : {true, false}) {
            SCOPED_TRACE(std::string(c.Name) + ", " + Way(direct));
            TPeerSocket client = Connect(direct);
            TPeerSocket server = remote.Accept();
            ASSERT_TRUE(server.IsOpen());
            const auto [atClient, atRemote] = RunPeers<TReceived, TReceived>(
                [&] {
                    TReceived received =
                        Talk(client.Fd(), c.FromClient, c.Order == TOrder::ClientAfterRemotesEnd);
                    client.Close();
                    return received;
                },
                [&] {
                    TReceived received =
                        Talk(server.Fd(), c.FromRemote, c.Order == TOrder::RemoteAfterClientsEnd);
                    server.Close();
                    return received;
                });
            EXPECT_EQ(atClient.Bytes.size(), c.FromRemote.size());
            EXPECT_TRUE(atClient.Bytes == c.FromRemote);
            EXPECT_EQ(End(atClient), "a clean end");
            EXPECT_EQ(atRemote.Bytes.size(), c.FromClient.size());
            EXPECT_TRUE(atRemote.Bytes == c.FromClient);
            EXPECT_EQ(End(atRemote), "a clean end");
            ASSERT_TRUE(Pump([&] { return !modul->FBusy; }));
        }
    }
}

// netcat sends a request and ends its side when its input ends (-N); a web server answers with
// a file and closes. The whole file arrives, as it does directly.
TEST_F(HalfClose, NetcatFetchesAWholeFileFromAWebServer) {
    const QString netcat = QStandardPaths::findExecutable(QStringLiteral("nc"));
    const QString python = QStandardPaths::findExecutable(QStringLiteral("python3"));
    if (netcat.isEmpty() || python.isEmpty()) {
        GTEST_SKIP() << "needs nc (netcat-openbsd) and python3, which ./test.sh installs";
    }
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const QByteArray content = Pattern(MiB + 17);
    QFile file(folder.filePath(QStringLiteral("file.bin")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    ASSERT_EQ(file.write(content), content.size());
    file.close();

    const quint16 webPort = FreePort();
    QProcess web;
    web.setProgram(python);
    web.setArguments({QStringLiteral("-m"), QStringLiteral("http.server"), QString::number(webPort),
                      QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                      QStringLiteral("--directory"), folder.path()});
    web.setStandardErrorFile(QProcess::nullDevice());
    web.start();
    ASSERT_TRUE(ConnectWhenOpen(webPort).IsOpen()) << "the web server did not come up";
    modul->FRemotePort = QString::number(webPort);

    for (const bool direct : {true, false}) {
        SCOPED_TRACE(Way(direct));
        QProcess fetch;
        fetch.start(netcat, {QStringLiteral("-N"), QStringLiteral("127.0.0.1"),
                             QString::number(direct ? webPort : localPort)});
        ASSERT_TRUE(fetch.waitForStarted());
        fetch.write("GET /file.bin HTTP/1.0\r\n\r\n");
        fetch.closeWriteChannel();
        QByteArray output;
        EXPECT_TRUE(Pump(
            [&] {
                output += fetch.readAllStandardOutput();
                return fetch.state() == QProcess::NotRunning;
            },
            30000));
        output += fetch.readAllStandardOutput();
        if (fetch.state() != QProcess::NotRunning) {
            fetch.kill();
            fetch.waitForFinished();
        }
        EXPECT_TRUE(output.startsWith("HTTP/1.0 200")) << output.left(200).toStdString();
        EXPECT_TRUE(output.endsWith(content)) << "received " << output.size() << " bytes";
        EXPECT_TRUE(Pump([&] { return !modul->FBusy; }));
    }
    web.kill();
    web.waitForFinished();
}

// Client after client sends its request and ends its side first; the next one connects as soon
// as the previous one has its whole answer. None is refused, every answer is whole.
TEST_F(HalfClose, SessionsInARowThatEachEndTheClientSideFirst) {
    constexpr int Sessions = 300;
    const auto answer = [](int i) { return Pattern(64 * KiB) + QByteArray::number(i); };
    std::atomic<bool> clientsDone{false};
    const auto [served, unused] = RunPeers<int, bool>(
        [&] {
            int count = 0;
            for (; count < Sessions; ++count) {
                TPeerSocket client = TPeerSocket::Connect(localPort);
                const TReceived received =
                    SendAndRead(client.Fd(), "request " + QByteArray::number(count));
                if (received.Bytes != answer(count) || End(received) != "a clean end") {
                    ADD_FAILURE() << "session " << count << ": " << received.Bytes.size()
                                  << " bytes, " << End(received)
                                  << (received.Bytes == BusyText(localPort) ? ", refused" : "");
                    break;
                }
            }
            clientsDone = true;
            return count;
        },
        [&] {
            for (int i = 0; i < Sessions; ++i) {
                TPeerSocket server = AcceptFromThread(remote.Fd(), clientsDone);
                if (!server.IsOpen()) {
                    break;
                }
                const TReceived request = ReadAll(server.Fd(), 10000);
                EXPECT_EQ(request.Bytes, "request " + QByteArray::number(i));
                SendAll(server.Fd(), answer(i));
            }
            return true;
        });
    EXPECT_EQ(served, Sessions);
}

// The client reads what has come so far and closes for good; the remote, streaming on, is cut
// off at once, as it is on a direct connection.
TEST_F(HalfClose, ARemoteStreamingToAClosedClientIsCutOffAtOnce) {
    constexpr qsizetype Stream = 64 * MiB;
    const QByteArray first = Pattern(256 * KiB);
    for (int round = 0; round < 5; ++round) {
        for (const bool direct : {true, false}) {
            SCOPED_TRACE(QStringLiteral("round %1, %2").arg(round).arg(Way(direct)).toStdString());
            TPeerSocket client = Connect(direct);
            TPeerSocket server = remote.Accept();
            ASSERT_TRUE(server.IsOpen());
            std::atomic<bool> clientGone{false};
            struct TStreamed {
                qsizetype Sent = 0;
                int Error = 0;
            };
            const auto [got, streamed] = RunPeers<qsizetype, TStreamed>(
                [&] {
                    qsizetype read = 0;
                    char buffer[64 * KiB];
                    while (read < first.size() && Readable(client.Fd(), 10000)) {
                        read += std::max<ssize_t>(::recv(client.Fd(), buffer, sizeof buffer, 0), 0);
                    }
                    client.Close();
                    clientGone = true;
                    return read;
                },
                [&] {
                    TStreamed streamed;
                    SendAll(server.Fd(), first);
                    const auto deadline = Clock::now() + 10s;
                    while (!clientGone && Clock::now() < deadline) {
                        std::this_thread::sleep_for(1ms);
                    }
                    const QByteArray chunk = Pattern(64 * KiB);
                    while (streamed.Sent < Stream && streamed.Error == 0) {
                        const ssize_t n =
                            ::send(server.Fd(), chunk.constData(), chunk.size(), MSG_NOSIGNAL);
                        if (n > 0) {
                            streamed.Sent += n;
                        } else if (errno != EAGAIN) {
                            streamed.Error = errno;
                        } else if (pollfd p{server.Fd(), POLLOUT, 0}; ::poll(&p, 1, 10000) <= 0) {
                            streamed.Error = ETIMEDOUT;
                        }
                    }
                    server.Close();
                    return streamed;
                });
            EXPECT_EQ(got, first.size());
            EXPECT_TRUE(streamed.Error == EPIPE || streamed.Error == ECONNRESET)
                << "sent " << streamed.Sent << ", error " << streamed.Error;
            EXPECT_LT(streamed.Sent, Stream / 2);
            ASSERT_TRUE(Pump([&] { return !modul->FBusy; }));
        }
    }
}

// One side sends 4 MiB and closes, the other reads nothing. Once nothing has moved for the stall
// bound, both sides are reset and the session ends, also when the end is still queued behind
// bytes flow control holds back. The port then serves the next client.
TEST_F(HalfClose, AStalledSessionWithOneDirectionEndedIsReset) {
    modul->Limits.StallMs = 300;
    const QByteArray stream = Pattern(4 * MiB);
    for (const bool remoteSends : {true, false}) {
        SCOPED_TRACE(remoteSends ? "the remote sends and closes" : "the client sends and closes");
        // The side that reads nothing has a small window, so flow control holds the stream back.
        const int window = 4 * KiB;
        if (!remoteSends) {
            ::setsockopt(remote.Fd(), SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        }
        TPeerSocket client = Connect(false, remoteSends ? window : 0);
        TPeerSocket server = remote.Accept();
        ASSERT_TRUE(server.IsOpen());
        TPeerSocket& idle = remoteSends ? client : server;
        TPeerSocket& sender = remoteSends ? server : client;
        auto sending = std::async(std::launch::async, [&] {
            SendAll(sender.Fd(), stream);
            sender.Close();
        });
        EXPECT_TRUE(Pump([&] { return !modul->FBusy; }, 10000));
        Pump([&] { return sending.wait_for(0s) == std::future_status::ready; }, 20000);
        sending.get();
        bool reset = false;
        idle.ReadToEnd(&reset, 5000);
        EXPECT_TRUE(reset);
        idle.Close();

        Session next = Open();
        ASSERT_TRUE(next.client.Send("next"));
        EXPECT_EQ(next.server.Read(4), "next");
        ASSERT_TRUE(next.server.Send("served"));
        EXPECT_EQ(next.client.Read(6), "served");
        next.client.Close();
        next.server.Close();
        ASSERT_TRUE(Pump([&] { return !modul->FBusy; }));
    }
}

// Newcomers at a busy port that do a plain blocking connect and then read, from several threads
// at once: every one reads the whole busy text and a clean end, also one that sent a request.
TEST_F(HalfClose, EveryBlockingNewcomerReadsTheWholeRefusal) {
    constexpr int Threads = 8;
    constexpr int EachThread = 25;
    Session session = Open();
    for (const QByteArray& request : {QByteArray(), QByteArray("GET / HTTP/1.0\r\n\r\n")}) {
        SCOPED_TRACE(request.isEmpty() ? "silent newcomers" : "newcomers with a request");
        std::atomic<int> told{0};
        std::atomic<int> cleanEnds{0};
        std::vector<std::future<void>> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.push_back(std::async(std::launch::async, [&] {
                for (int i = 0; i < EachThread; ++i) {
                    const TReceived answer = BlockingVisit(localPort, request);
                    told += answer.Bytes == BusyText(localPort) ? 1 : 0;
                    cleanEnds += answer.Ended && !answer.Reset ? 1 : 0;
                }
            }));
        }
        Pump(
            [&] {
                for (const std::future<void>& thread : threads) {
                    if (thread.wait_for(0s) != std::future_status::ready) {
                        return false;
                    }
                }
                return true;
            },
            120000);
        threads.clear();
        EXPECT_EQ(told, Threads * EachThread);
        EXPECT_EQ(cleanEnds, Threads * EachThread);
    }
    ASSERT_TRUE(session.client.Send("on"));
    EXPECT_EQ(session.server.Read(2), "on");
}

// A newcomer arrives while the client has ended its side and the remote still answers. The
// session ends soon after: the newcomer is served next, with what it sent meanwhile.
TEST_F(HalfClose, ANewcomerIsServedWhenTheEndingSessionEndsWithinTheGrace) {
    modul->Limits.GraceMs = 60000;  // long enough for a loaded machine
    Session session = OpenWithTheClientSideEnded("request");
    ASSERT_TRUE(session.server.Send("first part"));
    EXPECT_EQ(session.client.Read(10), "first part");

    TPeerSocket newcomer = TPeerSocket::Connect(localPort);
    ASSERT_TRUE(newcomer.Send("newcomer's request"));
    // The relay meets the newcomer while the session runs and lets it wait.
    ASSERT_TRUE(Pump([&] { return modul->NewcomerWaiting(); }));
    ASSERT_TRUE(session.server.Send("last part"));
    session.server.Close();
    bool reset = true;
    EXPECT_EQ(session.client.ReadToEnd(&reset, 5000), "last part");
    EXPECT_FALSE(reset);
    session.client.Close();

    TPeerSocket next = remote.Accept(5000);
    ASSERT_TRUE(next.IsOpen()) << "the newcomer was not served; it read "
                               << newcomer.Read(100, 1000).toStdString();
    EXPECT_EQ(next.Read(18), "newcomer's request");
    ASSERT_TRUE(next.Send("welcome"));
    EXPECT_EQ(newcomer.Read(7), "welcome");
}

// The same, but the remote keeps its side open: after about a second the newcomer is refused,
// and the session goes on.
TEST_F(HalfClose, ANewcomerIsRefusedWhenTheEndingSessionOutlastsTheGrace) {
    Session session = OpenWithTheClientSideEnded("request");
    ASSERT_TRUE(session.server.Send("first part"));
    EXPECT_EQ(session.client.Read(10), "first part");

    QElapsedTimer waited;
    waited.start();
    TPeerSocket newcomer = TPeerSocket::Connect(localPort);
    ASSERT_TRUE(newcomer.Send("newcomer's request"));
    bool reset = true;
    EXPECT_EQ(newcomer.ReadToEnd(&reset, 10000), BusyText(localPort));
    EXPECT_GE(waited.elapsed(), 500);  // not at once
    EXPECT_FALSE(reset);

    ASSERT_TRUE(session.server.Send("last part"));
    session.server.Close();
    EXPECT_EQ(session.client.ReadToEnd(&reset, 5000), "last part");
    EXPECT_FALSE(reset);
    session.client.Close();
    EXPECT_TRUE(Pump([&] { return !modul->FBusy; }));
}

}  // namespace

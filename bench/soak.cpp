// The client and remote ends of bench/soak.sh: mixed traffic through every server of a running
// TarnixDNS for a given time, every byte checked, while the program's memory and descriptors
// are sampled. Prints a table; exits 1 when any case failed.
//
//   tarnix-soak --pid PID --to P --at P --servers N [--ipv6 N] [--seconds S] [--seed N]
//               [--cases ROW,...]
//
// Server i forwards port to+i to port at+i, where this program listens as the remote end; the
// last --ipv6 servers over ::1 (clients connect to [::1]:to+i, the remote end listens on ::1),
// the others over 127.0.0.1. --cases runs only the cases of those rows of the table (counted
// from 1).
#include <dirent.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "BenchNet.h"
#include "ProcStats.h"

namespace {

using namespace bench;

constexpr std::size_t Chunk = 256 * 1024;
constexpr std::size_t MiB = 1024 * 1024;
constexpr int AcceptTimeoutMs = 5000;
constexpr int EndTimeoutMs = 10000;
constexpr int SampleMs = 250;
constexpr int SettleMs = 3000;  // after the last case, before the final figures

// The order is shared: a value is also the index into CaseNames and Tallies, and that index plus
// one is the row number --cases takes. A new case goes before CaseCount and needs a name at the
// same position and a branch in RunCase.
enum Case {
    BulkUp,
    BulkDown,
    BulkBothWays,
    RoundTrips,
    Sessions,
    NewcomersAtBusyPort,
    NewcomersWhilePaused,
    ClientResets,
    RemoteResets,
    HalfCloseAnswer,
    HalfCloseBothWays,
    CaseCount
};

// A name left out here still compiles, because the array's size comes from CaseCount; the last
// entry would then be a null pointer.
constexpr std::array<const char*, CaseCount> CaseNames = {
    "bulk client to remote",
    "bulk remote to client",
    "bulk both ways at once",
    "round trips",
    "sequential sessions",
    "newcomers at a busy port",
    "newcomers while both paused",
    "client resets",
    "remote resets",
    "half-close, then the answer",
    "half-close both ways",
};

// Atomic because the threads of all servers, and the background threads of their cases, add to the
// same tallies at once.
struct Tally {
    std::atomic<long> Runs{0};
    std::atomic<long> Failed{0};
    std::atomic<std::uint64_t> Bytes{0};  // checked against the pattern
};

std::array<Tally, CaseCount> Tallies;
std::mutex OutputLock;

// A thread whose exception Join throws again.
class Background {
  public:
    explicit Background(std::function<void()> work)
        : FThread([this, work = std::move(work)] {
              // An exception that left the thread's function would end the whole program, so it is
              // kept for Join to throw on the waiting thread.
              try {
                  work();
              } catch (...) {
                  FError = std::current_exception();
              }
          }) {}
    // The thread's function holds this, so the object must stay where it was built.
    Background(const Background&) = delete;
    Background& operator=(const Background&) = delete;
    // Joins without throwing, for when a case fails before it reaches Join. The work refers to the
    // case's local variables, so it must have ended before they go; a Background is therefore
    // declared after what it uses, and is destroyed first.
    ~Background() {
        if (FThread.joinable()) {
            FThread.join();
        }
    }
    void Join() {
        FThread.join();
        if (FError) {
            std::rethrow_exception(FError);
        }
    }

  private:
    // Declared before FThread so that it exists when the thread starts: members are built in this
    // order, and the work may fail at once.
    std::exception_ptr FError;
    std::thread FThread;
};

// Closes with a reset instead of a FIN.
void Reset(Socket& socket) {
    // Lingering switched on with a time of 0 makes close drop unsent data and send a reset.
    const linger abort{1, 0};
    ::setsockopt(socket.Handle(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    socket.Close();
}

void SendPattern(Socket& socket, std::uint64_t bytes, std::uint64_t start) {
    const Pattern& pattern = Pattern::Get();
    for (std::uint64_t sent = 0; sent < bytes;) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(Chunk, bytes - sent));
        socket.SendAll(pattern.At(start + sent), size);
        sent += size;
    }
}

// Sends the pattern until the send fails; returns the errno of the failure, 0 when every
// byte went out.
int SendUntilRefused(Socket& socket, std::uint64_t bytes, std::uint64_t start) {
    const Pattern& pattern = Pattern::Get();
    for (std::uint64_t sent = 0; sent < bytes;) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(Chunk, bytes - sent));
        // MSG_NOSIGNAL turns a write to a broken connection into EPIPE; without it the SIGPIPE
        // signal would end this program. An interrupted call counts as 0 bytes sent and is tried
        // again.
        const ssize_t count = ::send(socket.Handle(), pattern.At(start + sent), size, MSG_NOSIGNAL);
        if (count < 0 && errno != EINTR) {
            return errno;
        }
        sent += count > 0 ? static_cast<std::uint64_t>(count) : 0;
    }
    return 0;
}

// Reads exactly bytes and checks each against the pattern stream from start.
void ExpectPattern(Socket& socket, std::uint64_t bytes, std::uint64_t start, Case what) {
    const Pattern& pattern = Pattern::Get();
    std::vector<char> buffer(Chunk);
    for (std::uint64_t got = 0; got < bytes;) {
        // Never asks for more than is still due, so surplus bytes stay in the socket, where
        // ExpectEnd finds them. With bytes at 0 nothing is read and the call returns at once,
        // which Bulk relies on for the direction it does not use.
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(Chunk, bytes - got));
        std::size_t count = 0;
        try {
            count = socket.ReceiveSome(buffer.data(), want);
        } catch (const Failure& error) {
            throw Failure(error.what() + (" after " + std::to_string(got) + " of " +
                                          std::to_string(bytes) + " bytes"));
        }
        if (count == 0) {
            throw Failure("the stream ended after " + std::to_string(got) + " of " +
                          std::to_string(bytes) + " bytes");
        }
        const char* expected = pattern.At(start + got);
        if (std::memcmp(buffer.data(), expected, count) != 0) {
            // The position reported counts from the start of this call: with 262144 bytes already
            // checked and a difference at offset 10 of the buffer, it is byte 262154.
            const auto at = std::mismatch(buffer.data(), buffer.data() + count, expected).first;
            throw Failure("byte " + std::to_string(got + (at - buffer.data())) + " of " +
                          std::to_string(bytes) + " differs");
        }
        got += count;
        // Counted only after the comparison, so the table's figure holds no bytes that differed.
        Tallies[what].Bytes += count;
    }
}

// Everything up to the end of the stream, a reset counting as an end.
std::string ReadToEnd(Socket& socket) {
    std::string bytes;
    char buffer[256];
    for (;;) {
        const ssize_t count = ::recv(socket.Handle(), buffer, sizeof buffer, 0);
        if (count > 0) {
            bytes.append(buffer, static_cast<std::size_t>(count));
        } else if (count == 0 || errno == ECONNRESET) {
            return bytes;
        } else if (errno != EINTR) {
            throw Failure(std::string("recv: ") + std::strerror(errno));
        }
    }
}

// Runs the steps at once, each on a thread of its own; throws one failure that names every step
// that failed.
void AtOnce(const std::vector<std::pair<std::string, std::function<void()>>>& steps) {
    // One slot per step, sized before any thread starts: each thread writes its own and it is read
    // only after that thread's join, so no lock is needed.
    std::vector<std::string> failures(steps.size());
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        threads.emplace_back([&steps, &failures, i] {
            try {
                steps[i].second();
            } catch (const std::exception& error) {
                failures[i] = steps[i].first + ": " + error.what();
            }
        });
    }
    std::string failed;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        // Every thread is joined before anything is thrown, since they refer to steps and
        // failures. Two failed steps give one text such as "client: ...; remote: ...".
        threads[i].join();
        if (!failures[i].empty()) {
            failed += (failed.empty() ? "" : "; ") + failures[i];
        }
    }
    if (!failed.empty()) {
        throw Failure(failed);
    }
}

enum class End { Clean, Reset };

// Waits for the end of the stream with no byte before it.
End ExpectEnd(Socket& socket, const std::string& side) {
    char byte;
    const auto deadline = Clock::now() + std::chrono::milliseconds(EndTimeoutMs);
    // Data, a clean end and a reset are told apart by one-byte reads. EINTR and EAGAIN, which a
    // socket with a receive timeout gives, only go round again, until the deadline ends the wait
    // with a failure.
    while (Clock::now() < deadline) {
        const ssize_t count = ::recv(socket.Handle(), &byte, 1, 0);
        if (count == 0) {
            return End::Clean;
        }
        if (count > 0) {
            throw Failure(side + ": a byte came where the stream should end");
        }
        if (errno == ECONNRESET) {
            return End::Reset;
        }
        if (errno != EINTR && errno != EAGAIN) {
            throw Failure(side + ": " + std::strerror(errno));
        }
    }
    throw Failure(side + ": no end of stream within " + std::to_string(EndTimeoutMs) + " ms");
}

void ExpectCleanEnd(Socket& socket, const std::string& side) {
    if (ExpectEnd(socket, side) != End::Clean) {
        throw Failure(side + ": a reset where a clean end was due");
    }
}

// One server of the program and the remote end behind it.
class Server {
  public:
    // The listener opens here, before Run, so the remote end is ready before the first client
    // connects. The list of cases must not be empty: Run draws an index up to its size minus one.
    Server(int index, const Host& host, int to, int at, unsigned seed, std::vector<Case> cases)
        : FIndex(index),
          FHost(host),
          FTo(to),
          FListener(Socket::Listen(host, at)),
          FRandom(seed),
          FCases(std::move(cases)) {}

    void Run(Clock::time_point until) {
        // The time is checked between cases only; a case begun just before the end still runs to
        // its finish.
        while (Clock::now() < until) {
            const Case what = FCases[Pick(0, FCases.size() - 1)];
            ++Tallies[what].Runs;
            try {
                RunCase(what);
                // Checked after each case, so that a stray connection is charged to the case that
                // just ran and is not taken for the next one's remote end.
                ExpectNoStray();
            } catch (const std::exception& error) {
                ++Tallies[what].Failed;
                {
                    // Held for the message only, so it comes out whole; Recover sleeps outside the
                    // lock and does not hold up the other servers.
                    const std::lock_guard lock(OutputLock);
                    std::cerr << "FAILED: " << CaseNames[what] << " on server " << FIndex << " ("
                              << FHost.Bracketed() << ":" << FTo << "): " << error.what()
                              << std::endl;
                }
                Recover();
            }
        }
    }

  private:
    // Both bounds can be drawn. FRandom has no lock, so only the server's own thread may call
    // this; the work given to other threads uses values drawn outside it.
    std::uint64_t Pick(std::uint64_t low, std::uint64_t high) {
        return std::uniform_int_distribution<std::uint64_t>(low, high)(FRandom);
    }

    struct Pair {
        Socket Client;
        Socket Remote;
    };

    Pair Open() {
        Pair pair;
        pair.Client = Socket::Connect(FHost, FTo);
        // Takes whichever connection comes next at the remote end as the partner of this client.
        // That pairing holds only while no connection is left over from before, which
        // ExpectNoStray and Recover see to.
        pair.Remote = FListener.Accept(AcceptTimeoutMs);
        if (!pair.Remote.IsOpen()) {
            throw Failure("the connection did not reach the remote end");
        }
        return pair;
    }

    void RunCase(Case what) {
        switch (what) {
            case BulkUp:
                return Bulk(true, false);
            case BulkDown:
                return Bulk(false, true);
            case BulkBothWays:
                return Bulk(true, true);
            case RoundTrips:
                return Echo();
            case Sessions:
                return Sequential();
            case NewcomersAtBusyPort:
                return Newcomers(false);
            case NewcomersWhilePaused:
                return Newcomers(true);
            case ClientResets:
                return Resets(true);
            case RemoteResets:
                return Resets(false);
            case HalfCloseAnswer:
                return HalfClosedRequest();
            case HalfCloseBothWays:
                return HalfClosedBothWays();
            case CaseCount:
                break;
        }
    }

    // One way: the sender ends its stream and the other side sees every byte, then a clean
    // end, and closes. Both ways: each side reads what the other sent, then the remote closes.
    void Bulk(bool up, bool down) {
        Pair pair = Open();
        // Between 1 MiB and 16 MiB plus up to 4095 bytes, so the last piece is rarely a full
        // chunk: draws of 3 and 100 give 3145828 bytes. A direction that is not used gets 0.
        const std::uint64_t upBytes = up ? Pick(1, 16) * MiB + Pick(0, 4095) : 0;
        const std::uint64_t downBytes = down ? Pick(1, 16) * MiB + Pick(0, 4095) : 0;
        const std::uint64_t upStart = Pick(0, Pattern::Period);
        const std::uint64_t downStart = Pick(0, Pattern::Period);
        const bool both = up && down;
        const Case what = both ? BulkBothWays : (up ? BulkUp : BulkDown);
        Background clientSends([&] {
            SendPattern(pair.Client, upBytes, upStart);
            // With one stream the sender's shutdown is the end the reader waits for. With two,
            // neither side shuts down; the remote's close below ends the session.
            if (!both && up) {
                pair.Client.ShutdownWrite();
            }
        });
        Background remoteSends([&] {
            SendPattern(pair.Remote, downBytes, downStart);
            if (!both && down) {
                pair.Remote.ShutdownWrite();
            }
        });
        // Runs beside the client's reading, because with both streams flowing a side that nobody
        // reads would fill its buffers and stall its sender.
        Background remoteReads([&] { ExpectPattern(pair.Remote, upBytes, upStart, what); });
        ExpectPattern(pair.Client, downBytes, downStart, what);
        remoteReads.Join();
        clientSends.Join();
        remoteSends.Join();
        if (both) {
            // By now each side has read all that was sent to it. That matters for the clean end
            // expected next: on Linux, closing a socket with unread bytes sends a reset.
            pair.Remote.Close();
            ExpectCleanEnd(pair.Client, "client");
        } else if (up) {
            ExpectCleanEnd(pair.Remote, "remote");
            pair.Remote.Close();
            // The checked stream has already ended cleanly, so here either kind of end will do;
            // only a stray byte, another error or no end at all fails the case.
            ExpectEnd(pair.Client, "client");
        } else {
            ExpectCleanEnd(pair.Client, "client");
            pair.Client.Close();
            ExpectEnd(pair.Remote, "remote");
        }
    }

    // Requests of 1 byte to 16 KiB, each echoed by the remote end.
    void Echo() {
        Pair pair = Open();
        pair.Client.NoDelay();
        pair.Remote.NoDelay();
        const Pattern& pattern = Pattern::Get();
        const auto count = Pick(100, 400);
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::uint64_t size = Pick(1, 16 * 1024);
            const std::uint64_t start = Pick(0, Pattern::Period);
            // This one thread plays both ends in turn, so the whole message must fit into the
            // buffers on the way before anything reads it. That is why sizes stay at 16 KiB or
            // less.
            pair.Client.SendAll(pattern.At(start), size);
            ExpectPattern(pair.Remote, size, start, RoundTrips);
            pair.Remote.SendAll(pattern.At(start), size);
            ExpectPattern(pair.Client, size, start, RoundTrips);
        }
        pair.Client.Close();
        ExpectEnd(pair.Remote, "remote");
    }

    // Short sessions one after the other, either side closing first.
    void Sequential() {
        const auto count = Pick(20, 60);
        for (std::uint64_t i = 0; i < count; ++i) {
            Pair pair = Open();
            const std::uint64_t start = Pick(0, Pattern::Period);
            SendPattern(pair.Client, 64, start);
            ExpectPattern(pair.Remote, 64, start, Sessions);
            // The answer goes on where the request stopped: from a start of 1000, the request
            // covers positions 1000 to 1063 and the answer 1064 to 1319.
            SendPattern(pair.Remote, 256, start + 64);
            ExpectPattern(pair.Client, 256, start + 64, Sessions);
            // The remote closes in even rounds, and its client must see a clean end; in odd rounds
            // the client closes and the remote may see either kind.
            if (i % 2 == 0) {
                pair.Remote.Close();
                ExpectCleanEnd(pair.Client, "client");
            } else {
                pair.Client.Close();
                ExpectEnd(pair.Remote, "remote");
            }
        }
    }

    // Newcomers while a session carries a stream to its client (paused: while neither peer
    // reads and both keep sending). Each gets the refusal; the session loses nothing.
    void Newcomers(bool paused) {
        const Case what = paused ? NewcomersWhilePaused : NewcomersAtBusyPort;
        Pair pair = Open();
        const std::uint64_t bytes = Pick(4, 32) * MiB;
        const std::uint64_t upBytes = paused ? Pick(4, 16) * MiB : 0;
        const std::uint64_t start = Pick(0, Pattern::Period);
        std::atomic<bool> newcomersDone{false};
        const auto waitForNewcomers = [&] {
            while (!newcomersDone) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        };
        // Even if the stream is through before the last newcomer, the port stays busy: the pair is
        // closed only after all newcomers are done.
        Background remoteSends([&] { SendPattern(pair.Remote, bytes, start); });
        Background clientSends([&] { SendPattern(pair.Client, upBytes, start); });
        Background clientReads([&] {
            if (paused) {
                waitForNewcomers();
            }
            ExpectPattern(pair.Client, bytes, start, what);
        });
        // Waits in both variants, but has something to read only when paused; otherwise upBytes is
        // 0 and it returns as soon as the wait is over.
        Background remoteReads([&] {
            waitForNewcomers();
            ExpectPattern(pair.Remote, upBytes, start, what);
        });
        // Gives both senders time to fill the buffers on the way, so that the newcomers arrive
        // while the session is at a standstill.
        if (paused) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // Compared as a whole, so missing or additional text fails too: for port 5000 it must be
        // exactly "Port 5000 busy!!".
        const std::string refusal = "Port " + std::to_string(FTo) + " busy!!";
        const auto count = Pick(10, paused ? 200 : 50);
        // Kept as text and thrown only after the joins. Throwing inside the loop would skip
        // setting newcomersDone, and the destructors would then wait forever for readers that are
        // still waiting for it.
        std::string failure;
        for (std::uint64_t i = 0; i < count && failure.empty(); ++i) {
            try {
                Socket newcomer = Socket::ConnectForAnswer(FHost, FTo);
                const std::string got = ReadToEnd(newcomer);
                if (got != refusal) {
                    failure = "newcomer " + std::to_string(i) + " got \"" + got + "\"";
                }
            } catch (const std::exception& error) {
                failure = "newcomer " + std::to_string(i) + ": " + error.what();
            }
        }
        newcomersDone = true;
        clientReads.Join();
        remoteReads.Join();
        remoteSends.Join();
        clientSends.Join();
        if (!failure.empty()) {
            throw Failure(failure);
        }
        pair.Remote.Close();
        ExpectCleanEnd(pair.Client, "client");
    }

    // One side streams; the other reads a little, checks it and resets. The streaming side
    // must be refused promptly rather than get everything "delivered".
    void Resets(bool clientResets) {
        const Case what = clientResets ? ClientResets : RemoteResets;
        Pair pair = Open();
        Socket& streaming = clientResets ? pair.Remote : pair.Client;
        Socket& resetting = clientResets ? pair.Client : pair.Remote;
        const std::uint64_t start = Pick(0, Pattern::Period);
        // A ceiling of 4 GiB, so that a stream which is never refused ends as a failed case
        // instead of going on without limit.
        constexpr std::uint64_t Endless = 4096 * MiB;
        // Written by the background thread and read only after Join, so it needs no atomic.
        int refusal = 0;
        Background streams([&] { refusal = SendUntilRefused(streaming, Endless, start); });
        ExpectPattern(resetting, Pick(1, 1024) * 1024, start, what);
        Reset(resetting);
        streams.Join();
        // Either error proves the reset came through; which one send reports depends on whether
        // the reset has already been reported on that socket.
        if (refusal != ECONNRESET && refusal != EPIPE) {
            throw Failure(refusal == 0 ? std::string("the streaming side sent 4 GiB unrefused")
                                       : std::string("the streaming side's send failed with ") +
                                             std::strerror(refusal));
        }
    }

    // 1 byte to 4 MiB, small sizes as likely as large ones.
    std::uint64_t PickSize() { return Pick(1, std::uint64_t{1} << Pick(0, 22)); }

    // The client sends its request and ends its stream; the remote end reads the request to its
    // end, then answers and closes. Every byte of both, and clean ends: a half-closed session
    // goes on the other way.
    void HalfClosedRequest() {
        Pair pair = Open();
        // PickSize draws an exponent first and then a size up to that power of two: 10 allows 1 to
        // 1024 bytes, 22 allows up to 4194304. A plain draw over the whole range would hardly ever
        // give a small size.
        const std::uint64_t requestBytes = PickSize();
        const std::uint64_t answerBytes = PickSize();
        const std::uint64_t requestStart = Pick(0, Pattern::Period);
        const std::uint64_t answerStart = Pick(0, Pattern::Period);
        AtOnce({{"client",
                 [&] {
                     SendPattern(pair.Client, requestBytes, requestStart);
                     // Ends only the sending direction; the client still has the answer to read on
                     // the same socket.
                     pair.Client.ShutdownWrite();
                     ExpectPattern(pair.Client, answerBytes, answerStart, HalfCloseAnswer);
                     ExpectCleanEnd(pair.Client, "at the end of the answer");
                 }},
                {"remote", [&] {
                     ExpectPattern(pair.Remote, requestBytes, requestStart, HalfCloseAnswer);
                     // The answer starts only after the end of the request has arrived, so all of
                     // it has to travel through a session that is already half closed.
                     ExpectCleanEnd(pair.Remote, "at the end of the request");
                     SendPattern(pair.Remote, answerBytes, answerStart);
                     pair.Remote.Close();
                 }}});
    }

    // Both sides stream at once, and each ends its stream when it has sent everything: each
    // must get every byte of the other's stream, then a clean end.
    void HalfClosedBothWays() {
        Pair pair = Open();
        const std::uint64_t upBytes = PickSize();
        const std::uint64_t downBytes = PickSize();
        const std::uint64_t upStart = Pick(0, Pattern::Period);
        const std::uint64_t downStart = Pick(0, Pattern::Period);
        const auto sends = [](Socket& socket, std::uint64_t bytes, std::uint64_t start) {
            SendPattern(socket, bytes, start);
            // A shutdown and not a close, because another thread is still reading from the same
            // socket.
            socket.ShutdownWrite();
        };
        const auto reads = [](Socket& socket, std::uint64_t bytes, std::uint64_t start) {
            ExpectPattern(socket, bytes, start, HalfCloseBothWays);
            ExpectCleanEnd(socket, "at the end");
        };
        // Each socket is used by two threads, one per direction. All four run together so that
        // neither sender has to wait for a reader that has not started.
        AtOnce({{"client sending", [&] { sends(pair.Client, upBytes, upStart); }},
                {"remote sending", [&] { sends(pair.Remote, downBytes, downStart); }},
                {"remote reading", [&] { reads(pair.Remote, upBytes, upStart); }},
                {"client reading", [&] { reads(pair.Client, downBytes, downStart); }}});
    }

    // No connection may reach the remote end beyond the ones a case opened itself.
    void ExpectNoStray() {
        // With a timeout of 0 this looks only at connections already waiting.
        if (FListener.Accept(0).IsOpen()) {
            throw Failure("a connection reached the remote end that no case opened");
        }
    }

    // After a failure: give the program time to end what is left, then drop stray connections.
    void Recover() {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        while (FListener.Accept(0).IsOpen()) {
        }
    }

    int FIndex;
    Host FHost;
    int FTo;
    Socket FListener;
    std::mt19937_64 FRandom;
    std::vector<Case> FCases;
};

int CountDescriptors(int pid) {
    const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return -1;
    }
    int count = 0;
    while (const dirent* entry = ::readdir(dir)) {
        // Skips the folder's own "." and ".." entries; the others stand for one descriptor each.
        count += entry->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(dir);
    return count;
}

// A figure that cannot be read is -1, which is below any real one, so it never raises the peak.
struct Sample {
    long RssKib = -1;
    int Descriptors = -1;
};

Sample Take(int pid) {
    return {StatusKib(pid, "VmRSS"), CountDescriptors(pid)};
}

std::string Mib(long kib) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", static_cast<double>(kib) / 1024);
    return text;
}

std::string Argument(int argc, char** argv, const std::string& name, const std::string& fallback) {
    // Stops before the last argument, so an option at the very end without a value gets the
    // fallback. When an option is given twice, the first one counts.
    for (int i = 1; i + 1 < argc; ++i) {
        if (argv[i] == "--" + name) {
            return argv[i + 1];
        }
    }
    return fallback;
}

}  // namespace

int main(int argc, char** argv) {
    const int pid = std::stoi(Argument(argc, argv, "pid", "0"));
    const int to = std::stoi(Argument(argc, argv, "to", "0"));
    const int at = std::stoi(Argument(argc, argv, "at", "0"));
    const int servers = std::stoi(Argument(argc, argv, "servers", "4"));
    const int ipv6 = std::stoi(Argument(argc, argv, "ipv6", "0"));
    const double seconds = std::stod(Argument(argc, argv, "seconds", "300"));
    const unsigned seed = static_cast<unsigned>(
        std::stoul(Argument(argc, argv, "seed", std::to_string(std::random_device()()))));
    // Rows of the table, counted from 1, to run only those cases.
    std::vector<Case> cases;
    std::stringstream rows(Argument(argc, argv, "cases", ""));
    // "3,5" selects BulkBothWays and Sessions. Numbers outside the table are dropped, and if none
    // is left all cases run. A row named twice is drawn twice as often, since Run picks evenly
    // from the list.
    for (std::string row; std::getline(rows, row, ',');) {
        const int index = std::stoi(row) - 1;
        if (index >= 0 && index < CaseCount) {
            cases.push_back(static_cast<Case>(index));
        }
    }
    if (cases.empty()) {
        for (int what = 0; what < CaseCount; ++what) {
            cases.push_back(static_cast<Case>(what));
        }
    }
    if (pid <= 0 || to <= 0 || at <= 0 || ipv6 < 0 || ipv6 > servers) {
        std::cerr << "usage: tarnix-soak --pid PID --to P --at P --servers N [--ipv6 N] "
                     "[--seconds S] [--seed N] [--cases ROW,...]\n";
        return 2;
    }
    // The seed is printed even when it was drawn at random, so that it can be passed to --seed for
    // the same draws.
    std::cout << "seed " << seed << ", " << servers << " servers (" << ipv6 << " over ::1), "
              << seconds << " s\n";

    // Taken before any traffic, as the figure to compare the final one with.
    const Sample start = Take(pid);
    Sample peak = start;
    const auto until = Clock::now() + std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    std::vector<std::unique_ptr<Server>> remotes;
    for (int i = 0; i < servers; ++i) {
        const Host host = i < servers - ipv6 ? Host() : Host::Ipv6Loopback();
        remotes.push_back(std::make_unique<Server>(i + 1, host, to + i, at + i, seed + i, cases));
    }
    // Started only after remotes is complete: every listener is then open, and the references the
    // threads hold to its elements stay valid because it no longer grows.
    std::vector<std::thread> workers;
    // Starts at the full count and is only lowered by the threads, so the sampling loop cannot see
    // 0 before they have begun.
    std::atomic<int> running{servers};
    for (auto& server : remotes) {
        workers.emplace_back([&server, &running, until] {
            server->Run(until);
            --running;
        });
    }
    const auto sample = [&] {
        const Sample now = Take(pid);
        peak.RssKib = std::max(peak.RssKib, now.RssKib);
        peak.Descriptors = std::max(peak.Descriptors, now.Descriptors);
        return now;
    };
    while (running > 0) {
        sample();
        std::this_thread::sleep_for(std::chrono::milliseconds(SampleMs));
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // Lets the program finish the last sessions first, so that the final figures show what it
    // keeps and not what it is still closing.
    std::this_thread::sleep_for(std::chrono::milliseconds(SettleMs));
    const Sample final = sample();

    long failed = 0;
    std::cout << "\n| case | runs | failed | MiB checked |\n|---|---|---|---|\n";
    for (int what = 0; what < CaseCount; ++what) {
        const Tally& tally = Tallies[what];
        failed += tally.Failed;
        // Bytes go to KiB here and to MiB in Mib: 3145728 becomes 3072 and prints as 3.0. The
        // workers are joined, so the counts no longer change.
        std::cout << "| " << CaseNames[what] << " | " << tally.Runs.load() << " | "
                  << tally.Failed.load() << " | " << Mib(static_cast<long>(tally.Bytes / 1024))
                  << " |\n";
    }
    std::cout << "\n| program | at start | peak | final |\n|---|---|---|---|\n"
              << "| memory (VmRSS), MiB | " << Mib(start.RssKib) << " | " << Mib(peak.RssKib)
              << " | " << Mib(final.RssKib) << " |\n"
              << "| open descriptors | " << start.Descriptors << " | " << peak.Descriptors << " | "
              << final.Descriptors << " |\n\n";
    // StatusKib gives -1 when the process has no status to read. This comes before the verdict on
    // the cases, so a program that ended fails the run even if no case did.
    if (final.RssKib < 0) {
        std::cout << "FAILED: the program is gone\n";
        return 1;
    }
    std::cout << (failed == 0 ? "every byte checked out\n" : "FAILED: some cases failed (above)\n");
    return failed == 0 ? 0 : 1;
}

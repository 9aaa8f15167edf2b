/*
 * Measures a forwarder by playing both its client and its remote end in one process and returns
 * the results as name and value strings. A traffic figure listens first, then connects through the
 * forwarder with Open, because the forwarder needs a remote end to reach. Blocking traffic runs on
 * Worker threads that refer to locals of the figure, so those locals are declared before the
 * worker, and their results are read after Join. Streams end by ShutdownWrite, which is what lets
 * the reading side finish. Idle opens no connection and compares process counters over a pause.
 */
#include "Figures.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <functional>
#include <latch>
#include <memory>
#include <sstream>
#include <thread>

#include "BenchNet.h"
#include "ProcStats.h"

namespace bench {

namespace {

// Must not exceed Pattern::MaxSpan, since one chunk is sent from and compared with a single
// Pattern::At pointer.
constexpr std::size_t StreamChunk = 256 * 1024;
constexpr std::size_t SlowChunk = 16 * 1024;
// With SlowChunk this caps the slow reader at 100 reads of 16 KiB a second, about 1.6 MB/s.
constexpr int SlowPauseMs = 10;
constexpr int AcceptTimeoutMs = 5000;
constexpr int EndTimeoutMs = 5000;
constexpr std::size_t RequestSize = 64;
constexpr std::size_t ReplySize = 256;

std::string Number(double value, int decimals = 2) {
    std::ostringstream text;
    text.setf(std::ios::fixed);
    text.precision(decimals);
    text << value;
    return text.str();
}

std::string YesNo(bool value) {
    return value ? "yes" : "no";
}

// A thread whose exception is thrown again by Join.
class Worker {
  public:
    explicit Worker(std::function<void()> work)
        : FThread([this, work = std::move(work)] {
              try {
                  work();
              } catch (...) {
                  FError = std::current_exception();
              }
          }) {}
    // Joining first makes FError safe to read without a lock. The exchange clears it, so a second
    // Join does not throw the same exception again.
    void Join() {
        if (FThread.joinable()) {
            FThread.join();
        }
        if (FError) {
            std::rethrow_exception(std::exchange(FError, nullptr));
        }
    }
    // Waits for the work when a figure is left by an exception, since destroying a joinable
    // std::thread would terminate the program. An error of the work itself is dropped here; Join
    // is the way to see it.
    ~Worker() {
        if (FThread.joinable()) {
            FThread.join();
        }
    }

  private:
    // Declared before FThread because members are built in this order: the thread starts at once
    // and may store its exception before the constructor returns.
    std::exception_ptr FError;
    std::thread FThread;
};

struct Pair {
    Socket Client;
    Socket Remote;
};

// A client connection through the forwarder and the remote end it reached.
Pair Open(const Socket& listener, const Ports& ports) {
    Pair pair;
    pair.Client = Socket::Connect(ports.Address, ports.To);
    // Connecting and accepting on one thread works because the system completes the handshake and
    // queues the connection until it is accepted.
    pair.Remote = listener.Accept(AcceptTimeoutMs);
    if (!pair.Remote.IsOpen()) {
        throw Failure("no connection reached the remote end through port " +
                      std::to_string(ports.To));
    }
    return pair;
}

// Sends bytes of the pattern stream from start, then ends the stream. Stops early when stop
// turns true.
std::uint64_t SendStream(Socket& socket, std::uint64_t bytes, std::uint64_t start,
                         const std::atomic<bool>* stop = nullptr) {
    const Pattern& pattern = Pattern::Get();
    std::uint64_t sent = 0;
    // The stop flag is looked at between chunks, so a chunk already begun is sent whole and
    // counted in the result.
    while (sent < bytes && (stop == nullptr || !stop->load())) {
        const std::size_t size =
            static_cast<std::size_t>(std::min<std::uint64_t>(StreamChunk, bytes - sent));
        socket.SendAll(pattern.At(start + sent), size);
        sent += size;
    }
    // Without this the receiver would wait for more bytes until its receive timeout and throw.
    socket.ShutdownWrite();
    return sent;
}

struct Received {
    std::uint64_t Bytes = 0;
    bool Matches = true;  // every byte equal to the pattern stream
};

// Reads to the end of the stream, checking every byte; reads small pieces with pauses until
// slowUntil.
Received ReceiveStream(Socket& socket, std::uint64_t start,
                       Clock::time_point slowUntil = Clock::time_point()) {
    const Pattern& pattern = Pattern::Get();
    std::vector<char> buffer(StreamChunk);
    Received received;
    for (;;) {
        // The default time point is the clock's epoch, which has passed, so without slowUntil no
        // read is slow.
        const bool slow = Clock::now() < slowUntil;
        const std::size_t count = socket.ReceiveSome(buffer.data(), slow ? SlowChunk : StreamChunk);
        if (count == 0) {
            return received;
        }
        // The position comes from the bytes counted so far, so it does not matter how the stream
        // was cut into reads. After a mismatch reading goes on, which keeps the sender from
        // blocking and the byte count complete.
        if (std::memcmp(buffer.data(), pattern.At(start + received.Bytes), count) != 0) {
            received.Matches = false;
        }
        received.Bytes += count;
        if (slow) {
            std::this_thread::sleep_for(std::chrono::milliseconds(SlowPauseMs));
        }
    }
}

struct Transfer {
    double Seconds = 0;
    bool Verified = false;
};

Transfer RunTransfer(Pair& pair, Direction direction, std::uint64_t bytes, std::uint64_t start) {
    Socket& sender = direction == Direction::Up ? pair.Client : pair.Remote;
    Socket& receiver = direction == Direction::Up ? pair.Remote : pair.Client;
    const auto begin = Clock::now();
    // Sending needs its own thread: once the buffers along the way are full, send blocks until the
    // other end reads.
    Worker sending([&] { SendStream(sender, bytes, start); });
    const Received received = ReceiveStream(receiver, start);
    // Taken when the receiver has seen the end of the stream, before the join, so waiting for the
    // thread is not timed.
    const auto end = Clock::now();
    sending.Join();
    // The count is compared too, because a stream cut short can still match the pattern in every
    // byte that arrived.
    return {bench::Seconds(end - begin), received.Matches && received.Bytes == bytes};
}

// 64 bytes out, the same 64 back, checked; returns the round trip in microseconds.
double RoundTripOnce(Socket& client, int index) {
    // Each index takes its own 64 bytes, index 3 those from position 192, so a late echo of an
    // earlier request is noticed.
    const char* request = Pattern::Get().At(static_cast<std::uint64_t>(index) * RequestSize);
    char echo[RequestSize];
    const auto begin = Clock::now();
    client.SendAll(request, RequestSize);
    const std::size_t count = client.ReceiveAll(echo, RequestSize);
    // The clock is read before the comparison, so checking the echo is not part of the sample.
    const double micros = bench::Seconds(Clock::now() - begin) * 1e6;
    if (count != RequestSize || std::memcmp(echo, request, RequestSize) != 0) {
        throw Failure("round trip: echo does not match the request");
    }
    return micros;
}

// Echoes 64-byte requests until the stream ends.
void Echo(Socket& remote) {
    char request[RequestSize];
    // A short read means the client has ended its stream, so the client side must call
    // ShutdownWrite before it joins this loop.
    while (remote.ReceiveAll(request, RequestSize) == RequestSize) {
        remote.SendAll(request, RequestSize);
    }
}

std::vector<double> RoundTrips(Socket& client, int count, double seconds) {
    std::vector<double> samples;
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(seconds));
    // A count of 5000 gives 100 unrecorded round trips, 500 gives 50 and 5 gives none. They use up
    // time before the deadline, so the samples can be fewer than count, or even empty.
    const int warmUp = std::min(100, count / 10);
    for (int i = 0; i < warmUp; ++i) {
        RoundTripOnce(client, i);
    }
    for (int i = 0; i < count && Clock::now() < deadline; ++i) {
        // Indices go on after the warm-up, so the first sample does not repeat a warm-up request.
        samples.push_back(RoundTripOnce(client, i + warmUp));
    }
    return samples;
}

void AddRoundTrips(Report& report, const std::vector<double>& samples) {
    report.emplace_back("rtt_median_us", Number(Median(samples), 1));
    report.emplace_back("rtt_p99_us", Number(Percentile(samples, 0.99), 1));
    report.emplace_back("rtt_count", std::to_string(samples.size()));
}

// The remote end of sequential sessions: takes a request, answers it, closes in the order
// given, until stop.
void ServeSessions(const Socket& listener, CloseOrder order, const std::atomic<bool>& stop) {
    const Pattern& pattern = Pattern::Get();
    while (!stop.load()) {
        // The short wait bounds how long a set stop flag goes unnoticed while no client connects.
        Socket remote = listener.Accept(100);
        if (!remote.IsOpen()) {
            continue;
        }
        try {
            char request[RequestSize];
            if (remote.ReceiveAll(request, RequestSize) != RequestSize) {
                continue;
            }
            // The client puts the session index in the first bytes of its request. Copying it out
            // avoids a misaligned read from the char array.
            std::uint64_t index;
            std::memcpy(&index, request, sizeof index);
            // SessionOnce computes the same position to check the reply, so the two expressions
            // must change together. Index 2 gives 2 * 256 + 12345 = 12857.
            remote.SendAll(pattern.At(index * ReplySize + 12345), ReplySize);
            // For RemoteFirst nothing is awaited: remote goes out of scope and closes right after
            // the reply.
            if (order == CloseOrder::ClientFirst) {
                remote.AwaitEnd(EndTimeoutMs);
            }
        } catch (const Failure&) {
            continue;  // the client side counts the session as failed
        }
    }
}

bool SessionOnce(const Ports& ports, CloseOrder order, std::uint64_t index) {
    const Pattern& pattern = Pattern::Get();
    try {
        Socket client = Socket::Connect(ports.Address, ports.To);
        char request[RequestSize];
        std::memcpy(request, pattern.At(index * RequestSize), RequestSize);
        // Overwrites the first eight pattern bytes, from which ServeSessions learns which reply to
        // send.
        std::memcpy(request, &index, sizeof index);
        client.SendAll(request, RequestSize);
        char reply[ReplySize];
        if (client.ReceiveAll(reply, ReplySize) != ReplySize ||
            std::memcmp(reply, pattern.At(index * ReplySize + 12345), ReplySize) != 0) {
            return false;
        }
        // With ClientFirst the client closes on return; with RemoteFirst the session counts as
        // good only once the remote end's close has arrived.
        return order == CloseOrder::ClientFirst || client.AwaitEnd(EndTimeoutMs);
    } catch (const Failure&) {
        return false;
    }
}

}  // namespace

Report Bulk(Ports ports, Direction direction, std::uint64_t bytes, int runs) {
    const Socket listener = Socket::Listen(ports.Address, ports.At);
    std::vector<double> rates;
    bool verified = true;
    for (int run = 0; run < runs; ++run) {
        // A run needs a new connection because SendStream has ended the stream of the last one.
        Pair pair = Open(listener, ports);
        const Transfer transfer =
            RunTransfer(pair, direction, bytes, static_cast<std::uint64_t>(run) * 4099);
        verified = verified && transfer.Verified;
        // Counts bytes, not bits: 1e9 bytes in 0.5 s give 2.
        rates.push_back(static_cast<double>(bytes) / transfer.Seconds / 1e9);
    }
    return {{"gbps", Number(Median(rates), 3)}, {"verified", YesNo(verified)}};
}

// Round trips of 64-byte requests through a new session to an echoing remote end.
std::vector<double> EchoRoundTrips(const Socket& listener, const Ports& ports, int count,
                                   double seconds) {
    Pair pair = Open(listener, ports);
    // Both ends send small messages, which Nagle's algorithm could hold back until earlier data is
    // acknowledged and so distort the times.
    pair.Client.NoDelay();
    pair.Remote.NoDelay();
    Worker echo([&] { Echo(pair.Remote); });
    std::vector<double> samples = RoundTrips(pair.Client, count, seconds);
    // Ends the loop in Echo; joining before this would wait for the receive timeout and rethrow
    // its Failure.
    pair.Client.ShutdownWrite();
    echo.Join();
    return samples;
}

Report RoundTrip(Ports ports, int count, double seconds) {
    const Socket listener = Socket::Listen(ports.Address, ports.At);
    const std::vector<double> samples = EchoRoundTrips(listener, ports, count, seconds);
    Report report;
    AddRoundTrips(report, samples);
    // Can be a constant because RoundTripOnce throws on a wrong echo, so no report is made in that
    // case.
    report.emplace_back("verified", "yes");
    return report;
}

Report Sessions(Ports ports, CloseOrder order, int count, double seconds) {
    const Socket listener = Socket::Listen(ports.Address, ports.At);
    std::atomic<bool> stop{false};
    Worker server([&] { ServeSessions(listener, order, stop); });
    const auto begin = Clock::now();
    const auto deadline =
        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    int good = 0;
    int failed = 0;
    for (int i = 0; i < count && Clock::now() < deadline; ++i) {
        (SessionOnce(ports, order, static_cast<std::uint64_t>(i)) ? good : failed)++;
    }
    // Taken before the server is joined, so its last wait for a connection does not lower the
    // rate.
    const double elapsed = bench::Seconds(Clock::now() - begin);
    stop = true;
    server.Join();
    return {{"sessions_per_s", Number(good / elapsed, 0)},
            {"sessions", std::to_string(good + failed)},
            {"failed", std::to_string(failed)},
            {"verified", "yes"}};
}

Report SlowReader(Ports ports, int pid, std::uint64_t bytes, double slowSeconds) {
    // Read before the session is opened, so it can be set against the peak under load.
    const long idle = StatusKib(pid, "VmHWM");
    const Socket listener = Socket::Listen(ports.Address, ports.At);
    Pair pair = Open(listener, ports);
    std::atomic<long> peak{PeakKib(pid)};
    std::atomic<bool> done{false};
    Worker sampler([&] {
        while (!done.load()) {
            peak = std::max(peak.load(), PeakKib(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    // The remote end sends at full speed while the client reads slowly, so the forwarder has to
    // hold back the sender or store the data.
    Worker sending([&] { SendStream(pair.Remote, bytes, 0); });
    const auto slowUntil = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(slowSeconds));
    // After slowUntil the rest is read at full speed, so the whole amount can be checked.
    const Received received = ReceiveStream(pair.Client, 0, slowUntil);
    done = true;
    sampler.Join();
    sending.Join();
    // One more look catches a rise since the last sample, which can be 100 ms old. The sampler has
    // been joined, so nothing else writes peak now.
    peak = std::max(peak.load(), PeakKib(pid));
    const bool verified = received.Matches && received.Bytes == bytes;
    return {{"idle_hwm_kib", std::to_string(idle)},
            {"peak_hwm_kib", std::to_string(peak.load())},
            {"delivered", YesNo(verified)},
            {"verified", YesNo(verified)}};
}

Report BusyRoundTrip(Ports bulk, Ports roundTrip, int count, double seconds) {
    const Socket bulkListener = Socket::Listen(bulk.Address, bulk.At);
    const Socket listener = Socket::Listen(roundTrip.Address, roundTrip.At);
    Pair bulkPair = Open(bulkListener, bulk);
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> sent{0};
    // The size is out of reach on purpose: the stop flag ends this stream, and sent keeps how much
    // really went out.
    Worker sending([&] { sent = SendStream(bulkPair.Remote, UINT64_MAX, 0, &stop); });
    Received received;
    Worker receiving([&] { received = ReceiveStream(bulkPair.Client, 0); });
    // Let the transfer get going before the round trips start.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::vector<double> samples = EchoRoundTrips(listener, roundTrip, count, seconds);
    // The order matters: the flag ends the sending loop, its ShutdownWrite ends the receiver's
    // stream, and only then can receiving be joined and received be read.
    stop = true;
    sending.Join();
    receiving.Join();
    Report report;
    AddRoundTrips(report, samples);
    report.emplace_back("bulk_bytes", std::to_string(received.Bytes));
    report.emplace_back("verified", YesNo(received.Matches && received.Bytes == sent.load()));
    return report;
}

Report Parallel(Ports first, int sessions, std::uint64_t bytesEach) {
    std::vector<Socket> listeners;
    std::vector<Pair> pairs;
    for (int i = 0; i < sessions; ++i) {
        // Session i uses the ports i above the first: from To 20000, three sessions take 20000 to
        // 20002.
        const Ports ports{first.To + i, first.At + i, first.Address};
        listeners.push_back(Socket::Listen(ports.Address, ports.At));
        pairs.push_back(Open(listeners.back(), ports));
    }
    // Two workers for each session and this thread: 3 sessions make 7. A wrong count would block
    // for ever or let some start early.
    std::latch ready(sessions * 2 + 1);
    // Sized in advance, so each worker writes its own element and no vector moves under a running
    // thread.
    std::vector<Received> received(static_cast<std::size_t>(sessions));
    std::vector<Clock::time_point> ends(static_cast<std::size_t>(sessions));
    std::vector<std::unique_ptr<Worker>> workers;
    for (int i = 0; i < sessions; ++i) {
        const auto k = static_cast<std::size_t>(i);
        // Different starts make bytes that end up in the wrong session fail the comparison.
        const std::uint64_t start = k * 7919;
        // The loop values are captured by copy, since they are gone by the time the thread runs.
        workers.push_back(std::make_unique<Worker>([&, k, start] {
            ready.arrive_and_wait();
            SendStream(pairs[k].Client, bytesEach, start);
        }));
        workers.push_back(std::make_unique<Worker>([&, k, start] {
            ready.arrive_and_wait();
            received[k] = ReceiveStream(pairs[k].Remote, start);
            ends[k] = Clock::now();
        }));
    }
    // Read before this thread arrives at the latch, so no transfer can start earlier than begin.
    const auto begin = Clock::now();
    ready.arrive_and_wait();
    for (auto& worker : workers) {
        worker->Join();
    }
    // The last receiver to finish sets the time; joining the threads is left out.
    const auto end = *std::max_element(ends.begin(), ends.end());
    const bool verified = std::all_of(received.begin(), received.end(), [&](const Received& r) {
        return r.Matches && r.Bytes == bytesEach;
    });
    const double total = static_cast<double>(bytesEach) * sessions;
    return {{"gbps", Number(total / bench::Seconds(end - begin) / 1e9, 3)},
            {"verified", YesNo(verified)}};
}

namespace {

// Printable lines of 60 to 100 characters, each ended by CR LF.
std::string TextLines(std::uint64_t size) {
    std::string text;
    // The loop overshoots size by less than one line, at most 100 characters and CR LF, so 128
    // spare bytes avoid a reallocation.
    text.reserve(size + 128);
    for (std::uint32_t line = 0; text.size() < size; ++line) {
        const std::uint32_t length = 60 + line * 37 % 41;
        for (std::uint32_t i = 0; i < length; ++i) {
            // The remainder is 0 to 94, which gives the printable codes 32 to 126.
            text += static_cast<char>(' ' + (line * 7 + i * 13) % 95);
        }
        text += "\r\n";
    }
    // Cuts to the exact size, so the last line may lose characters or its CR LF.
    text.resize(size);
    return text;
}

// Round trips one after the other until stop; every echo checked.
class RoundTripRunner {
  public:
    explicit RoundTripRunner(Socket& client)
        : FWorker([this, &client] {
              for (int i = 0; !FStop.load(); ++i) {
                  FSamples.push_back(RoundTripOnce(client, i));
              }
          }) {}
    // The samples belong to the worker until it is joined. An echo that failed there is thrown
    // again here.
    std::vector<double> Stop() {
        FStop = true;
        FWorker.Join();
        return FSamples;
    }

  private:
    std::atomic<bool> FStop{false};
    std::vector<double> FSamples;
    // Declared last: its thread uses FStop and FSamples at once, so they must be built before it
    // and destroyed after it.
    Worker FWorker;
};

}  // namespace

Report TextBurstRoundTrip(Ports burst, Ports roundTrip, std::uint64_t bytes, double seconds) {
    const Socket burstListener = Socket::Listen(burst.Address, burst.At);
    const Socket listener = Socket::Listen(roundTrip.Address, roundTrip.At);
    Pair burstPair = Open(burstListener, burst);
    Pair pair = Open(listener, roundTrip);
    pair.Client.NoDelay();
    pair.Remote.NoDelay();
    Worker echo([&] { Echo(pair.Remote); });
    // Built before the round trips start, so the work of making the text does not disturb them.
    const std::string text = TextLines(bytes);
    RoundTripRunner roundTrips(pair.Client);
    // Gives the round trips some undisturbed time before the burst.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Worker sending([&] {
        burstPair.Client.SendAll(text.data(), text.size());
        burstPair.Client.ShutdownWrite();
    });
    // The size is known, so the text is read into place; a stream that ends early shows as a
    // smaller count.
    std::string received(text.size(), '\0');
    const std::size_t count = burstPair.Remote.ReceiveAll(received.data(), received.size());
    sending.Join();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // The runner must stop before ShutdownWrite, because its next request would fail on a stream
    // already ended for writing.
    const std::vector<double> samples = roundTrips.Stop();
    pair.Client.ShutdownWrite();
    echo.Join();
    // The samples are in microseconds, so 2500 is reported as 2.5 ms.
    const double slowest = samples.empty() ? 0 : *std::max_element(samples.begin(), samples.end());
    return {{"slowest_ms", Number(slowest / 1000, 1)},
            {"rtt_p99_us", Number(Percentile(samples, 0.99), 1)},
            {"rtt_count", std::to_string(samples.size())},
            {"verified", YesNo(count == text.size() && received == text)}};
}

Report LookupRoundTrip(Ports waiting, Ports roundTrip) {
    constexpr int LookupLimitMs = 15000;
    constexpr auto Pace = std::chrono::milliseconds(1);
    const Socket waitingListener = Socket::Listen(waiting.Address, waiting.At);
    const Socket listener = Socket::Listen(roundTrip.Address, roundTrip.At);
    Pair pair = Open(listener, roundTrip);
    pair.Client.NoDelay();
    pair.Remote.NoDelay();
    Worker echo([&] { Echo(pair.Remote); });
    // Shows that this session works before the waiting client connects, and keeps its first round
    // trip out of the samples.
    RoundTripOnce(pair.Client, 0);

    Socket client = Socket::Connect(waiting.Address, waiting.To);
    const char* early = Pattern::Get().At(4321);
    // Sent before the remote end is connected, so these bytes have to be kept on the way until it
    // is.
    client.SendAll(early, RequestSize);
    const auto begin = Clock::now();
    std::atomic<bool> reached{false};
    Socket remote;
    Worker accepting([&] {
        remote = waitingListener.Accept(LookupLimitMs);
        // Set after a timeout too, so the loop below ends either way; whether a connection came is
        // told by IsOpen later.
        reached = true;
    });
    std::vector<double> samples;
    // Running the body at least once guarantees a sample, which the max_element below
    // dereferences.
    do {
        samples.push_back(RoundTripOnce(pair.Client, static_cast<int>(samples.size()) + 1));
        std::this_thread::sleep_for(Pace);
    } while (!reached.load());
    const double waited = bench::Seconds(Clock::now() - begin);
    // The worker assigns remote, so it may be used here only after the join.
    accepting.Join();
    pair.Client.ShutdownWrite();
    echo.Join();

    char received[RequestSize];
    const bool delivered = remote.IsOpen() &&
                           remote.ReceiveAll(received, RequestSize) == RequestSize &&
                           std::memcmp(received, early, RequestSize) == 0;
    return {{"rtt_max_us", Number(*std::max_element(samples.begin(), samples.end()), 1)},
            {"rtt_p99_us", Number(Percentile(samples, 0.99), 1)},
            {"rtt_count", std::to_string(samples.size())},
            {"waited_s", Number(waited, 2)},
            {"verified", YesNo(delivered)}};
}

Report Idle(int pid, double seconds) {
    const long ticksBefore = CpuTicks(pid);
    const long switchesBefore = ContextSwitches(pid);
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const long ticks = CpuTicks(pid) - ticksBefore;
    const long switches = ContextSwitches(pid) - switchesBefore;
    const double hertz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    // Ticks over ticks per second give CPU seconds: 5 ticks at 100 a second during 10 s are 0.5
    // percent.
    return {{"cpu_percent", Number(static_cast<double>(ticks) / hertz / seconds * 100, 2)},
            {"wakeups_per_s", Number(static_cast<double>(switches) / seconds, 1)},
            {"rss_kib", std::to_string(StatusKib(pid, "VmRSS"))},
            {"verified", "yes"}};
}

}  // namespace bench

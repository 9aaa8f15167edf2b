// The measuring client and remote end of the benchmark. One figure per run, printed as
// key=value lines; exits 1 when a figure failed or its bytes did not check out. The client
// connects to, and the remote end listens on, --host (127.0.0.1 unless given, or ::1).
//
//   tarnix-bench bulk --to P --at P [--down] [--bytes N] [--runs N]
//   tarnix-bench rtt --to P --at P [--count N] [--seconds S]
//   tarnix-bench sessions --to P --at P [--client-first] [--count N] [--seconds S]
//   tarnix-bench slow-reader --to P --at P --pid PID [--bytes N] [--seconds S]
//   tarnix-bench busy-rtt --to P --at P --rtt-to P --rtt-at P [--count N] [--seconds S]
//   tarnix-bench parallel --to P --at P [--sessions N] [--bytes N]
//   tarnix-bench text-burst --to P --at P --rtt-to P --rtt-at P [--bytes N] [--seconds S]
//   tarnix-bench lookup-rtt --to P --at P --rtt-to P --rtt-at P
//   tarnix-bench idle --pid PID [--seconds S]
//   tarnix-bench wait-listen PORT... [--host H]
//   tarnix-bench free-ports SIZE... [--from P]   (ports=FIRST... : a run of free ports per size,
//                                                 ipv6=yes when ::1 was checked too)
//   tarnix-bench process-tree --pid PID          (pids=PID and its descendants)
#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <utility>

#include "BenchNet.h"
#include "Figures.h"
#include "FreePorts.h"
#include "Host.h"
#include "Listening.h"
#include "ProcStats.h"

namespace {

constexpr unsigned RunLimitSeconds = 300;  // no figure runs longer than this

class Options {
  public:
    Options(int argc, char** argv) {
        for (int i = 2; i < argc; ++i) {
            const std::string arg = argv[i];
            if (arg.rfind("--", 0) != 0) {
                FFree.push_back(std::stoi(arg));
                continue;
            }
            const bool hasValue = i + 1 < argc && std::string(argv[i + 1]).rfind("--", 0) != 0;
            std::string value = hasValue ? argv[++i] : "1";
            FValues.insert_or_assign(arg.substr(2), std::move(value));
        }
    }
    bool Has(const std::string& key) const { return FValues.count(key) > 0; }
    double Get(const std::string& key, double fallback) const {
        const auto found = FValues.find(key);
        return found == FValues.end() ? fallback : std::stod(found->second);
    }
    int Int(const std::string& key, int fallback) const {
        return static_cast<int>(Get(key, fallback));
    }
    std::uint64_t Bytes(const std::string& key, double fallback) const {
        return static_cast<std::uint64_t>(Get(key, fallback));
    }
    std::string Text(const std::string& key, const std::string& fallback) const {
        const auto found = FValues.find(key);
        return found == FValues.end() ? fallback : found->second;
    }
    const std::vector<int>& Free() const { return FFree; }

  private:
    std::map<std::string, std::string> FValues;
    std::vector<int> FFree;
};

bench::Report Run(const std::string& figure, const Options& options) {
    using namespace bench;
    const Host host = Host::Parse(options.Text("host", "127.0.0.1"));
    const Ports ports{options.Int("to", 0), options.Int("at", 0), host};
    const Ports second{options.Int("rtt-to", 0), options.Int("rtt-at", 0), host};
    const double seconds = options.Get("seconds", 3);
    if (figure == "bulk") {
        return Bulk(ports, options.Has("down") ? Direction::Down : Direction::Up,
                    options.Bytes("bytes", 2e9), options.Int("runs", 3));
    }
    if (figure == "rtt") {
        return RoundTrip(ports, options.Int("count", 20000), seconds);
    }
    if (figure == "sessions") {
        return Sessions(
            ports, options.Has("client-first") ? CloseOrder::ClientFirst : CloseOrder::RemoteFirst,
            options.Int("count", 20000), seconds);
    }
    if (figure == "slow-reader") {
        return SlowReader(ports, options.Int("pid", 0), options.Bytes("bytes", 512.0 * 1048576),
                          seconds);
    }
    if (figure == "busy-rtt") {
        return BusyRoundTrip(ports, second, options.Int("count", 2000), seconds);
    }
    if (figure == "parallel") {
        return Parallel(ports, options.Int("sessions", 20), options.Bytes("bytes", 2e8));
    }
    if (figure == "text-burst") {
        return TextBurstRoundTrip(ports, second, options.Bytes("bytes", 2.0 * 1048576), seconds);
    }
    if (figure == "lookup-rtt") {
        return LookupRoundTrip(ports, second);
    }
    if (figure == "idle") {
        return Idle(options.Int("pid", 0), seconds);
    }
    if (figure == "wait-listen") {
        const bool ready = WaitListening(options.Free(), host, options.Int("timeout-ms", 15000));
        return {{"verified", ready ? "yes" : "no"}};
    }
    if (figure == "free-ports") {
        std::ostringstream firsts;
        for (const int first : FreePortRuns(options.Free(), options.Int("from", 0))) {
            firsts << (firsts.tellp() > 0 ? " " : "") << first;
        }
        return {{"ports", firsts.str()},
                {"ipv6", HasIpv6Loopback() ? "yes" : "no"},
                {"verified", "yes"}};
    }
    if (figure == "process-tree") {
        std::ostringstream pids;
        for (const int pid : ProcessTree(options.Int("pid", 0))) {
            pids << (pids.tellp() > 0 ? " " : "") << pid;
        }
        return {{"pids", pids.str()}, {"verified", "yes"}};
    }
    throw Failure("unknown figure " + figure);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::cerr << "usage: tarnix-bench FIGURE [--option value]...\n";
        return 2;
    }
    ::alarm(RunLimitSeconds);
    try {
        const bench::Report report = Run(argv[1], Options(argc, argv));
        bool verified = true;
        for (const auto& [key, value] : report) {
            std::cout << key << '=' << value << '\n';
            verified = verified && !(key == "verified" && value != "yes");
        }
        return verified ? 0 : 1;
    } catch (const std::exception& error) {
        std::cout << "error=" << error.what() << '\n';
        return 1;
    }
}

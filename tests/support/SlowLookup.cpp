// Preloaded (LD_PRELOAD) into the program by the lookup tests and the benchmark. getaddrinfo()
// of a name ending in ".slow.test" sleeps TARNIX_SLOW_LOOKUP_MS milliseconds (2000 when unset),
// then fails with EAI_NONAME if the name begins with "fail.", else answers 127.0.0.1. Every
// other name goes to the real getaddrinfo().
#include <dlfcn.h>
#include <netdb.h>

#include <chrono>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace {

using TGetAddrInfo = int (*)(const char*, const char*, const addrinfo*, addrinfo**);

TGetAddrInfo RealGetAddrInfo() {
    static const auto real = reinterpret_cast<TGetAddrInfo>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return real;
}

int SlowMs() {
    const char* text = std::getenv("TARNIX_SLOW_LOOKUP_MS");
    return text != nullptr ? std::atoi(text) : 2000;
}

}  // namespace

extern "C" int getaddrinfo(const char* node, const char* service, const addrinfo* hints,
                           addrinfo** result) {
    const std::string_view name = node != nullptr ? node : "";
    if (!name.ends_with(".slow.test")) {
        return RealGetAddrInfo()(node, service, hints, result);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(SlowMs()));
    if (name.starts_with("fail.")) {
        return EAI_NONAME;
    }
    return RealGetAddrInfo()("127.0.0.1", service, hints, result);
}

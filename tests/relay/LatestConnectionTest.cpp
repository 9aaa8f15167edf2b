// The latest connection among a window's relays, told from any thread.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "LatestConnection.h"

namespace {

TLatestConnection::TMapping Mapping(int n) {
    return {QString::number(n), QStringLiteral("host") + QString::number(n),
            QString::number(n * 2)};
}

TEST(LatestConnection, WakesOnTheFirstSessionAfterATakeOnly) {
    int wakes = 0;
    TLatestConnection latest([&] { ++wakes; });
    for (int n = 1; n <= 3; ++n) {
        latest.Tell(Mapping(n));
    }
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(latest.Take().RemoteIp, "host3");
    EXPECT_EQ(latest.Take().LocalPort, "3") << "taken again, unchanged";
    latest.Tell(Mapping(4));
    latest.Tell(Mapping(5));
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(latest.Take().RemotePort, "10");
}

// Sessions told one after the other on another thread while this one takes: every take is one
// whole mapping, none older than the one taken before, and the window is woken at most once
// per take (and once more for the last news).
TEST(LatestConnection, ABurstFromAnotherThreadWakesOncePerTake) {
    constexpr int count = 20000;
    std::atomic<int> wakes = 0;
    TLatestConnection latest([&] { ++wakes; });
    std::thread burst([&] {
        for (int n = 1; n <= count; ++n) {
            latest.Tell(Mapping(n));
        }
    });
    int takes = 0;
    int last = 0;
    while (last < count) {
        const TLatestConnection::TMapping taken = latest.Take();
        ++takes;
        if (taken.LocalPort.isEmpty()) {
            continue;  // before the first session
        }
        const int n = taken.LocalPort.toInt();
        ASSERT_EQ(taken.RemoteIp, Mapping(n).RemoteIp);
        ASSERT_EQ(taken.RemotePort, Mapping(n).RemotePort);
        ASSERT_GE(n, last);
        last = n;
        std::this_thread::yield();
    }
    burst.join();
    EXPECT_LE(wakes.load(), takes + 1);
}

}  // namespace

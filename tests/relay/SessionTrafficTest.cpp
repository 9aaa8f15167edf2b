// A relay's record of its sessions' traffic, as its monitor window takes it.

#include <gtest/gtest.h>

#include <QList>

#include "SessionTraffic.h"

namespace {

constexpr qsizetype Capacity = TSessionTraffic::Capacity;

// A pane that took every chunk, and a pane of each side that added each take.
struct TPanes {
    TPaneText Whole{Capacity};
    TPaneText Client{Capacity};
    TPaneText Remote{Capacity};
};

// Floods of chunks with a take after every few (0: none until the end). Each take holds at most
// what a pane keeps, and the takes add up to the text of a pane that took every chunk, also where
// a take ends within a line.
TEST(SessionTraffic, TakesAddUpToWhatAPaneKeepsAndNoTakeHoldsMore) {
    struct Case {
        const char* name;
        int chunks;
        int takeEvery;
        QByteArray (*chunk)(int i);
    };
    const QList<Case> cases = {
        {"large chunks, no take", 200, 0,
         [](int i) { return QByteArray(64 * 1024, char('a' + i % 26)); }},
        {"small chunks, no take", 40000, 0, [](int i) { return QByteArray::number(i) + " small"; }},
        {"chunks cut at a NUL, a take after every three", 3000, 3,
         [](int i) { return QByteArray::number(i) + QByteArray(i % 2, '\0') + "tail"; }},
        {"every kind, a take after each", 2000, 1,
         [](int i) {
             return i % 50 == 0 ? QByteArray(40 * 1024, 'L')
                                : QByteArray::number(i) + QByteArray(i % 3, '\0') + "\r\n";
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSessionTraffic traffic;
        traffic.BeginSession();
        TPanes panes;
        const auto take = [&] {
            TSessionTraffic::TTaken taken = traffic.Take();
            EXPECT_EQ(taken.Session, 1u);
            EXPECT_LE(taken.Client.Size(), Capacity);
            EXPECT_LE(taken.Remote.Size(), Capacity);
            panes.Client.AddText(std::move(taken.Client));
            panes.Remote.AddText(std::move(taken.Remote));
        };
        for (int i = 0; i < c.chunks; ++i) {
            const QByteArray chunk = c.chunk(i);
            traffic.AddClientChunk(chunk);
            traffic.AddRemoteChunk(chunk);
            panes.Whole.AddChunk(chunk);
            if (c.takeEvery > 0 && i % c.takeEvery == 0) {
                take();
            }
        }
        take();
        for (const TPaneText* side : {&panes.Client, &panes.Remote}) {
            EXPECT_TRUE(side->Text() == panes.Whole.Text())
                << side->Size() << " bytes taken, " << panes.Whole.Size() << " expected";
        }
    }
}

// A session begun drops what the last one left untaken, also a line left open.
TEST(SessionTraffic, ANewSessionStartsEmpty) {
    TSessionTraffic traffic;
    EXPECT_EQ(traffic.Take().Session, 0u);
    traffic.BeginSession();
    traffic.AddClientChunk(QByteArray("old\0", 4));
    traffic.AddRemoteChunk("old");
    traffic.BeginSession();
    traffic.AddClientChunk("new");
    TSessionTraffic::TTaken taken = traffic.Take();
    EXPECT_EQ(taken.Session, 2u);
    EXPECT_EQ(taken.Client.Text(), "new\r\n");
    EXPECT_EQ(taken.Remote.Text(), "");
    EXPECT_EQ(traffic.Take().Client.Text(), "") << "taken once";
}

}  // namespace

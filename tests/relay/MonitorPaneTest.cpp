/*
 * Adds chunks to a pane in a window and compares its plain text with what should be shown by then.
 * A visible pane takes up new text on a timed refresh, so the tests run the event loop with Pump
 * before they look; a hidden one takes it up when its window is shown.
 */
#include <gtest/gtest.h>

#include <QWidget>
#include <algorithm>

#include "LoopbackPeers.h"
#include "MonitorPane.h"

namespace {

QString Shown(const TMonitorPane& pane) {
    return pane.toPlainText();
}

TEST(MonitorPane, ShowsChunksInBatchesWhileVisible) {
    QWidget window;
    TMonitorPane pane("Server", "Server", &window);
    window.show();
    EXPECT_EQ(Shown(pane), "Server");
    pane.Empty();
    pane.AddChunk("abc");
    pane.AddChunk("def");
    EXPECT_EQ(Shown(pane), "Server") << "not before the next refresh";
    EXPECT_TRUE(Pump([&] { return Shown(pane) == "abc\ndef\n"; }, 2000));
}

TEST(MonitorPane, DoesNothingWhileHiddenAndCatchesUpWhenShown) {
    QWidget window;
    TMonitorPane pane("client", "client", &window);
    pane.AddChunk("one");
    // The condition never holds, so Pump runs for two whole refresh intervals, time enough for a
    // visible pane to have changed.
    Pump([] { return false; }, 2 * TMonitorPane::RefreshInterval);
    EXPECT_EQ(Shown(pane), "client");
    window.show();
    EXPECT_EQ(Shown(pane), "client\none");
}

TEST(MonitorPane, AFloodEndsWithTheNewestTextWithinTheCap) {
    QWidget window;
    TMonitorPane pane("client", "client", &window);
    window.show();
    QByteArray last;
    for (int i = 0; i < 64; ++i) {
        last = QByteArray(64 * 1024, static_cast<char>('a' + i % 26));
        pane.AddChunk(last);
        Pump([] { return false; }, 5);
    }
    EXPECT_EQ(pane.Bytes().size(), TMonitorPane::Capacity);
    EXPECT_TRUE(pane.Bytes().endsWith(last));
    // The pane breaks long runs into lines of its own, so line breaks are dropped on both sides
    // before comparing.
    const QString whole = QString::fromLatin1(pane.Bytes()).replace("\r\n", "");
    EXPECT_TRUE(Pump([&] { return QString(Shown(pane)).remove('\n') == whole; }, 5000))
        << "the whole bounded text once the flood has stopped";
    const QStringList lines = Shown(pane).split('\n');
    EXPECT_LE(
        std::max_element(lines.begin(), lines.end(),
                         [](const QString& a, const QString& b) { return a.size() < b.size(); })
            ->size(),
        TMonitorPane::DisplayLineLength)
        << "long runs are shown in lines the widget can lay out quickly";
}

}  // namespace

/*
 * Feeds chunks to a monitor pane inside a plain parent window and compares what the widget
 * displays with the expected text. Added bytes reach the display on a refresh while the pane is
 * visible, or at once when a hidden pane is shown. Tests that depend on a refresh therefore run
 * the event loop through Pump, and the others only show the window.
 */
#include <gtest/gtest.h>

#include <QList>
#include <QTextDocument>
#include <QWidget>
#include <algorithm>
#include <string>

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
    // The condition never holds, so Pump just runs the event loop for two refresh intervals, time
    // enough for a refresh to give itself away.
    Pump([] { return false; }, 2 * TMonitorPane::RefreshInterval);
    EXPECT_EQ(Shown(pane), "client");
    window.show();
    EXPECT_EQ(Shown(pane), "client\none");
}

// A CR is a line break of its own unless an LF follows it in the traffic, also where a read
// ended between the two and the pane put a line break after the chunk.
TEST(MonitorPane, ShowsEveryLineBreakOfTheText) {
    struct Case {
        const char* name;
        // Added one by one, so a boundary stands for the end of a read: "ab\r" and "\ncd" with the
        // pane's CR LF between them give CR, CR LF, LF, which is three line breaks.
        QList<QByteArray> chunks;
        std::string shown;
    };
    const QList<Case> cases = {
        {"CR LF in a chunk", {"ab\r\ncd"}, "client\nab\ncd"},
        {"CR alone", {"ab\rcd"}, "client\nab\ncd"},
        {"CR before a CR LF", {"ab\r\r\ncd"}, "client\nab\n\ncd"},
        {"a read ended between CR and LF", {"ab\r", "\ncd"}, "client\nab\n\n\ncd"},
        {"CR at the end of the text", {QByteArray("ab\r\0", 4)}, "client\nab\n"},
    };
    for (const Case& c : cases) {
        QWidget window;
        TMonitorPane pane("client", "client", &window);
        for (const QByteArray& chunk : c.chunks) {
            pane.AddChunk(chunk);
        }
        window.show();
        EXPECT_EQ(Shown(pane).toStdString(), c.shown) << c.name;
    }
}

TEST(MonitorPane, AFloodEndsWithTheNewestTextWithinTheCap) {
    QWidget window;
    TMonitorPane pane("client", "client", &window);
    window.show();
    QByteArray last;
    // 64 chunks of 64 KiB make 4 MiB, which has to reach Capacity for the size check below to
    // hold.
    for (int i = 0; i < 64; ++i) {
        last = QByteArray(64 * 1024, static_cast<char>('a' + i % 26));
        pane.AddChunk(last);
        Pump([] { return false; }, 5);
    }
    EXPECT_EQ(pane.Bytes().size(), TMonitorPane::Capacity);
    EXPECT_TRUE(pane.Bytes().endsWith(last));
    const QString whole = QString::fromLatin1(pane.Bytes()).replace("\r\n", "");
    // The widget fills in slices; counting its characters other than line breaks is cheap.
    Pump(
        [&] {
            // characterCount includes one separator per block: "ab\ncd" counts 6 in 2 blocks,
            // leaving 4.
            return pane.document()->characterCount() - pane.document()->blockCount() >=
                   whole.size();
        },
        30000);
    // Line breaks are dropped on both sides because the pane adds its own to split long runs.
    EXPECT_EQ(QString(Shown(pane)).remove('\n'), whole)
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

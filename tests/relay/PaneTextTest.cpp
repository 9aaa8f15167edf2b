#include <gtest/gtest.h>

#include <QList>

#include "PaneText.h"

namespace {
struct AddCase {
    const char* name;
    QByteArray initial;
    QList<QByteArray> chunks;
    QByteArray expected;
};

QByteArray Bytes(const char* text, qsizetype size) {
    return QByteArray(text, size);
}
}  // namespace

TEST(PaneText, AddsEachChunkOnALineOfItsOwn) {
    const QList<AddCase> cases = {
        {"two chunks", "", {"abc", "def"}, "abc\r\ndef\r\n"},
        {"chunk ending in a line break", "", {"l1\r\nl2\r\n"}, "l1\r\nl2\r\n\r\n"},
        {"cut at NUL, next chunk on a new line", "", {Bytes("a\0b", 3), "c"}, "a\r\nc"},
        {"chunk beginning with NUL adds nothing", "x\r\n", {Bytes("\0y", 2)}, "x\r\n"},
        {"text without a line break at its end", "Server", {"abc"}, "Server\r\nabc"},
        {"NUL after a line break is still cut",
         "Server",
         {Bytes("ab\0c", 4), "d"},
         "Server\r\nab\r\nd"},
    };
    for (const AddCase& c : cases) {
        TPaneText pane(1024);
        pane.SetText(c.initial);
        for (const QByteArray& chunk : c.chunks) {
            pane.AddChunk(chunk);
        }
        EXPECT_EQ(pane.Text(), c.expected) << c.name;
    }
}

TEST(PaneText, KeepsOnlyTheNewestTextUpToItsCapacity) {
    constexpr qsizetype capacity = 64 * 1024;
    TPaneText pane(capacity);
    pane.SetText("Server");
    QByteArray last;
    for (int i = 0; i < 200; ++i) {
        last = QByteArray(1000 + i * 37, static_cast<char>('a' + i % 26));
        pane.AddChunk(last);
        ASSERT_LE(pane.Size(), capacity);
    }
    const QByteArray text = pane.Text();
    EXPECT_EQ(text.size(), capacity);
    EXPECT_TRUE(text.endsWith("\r\n" + last));
    EXPECT_TRUE(pane.NeedsFullSync());

    const QByteArray huge(3 * capacity, 'z');
    pane.AddChunk(huge);
    EXPECT_EQ(pane.Text(), huge.right(capacity));
}

TEST(PaneText, TellsWhatWasAppendedSinceTheLastSync) {
    TPaneText pane(1024);
    pane.SetText("client");
    EXPECT_TRUE(pane.NeedsFullSync());
    pane.MarkSynced();
    pane.AddChunk("hello");
    EXPECT_FALSE(pane.NeedsFullSync());
    EXPECT_EQ(pane.Tail(pane.AppendedSinceSync()), "\r\nhello");
}

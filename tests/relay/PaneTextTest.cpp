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

// Short chunks fill block after block; each keeps its line, across the blocks' ends too, and a
// chunk cut at a NUL leaves its line open for the next chunk's line break.
TEST(PaneText, ShortChunksAcrossManyBlocksKeepTheirLines) {
    TPaneText pane(TPaneText::PaneCapacity);
    QByteArray expected;
    for (int i = 0; i < 400; ++i) {
        QByteArray chunk(1 + (i * 389) % 1500, static_cast<char>('a' + i % 26));
        const bool cut = i % 3 == 0;
        if (cut) {
            chunk[chunk.size() / 2] = '\0';
        }
        pane.AddChunk(chunk);
        const QByteArray shown = chunk.left(cut ? chunk.size() / 2 : chunk.size());
        const bool lineStart = expected.isEmpty() || expected.endsWith('\n');
        expected += (lineStart ? "" : "\r\n") + shown + (lineStart && !cut ? "\r\n" : "");
    }
    EXPECT_EQ(pane.Size(), expected.size());
    EXPECT_TRUE(pane.Text() == expected);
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

// Chunks added to one model whose text is moved out now and then, each part added on to a
// second model, give the second the text of a model that took every chunk: also where a part
// ends within a line, is empty, holds chunks kept by reference or overflows the capacity. What
// the second tells of each addition brings a pane that showed its text up to date.
TEST(PaneText, ATextMovedOutInPartsAddsUpToTheWholeText) {
    struct Case {
        const char* name;
        qsizetype capacity;
        QList<QList<QByteArray>> parts;
    };
    const QByteArray large(40 * 1024, 'L');
    const QList<Case> cases = {
        {"whole lines", 1024, {{"abc"}, {"def", "ghi"}}},
        {"parts ending within a line",
         1024,
         {{Bytes("ab\0", 3)}, {"cd"}, {Bytes("\0x", 2)}, {Bytes("ef\0", 3), "g"}}},
        {"an empty part", 1024, {{"a"}, {}, {"b"}}},
        {"chunks kept by reference", 256 * 1024, {{large}, {"x", large}, {"y"}}},
        {"more than the capacity", 64 * 1024, {{large, large}, {"z"}, {large, large, large}}},
    };
    for (const Case& c : cases) {
        TPaneText whole(c.capacity);
        TPaneText source(c.capacity);
        TPaneText joined(c.capacity);
        for (const QList<QByteArray>& part : c.parts) {
            for (const QByteArray& chunk : part) {
                whole.AddChunk(chunk);
                source.AddChunk(chunk);
            }
            const QByteArray shown = joined.Text();
            joined.MarkSynced();
            TPaneText moved(c.capacity);
            source.MoveTextTo(moved);
            EXPECT_EQ(source.Size(), 0) << c.name;
            joined.AddText(std::move(moved));
            EXPECT_EQ(moved.Size(), 0) << c.name;
            EXPECT_EQ(joined.Text(), whole.Text()) << c.name;
            if (!joined.NeedsFullSync()) {
                EXPECT_EQ(shown + joined.Tail(joined.AppendedSinceSync()), joined.Text()) << c.name;
            }
        }
    }
}

#include "PaneText.h"

#include <algorithm>
#include <cstring>

namespace {
// Chunks at least this long are kept by reference; shorter ones are copied into a shared block.
constexpr qsizetype ReferenceThreshold = 16 * 1024;
constexpr qsizetype CopyBlockSize = 64 * 1024;
const QByteArray LineBreak = QByteArrayLiteral("\r\n");
}  // namespace

TPaneText::TPaneText(qsizetype capacity) : FCapacity(capacity) {}

void TPaneText::SetText(const QByteArray& text) {
    FSegments.clear();
    FSize = 0;
    FLineStart = true;
    Append(text, 0, text.size());
    FAppended = 0;
    FNeedsFullSync = true;
}

// A short chunk goes into the last block with its line breaks in one step; a long one is kept by
// reference, its line breaks beside it.
void TPaneText::AddChunk(const QByteArray& chunk) {
    const void* nul = std::memchr(chunk.constData(), '\0', static_cast<size_t>(chunk.size()));
    const qsizetype shown = nul ? static_cast<const char*>(nul) - chunk.constData() : chunk.size();
    const bool breakBefore = !FLineStart;
    const bool breakAfter = FLineStart && !nul;
    if (shown < ReferenceThreshold) {
        CopyLine(chunk.constData(), shown, breakBefore, breakAfter);
        return;
    }
    if (breakBefore) {
        Append(LineBreak, 0, LineBreak.size());
    }
    Append(chunk, 0, shown);
    if (breakAfter) {
        Append(LineBreak, 0, LineBreak.size());
    }
}

void TPaneText::MoveTextTo(TPaneText& empty) {
    std::swap(FSegments, empty.FSegments);
    std::swap(FSize, empty.FSize);
    empty.FLineStart = FLineStart;
    FAppended = 0;
    FNeedsFullSync = true;
}

// Small parts are copied: a text taken often holds blocks that are mostly empty.
void TPaneText::AddText(TPaneText&& text) {
    for (const Segment& segment : text.FSegments) {
        Append(segment.Bytes, segment.Begin, segment.End);
    }
    text.FSegments.clear();
    text.FSize = 0;
}

void TPaneText::CopyLine(const char* bytes, qsizetype length, bool breakBefore, bool breakAfter) {
    const qsizetype before = breakBefore ? LineBreak.size() : 0;
    const qsizetype after = breakAfter ? LineBreak.size() : 0;
    const qsizetype total = before + length + after;
    if (total == 0) {
        return;
    }
    Segment& block = BlockWithRoom(total);
    char* out = block.Bytes.data() + block.End;
    std::memcpy(out, LineBreak.constData(), static_cast<size_t>(before));
    std::memcpy(out + before, bytes, static_cast<size_t>(length));
    std::memcpy(out + before + length, LineBreak.constData(), static_cast<size_t>(after));
    block.End += total;
    Added(total, out[total - 1]);
}

void TPaneText::Append(const QByteArray& bytes, qsizetype begin, qsizetype end) {
    const qsizetype length = end - begin;
    if (length == 0) {
        return;
    }
    if (length >= ReferenceThreshold) {
        FSegments.push_back({bytes, begin, end, false});
    } else {
        Segment& block = BlockWithRoom(length);
        std::memcpy(block.Bytes.data() + block.End, bytes.constData() + begin, length);
        block.End += length;
    }
    Added(length, bytes.at(end - 1));
}

// The last block when it is one of copied parts with room for length more bytes, else a new one.
TPaneText::Segment& TPaneText::BlockWithRoom(qsizetype length) {
    if (FSegments.empty() || !FSegments.back().Owned ||
        FSegments.back().End + length > FSegments.back().Bytes.size()) {
        FSegments.push_back({QByteArray(CopyBlockSize, Qt::Uninitialized), 0, 0, true});
    }
    return FSegments.back();
}

// Counts what was appended, ending with `last`, and drops the oldest text beyond the capacity.
void TPaneText::Added(qsizetype length, char last) {
    FSize += length;
    FAppended += length;
    FLineStart = last == '\n';
    while (FSize > FCapacity) {
        DropOldest();
    }
}

void TPaneText::DropOldest() {
    Segment& first = FSegments.front();
    const qsizetype excess = FSize - FCapacity;
    const qsizetype length = first.End - first.Begin;
    if (length <= excess) {
        FSize -= length;
        FSegments.pop_front();
    } else {
        first.Begin += excess;
        FSize -= excess;
    }
    FNeedsFullSync = true;
}

QByteArray TPaneText::Text() const {
    return Tail(FSize);
}

QByteArray TPaneText::Tail(qsizetype count) const {
    count = std::min(count, FSize);
    QByteArray text(count, Qt::Uninitialized);
    char* out = text.data() + count;
    qsizetype left = count;
    for (auto it = FSegments.rbegin(); it != FSegments.rend() && left > 0; ++it) {
        const qsizetype take = std::min(left, it->End - it->Begin);
        out -= take;
        std::memcpy(out, it->Bytes.constData() + it->End - take, take);
        left -= take;
    }
    return text;
}

void TPaneText::MarkSynced() {
    FAppended = 0;
    FNeedsFullSync = false;
}

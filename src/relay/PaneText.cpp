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

void TPaneText::AddChunk(const QByteArray& chunk) {
    const void* nul = std::memchr(chunk.constData(), '\0', static_cast<size_t>(chunk.size()));
    const qsizetype shown = nul ? static_cast<const char*>(nul) - chunk.constData() : chunk.size();
    const bool breakBefore = !FLineStart;
    const bool breakAfter = FLineStart && !nul;
    if (AppendLineToBlock(chunk.constData(), shown, breakBefore, breakAfter)) {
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

// The common case in one step: a short chunk with its line breaks copied into the last block,
// when it has room for them. False when it has not, with nothing added.
bool TPaneText::AppendLineToBlock(const char* bytes, qsizetype length, bool breakBefore,
                                  bool breakAfter) {
    const qsizetype before = breakBefore ? LineBreak.size() : 0;
    const qsizetype total = before + length + (breakAfter ? LineBreak.size() : 0);
    if (length >= ReferenceThreshold || FSegments.empty() || !FSegments.back().Owned ||
        FSegments.back().End + total > FSegments.back().Bytes.size()) {
        return false;
    }
    if (total == 0) {
        return true;
    }
    Segment& last = FSegments.back();
    char* out = last.Bytes.data() + last.End;
    std::memcpy(out, LineBreak.constData(), static_cast<size_t>(before));
    std::memcpy(out + before, bytes, static_cast<size_t>(length));
    std::memcpy(out + before + length, LineBreak.constData(),
                static_cast<size_t>(total - before - length));
    last.End += total;
    FSize += total;
    FAppended += total;
    FLineStart = out[total - 1] == '\n';
    while (FSize > FCapacity) {
        DropOldest();
    }
    return true;
}

void TPaneText::Append(const QByteArray& bytes, qsizetype begin, qsizetype end) {
    const qsizetype length = end - begin;
    if (length == 0) {
        return;
    }
    if (length >= ReferenceThreshold) {
        FSegments.push_back({bytes, begin, end, false});
    } else {
        if (FSegments.empty() || !FSegments.back().Owned ||
            FSegments.back().End + length > FSegments.back().Bytes.size()) {
            FSegments.push_back({QByteArray(CopyBlockSize, Qt::Uninitialized), 0, 0, true});
        }
        Segment& last = FSegments.back();
        std::memcpy(last.Bytes.data() + last.End, bytes.constData() + begin, length);
        last.End += length;
    }
    FSize += length;
    FAppended += length;
    FLineStart = bytes.at(end - 1) == '\n';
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

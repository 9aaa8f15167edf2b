#pragma once

#include <QByteArray>
#include <deque>

// The text of a monitor pane as bytes (each shown as one Latin-1 character). Chunks are added
// by the pane rule: each chunk on a line of its own, cut at its first NUL. At most Capacity
// bytes are kept; the oldest go first. Large chunks are kept by reference, small ones copied,
// so adding costs no copy of bulk data.
class TPaneText {
  public:
    explicit TPaneText(qsizetype capacity);

    void SetText(const QByteArray& text);
    void AddChunk(const QByteArray& chunk);

    QByteArray Text() const;
    QByteArray Tail(qsizetype count) const;
    qsizetype Size() const { return FSize; }

    // What changed since MarkSynced: bytes appended at the end, or a change that needs the whole
    // text shown again (emptied, or older text dropped).
    qsizetype AppendedSinceSync() const { return FAppended; }
    bool NeedsFullSync() const { return FNeedsFullSync; }
    void MarkSynced();
    void SetNeedsFullSync() { FNeedsFullSync = true; }

  private:
    struct Segment {
        QByteArray Bytes;
        qsizetype Begin;
        qsizetype End;
        bool Owned;  // a block of copied small chunks, filled up to End
    };

    void Append(const QByteArray& bytes, qsizetype length);
    void DropOldest();

    qsizetype FCapacity;
    std::deque<Segment> FSegments;
    qsizetype FSize = 0;
    char FLastByte = 0;
    qsizetype FAppended = 0;
    bool FNeedsFullSync = true;
};

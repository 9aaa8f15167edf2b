#pragma once

#include <QByteArray>
#include <deque>

// The text of a monitor pane as bytes (each shown as one Latin-1 character). Chunks are added
// by the pane rule: each chunk on a line of its own, cut at its first NUL. At most Capacity
// bytes are kept; the oldest go first. Large chunks are kept by reference, small ones copied,
// so adding costs no copy of bulk data.
class TPaneText {
  public:
    static constexpr qsizetype PaneCapacity = 1024 * 1024;  // what a monitor pane keeps

    explicit TPaneText(qsizetype capacity);

    void SetText(const QByteArray& text);
    void AddChunk(const QByteArray& chunk);
    // Moves the text into empty, a model without text, at no cost; this one is left without
    // text, and chunks added later go on from where the text ended.
    void MoveTextTo(TPaneText& empty);
    // Appends a text moved out of a model that went on from where this one's text ends, and
    // leaves that one empty.
    void AddText(TPaneText&& text);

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

    void Append(const QByteArray& bytes, qsizetype begin, qsizetype end);
    void CopyLine(const char* bytes, qsizetype length, bool breakBefore, bool breakAfter);
    Segment& BlockWithRoom(qsizetype length);
    void Added(qsizetype length, char last);
    void DropOldest();

    qsizetype FCapacity;
    std::deque<Segment> FSegments;
    qsizetype FSize = 0;
    bool FLineStart = true;  // the text is empty or ends with a line break
    qsizetype FAppended = 0;
    bool FNeedsFullSync = true;
};

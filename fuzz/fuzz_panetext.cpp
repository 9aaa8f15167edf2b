// Adding chunks to a pane: the text is the last Capacity bytes of what the rules give, what a
// pane is told to append on top of the text it last showed gives the text again, and the same
// chunks added to a model whose text is moved out now and then, each part added on to another
// model, give that one the same text.
#include <QByteArray>
#include <algorithm>
#include <cstdlib>

#include "PaneText.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

// The pane rules without any cap: each chunk on a line of its own, cut at its first NUL.
void AddToModel(QByteArray& model, const QByteArray& chunk) {
    const qsizetype nul = chunk.indexOf('\0');
    const QByteArray shown = nul < 0 ? chunk : chunk.first(nul);
    if (model.isEmpty() || model.endsWith('\n')) {
        model += shown;
        if (nul < 0) {
            model += "\r\n";
        }
    } else {
        model += "\r\n" + shown;
    }
}

class TInput {
  public:
    TInput(const uint8_t* data, size_t size)
        : FData(reinterpret_cast<const char*>(data)), FSize(qsizetype(size)) {}

    bool AtEnd() const { return FAt >= FSize; }
    uint8_t Byte() { return AtEnd() ? 0 : uint8_t(FData[FAt++]); }
    QByteArray Bytes(qsizetype count) {
        count = std::min(count, FSize - FAt);
        const QByteArray bytes(FData + FAt, count);
        FAt += count;
        return bytes;
    }

  private:
    const char* FData;
    qsizetype FSize;
    qsizetype FAt = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    TInput input(data, size);
    // Small capacities make the oldest text go often; large chunks are kept by reference.
    const qsizetype capacity = 1 + (input.Byte() | (input.Byte() << 8)) % 40000;
    TPaneText pane(capacity);
    TPaneText source(capacity);  // takes the same chunks; its text is moved out into joined
    TPaneText joined(capacity);
    QByteArray model;
    QByteArray shown;  // what the pane showed when it last synced
    const auto add = [&](const QByteArray& chunk) {
        pane.AddChunk(chunk);
        source.AddChunk(chunk);
        AddToModel(model, chunk);
    };
    while (!input.AtEnd()) {
        const uint8_t op = input.Byte();
        const qsizetype length = input.Byte();
        switch (op % 7) {
            case 0:
            case 1: {
                add(input.Bytes(length));
                break;
            }
            case 2: {
                // A bulk chunk: a few bytes of input repeated up to 64 KiB.
                const QByteArray pattern = input.Bytes(1 + op / 7 % 7);
                add(pattern.repeated(1 + length * 256 / std::max<qsizetype>(1, pattern.size())));
                break;
            }
            case 3: {
                model = input.Bytes(length);
                pane.SetText(model);
                source.SetText(model);
                joined.SetText(QByteArray());
                break;
            }
            case 4: {
                shown = pane.Text();
                pane.MarkSynced();
                break;
            }
            case 5: {
                TPaneText moved(capacity);
                source.MoveTextTo(moved);
                joined.AddText(std::move(moved));
                Check(source.Size() == 0 && moved.Size() == 0);
                Check(joined.Text() == pane.Text());
                break;
            }
            default: {
                const qsizetype count = length * 37;
                Check(pane.Tail(count) == model.right(std::min(count, capacity)));
                break;
            }
        }
        model = model.right(capacity);  // the rules look at the last byte only
        Check(pane.Size() == model.size());
        Check(pane.Text() == model.right(capacity));
        if (!pane.NeedsFullSync()) {
            Check(shown + pane.Tail(pane.AppendedSinceSync()) == pane.Text());
        }
    }
    return 0;
}

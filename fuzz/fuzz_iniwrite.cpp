// Writing the list file: what is written reads back as written, from the copy and from the file;
// every other line stays as it was, and so does every value not written.
#include <fuzzer/FuzzedDataProvider.h>

#include <QHash>
#include <iterator>

#include "IniFiles.h"
#include "ReferenceIni.h"

namespace {

using namespace Reference;

// Some names differ in case alone, so two writes can reach one section or key under different
// spellings.
const char* const SectionNames[] = {"server", "server1", "SERVER1", "server2", "Server3", "a"};
const char* const KeyNames[] = {"count",      "LocalPort", "localport", "RemoteIp",
                                "RemotePort", "run",       "visible",   "x"};

// Gives "\r\n", "\n", or nothing for a last line without a line end.
QByteArray LineEnd(const QByteArray& line) {
    return line.mid(Content(line).size());
}

// The output is the input with some values replaced and some lines added, in order.
void CheckOtherLinesKept(const QByteArrayList& before, const QByteArrayList& after,
                         const QSet<QByteArray>& sections, const QSet<QByteArray>& keys) {
    // Index of the next input line still to be found. An output line either matches it and moves
    // the index on, or must pass as an added line; reaching the end shows that no input line was
    // lost.
    qsizetype i = 0;
    for (const QByteArray& line : after) {
        if (i < before.size()) {
            const QByteArray& old = before[i];
            // A last line without a line end has to get one before another line can follow it.
            const bool lineEndAdded = !old.endsWith('\n') && line.endsWith('\n');
            const bool kept = line == old || (lineEndAdded && Content(line) == old);
            const std::optional<QByteArray> key = Key(old);
            // The text up to and including "=" must be unchanged, so indent and key spelling stay:
            // "  Run = 0" may become "  Run =1" but not "run=1". The section plays no part here;
            // the caller compares the values of other sections.
            const bool replaced = key && keys.contains(Folded(*key)) && Key(line) == key &&
                                  line.startsWith(old.left(old.indexOf('=') + 1)) &&
                                  (LineEnd(line) == LineEnd(old) || lineEndAdded);
            if (kept || replaced) {
                ++i;
                continue;
            }
        }
        // A line the writes added: a header or a key line of theirs.
        Check(line.endsWith('\n'));
        const std::optional<QByteArray> header = Header(line);
        const std::optional<QByteArray> key = Key(line);
        Check((header && sections.contains(Folded(*header))) ||
              (!header && key && keys.contains(Folded(*key))));
    }
    Check(i == before.size());
}

QByteArray ReadFile(const QString& path) {
    QFile file(path);
    Check(file.open(QIODevice::ReadOnly));
    return file.readAll();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider input(data, size);
    struct TWrite {
        QByteArray Section;
        QByteArray Key;
        int Kind;
        QString Text;
        qint32 Number;
    };
    // The writes are drawn first and what remains becomes the file, so changing the order or
    // ranges of the draws changes what a saved input means.
    QList<TWrite> writes(input.ConsumeIntegralInRange(0, 12));
    for (TWrite& write : writes) {
        write.Section =
            SectionNames[input.ConsumeIntegralInRange<size_t>(0, std::size(SectionNames) - 1)];
        write.Key = KeyNames[input.ConsumeIntegralInRange<size_t>(0, std::size(KeyNames) - 1)];
        // 0 writes Text, 1 writes Number, 2 writes whether Number is odd.
        write.Kind = input.ConsumeIntegralInRange(0, 2);
        write.Text = QString::fromStdString(input.ConsumeRandomLengthString(40));
        write.Number = input.ConsumeIntegral<qint32>();
    }
    const std::string rest = input.ConsumeRemainingBytesAsString();
    const QByteArray file(rest.data(), qsizetype(rest.size()));
    const QString path =
        WriteScratchFile(reinterpret_cast<const uint8_t*>(rest.data()), rest.size());

    TIniFile ini(path);
    QHash<QPair<QByteArray, QByteArray>, QByteArray> written;  // folded names -> bytes written
    QSet<QByteArray> writtenSections;
    QSet<QByteArray> writtenKeys;
    for (const TWrite& write : writes) {
        const QString section = QString::fromLatin1(write.Section);
        const QString key = QString::fromLatin1(write.Key);
        QByteArray bytes;
        if (write.Kind == 0) {
            ini.WriteString(section, key, write.Text);
            // A line break inside a value would start a new line in the file, so both characters
            // are expected as blanks: "a\r\nb" becomes "a", two blanks and "b".
            bytes = write.Text.toLocal8Bit().replace('\r', ' ').replace('\n', ' ');
        } else if (write.Kind == 1) {
            ini.WriteInteger(section, key, write.Number);
            bytes = QByteArray::number(write.Number);
        } else {
            // In C++ -3 % 2 is -1, so oddness is tested against 0 and not by comparing with 1.
            ini.WriteBool(section, key, write.Number % 2 != 0);
            bytes = write.Number % 2 != 0 ? "1" : "0";
        }
        // A later write to the same names replaces the earlier entry, so the last value is the one
        // expected. Folding makes SERVER1 and server1 one entry.
        written.insert({Folded(write.Section), Folded(write.Key)}, bytes);
        writtenSections.insert(Folded(write.Section));
        writtenKeys.insert(Folded(write.Key));
    }
    ini.UpdateFile();
    const QByteArray output = ReadFile(path);
    if (writes.isEmpty()) {
        Check(output == file);
    }
    Check(output.startsWith(ByteOrderMark) == file.startsWith(ByteOrderMark));

    const QByteArrayList before = Lines(file);
    const QByteArrayList after = Lines(output);
    // Built after UpdateFile, so it sees what reached the file, whereas ini is the object that
    // took the writes.
    const TIniFile reread(path);
    for (auto it = written.cbegin(); it != written.cend(); ++it) {
        // Written bytes pass through the reading rules too: the text 'x' with its quotes and
        // blanks around it reads back as x.
        const QByteArray expected = ReadForm(it.value());
        Check(Value(after, it.key().first, it.key().second) == expected);
        const QString section = QString::fromLatin1(it.key().first);
        const QString key = QString::fromLatin1(it.key().second);
        Check(ini.ReadString(section, key, "") == QString::fromLocal8Bit(expected));
        Check(reread.ReadString(section, key, "") == QString::fromLocal8Bit(expected));
    }
    CheckOtherLinesKept(before, after, writtenSections, writtenKeys);

    // Values not written read as before.
    QByteArrayList keys;
    for (const QByteArray& line : before) {
        if (const std::optional<QByteArray> key = Key(line); key && keys.size() < 30) {
            keys.append(*key);
        }
    }
    // Up to 30 sections and 30 keys are paired, whether or not the section holds the key. A pair
    // absent before must still be absent, as both lookups then give no value.
    for (const QByteArray& section : Sections(before).mid(0, 30)) {
        for (const QByteArray& key : keys) {
            if (!written.contains({Folded(section), Folded(key)})) {
                Check(Value(after, section, key) == Value(before, section, key));
            }
        }
    }
    return 0;
}

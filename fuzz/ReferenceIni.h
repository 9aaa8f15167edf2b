#pragma once

// The reading rules of the list file in their plainest form, to check TIniFile against: every
// lookup scans the lines from the top, as the rules are worded.
#include <QByteArray>
#include <QByteArrayList>
#include <QFile>
#include <QSet>
#include <QString>
#include <QTemporaryDir>
#include <cstdlib>
#include <optional>

namespace Reference {

inline void Check(bool condition) {
    if (!condition) {
        std::abort();
    }
}

inline const QByteArray ByteOrderMark = QByteArrayLiteral("\xEF\xBB\xBF");

inline QByteArray Trim(const QByteArray& text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) {
        ++begin;
    }
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) {
        --end;
    }
    return text.mid(begin, end - begin);
}

inline bool SameName(const QByteArray& a, const QByteArray& b) {
    // Only ASCII letters fold; other bytes compare as they are.
    if (a.size() != b.size()) {
        return false;
    }
    for (qsizetype i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? char(c | 0x20) : c; };
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

// The file's lines after a byte order mark, each with its line end.
inline QByteArrayList Lines(const QByteArray& file) {
    const QByteArray text = file.startsWith(ByteOrderMark) ? file.mid(3) : file;
    QByteArrayList lines;
    qsizetype begin = 0;
    while (begin < text.size()) {
        const qsizetype newline = text.indexOf('\n', begin);
        const qsizetype end = newline < 0 ? text.size() : newline + 1;
        lines.append(text.mid(begin, end - begin));
        begin = end;
    }
    return lines;
}

inline QByteArray Content(QByteArray line) {
    if (line.endsWith('\n')) {
        line.chop(line.endsWith("\r\n") ? 2 : 1);
    }
    return line;
}

inline std::optional<QByteArray> Header(const QByteArray& line) {
    const QByteArray trimmed = Trim(Content(line));
    if (trimmed.size() >= 2 && trimmed.front() == '[' && trimmed.back() == ']') {
        return Trim(trimmed.mid(1, trimmed.size() - 2));
    }
    return std::nullopt;
}

// The key of a key line: text before the first "=", trimmed, neither empty nor a comment.
inline std::optional<QByteArray> Key(const QByteArray& line) {
    const QByteArray content = Content(line);
    const qsizetype equals = content.indexOf('=');
    const QByteArray key = equals < 0 ? QByteArray() : Trim(content.left(equals));
    if (key.isEmpty() || key.startsWith(';')) {
        return std::nullopt;
    }
    return key;
}

// What a read gives for the text after "=": trimmed, a pair of quotes removed, at most 2047
// bytes and no UTF-8 sequence cut in two.
inline QByteArray ReadForm(const QByteArray& raw) {
    QByteArray value = Trim(raw);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.mid(1, value.size() - 2);
    }
    if (value.size() <= 2047) {
        return value;
    }
    const auto continuation = [&value](qsizetype i) { return (uchar(value[i]) & 0xC0) == 0x80; };
    qsizetype start = 2047;
    while (start > 2044 && continuation(start)) {
        --start;
    }
    const bool cutsASequence = start < 2047 && (uchar(value[start]) & 0xC0) == 0xC0;
    return value.left(cutsASequence ? start : 2047);
}

inline std::optional<QByteArray> Value(const QByteArrayList& lines, const QByteArray& section,
                                       const QByteArray& key) {
    bool inSection = false;
    for (const QByteArray& line : lines) {
        if (const std::optional<QByteArray> name = Header(line)) {
            if (inSection) {
                return std::nullopt;  // only the first section of that name counts
            }
            inSection = SameName(*name, section);
            continue;
        }
        const std::optional<QByteArray> lineKey = Key(line);
        if (inSection && lineKey && SameName(*lineKey, key)) {
            const QByteArray content = Content(line);
            return ReadForm(content.mid(content.indexOf('=') + 1));
        }
    }
    return std::nullopt;
}

inline QByteArray Folded(QByteArray name) {
    for (char& c : name) {
        c = c >= 'A' && c <= 'Z' ? char(c | 0x20) : c;
    }
    return name;
}

// Every section name once, first spelling, in file order.
inline QByteArrayList Sections(const QByteArrayList& lines) {
    QByteArrayList names;
    QSet<QByteArray> seen;
    for (const QByteArray& line : lines) {
        const std::optional<QByteArray> name = Header(line);
        if (name && !seen.contains(Folded(*name))) {
            seen.insert(Folded(*name));
            names.append(*name);
        }
    }
    return names;
}

// Decimal, or hexadecimal after "$", "0x" or "0X"; blanks before, a sign, 32 bits.
inline std::optional<qint32> Integer(const QByteArray& text) {
    QByteArray digits = text;
    while (digits.startsWith(' ') || digits.startsWith('\t')) {
        digits.remove(0, 1);
    }
    const bool negative = digits.startsWith('-');
    if (negative || digits.startsWith('+')) {
        digits.remove(0, 1);
    }
    int base = 10;
    if (digits.startsWith('$')) {
        base = 16;
        digits.remove(0, 1);
    } else if (digits.startsWith("0x") || digits.startsWith("0X")) {
        base = 16;
        digits.remove(0, 2);
    }
    if (digits.isEmpty()) {
        return std::nullopt;
    }
    for (const char c : digits) {
        const bool decimal = c >= '0' && c <= '9';
        const bool hex = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!decimal && !(base == 16 && hex)) {
            return std::nullopt;
        }
    }
    while (digits.size() > 1 && digits.startsWith('0')) {
        digits.remove(0, 1);
    }
    if (digits.size() > 10) {
        return std::nullopt;
    }
    const quint64 value = digits.toULongLong(nullptr, base);
    const quint64 limit = base == 16 ? 0xFFFFFFFFu : negative ? 0x80000000u : 0x7FFFFFFFu;
    if (value > limit) {
        return std::nullopt;
    }
    return qint32(negative ? 0u - quint32(value) : quint32(value));
}

// A scratch file for the input; TMPDIR may point at a memory file system.
inline QString WriteScratchFile(const uint8_t* data, size_t size) {
    static QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("TarnixDNS.ini"));
    QFile::remove(path);
    QFile file(path);
    Check(file.open(QIODevice::WriteOnly));
    Check(file.write(reinterpret_cast<const char*>(data), qint64(size)) == qint64(size));
    return path;
}

}  // namespace Reference

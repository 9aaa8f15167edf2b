/*
 * Keeps an INI file as a list of raw lines and answers reads and writes by scanning them. The
 * constructor splits the file, the small parsing functions classify one line at a time as header,
 * key line or neither, and lookups work on views into the stored lines. Typed reads and writes
 * pass through the string forms, so trimming, quotes and matching follow one set of rules. Writes
 * change the lines in memory only, and nothing reaches the disk until UpdateFile. Lines that no
 * write touched go back byte for byte, with their comments, spacing and line ends.
 */
#include "IniFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "Exceptions.h"

namespace {

// Longest value a read returns, in bytes.
constexpr qsizetype MaxValueLength = 2047;

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// Strips only spaces and tabs. Line ends are not blanks here, so LineContent has to run first.
// Text made up of blanks gives an empty view.
QByteArrayView Trimmed(QByteArrayView text) {
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && IsBlank(text[begin])) {
        ++begin;
    }
    while (end > begin && IsBlank(text[end - 1])) {
        --end;
    }
    return text.sliced(begin, end - begin);
}

// The line without its line end (LF or CR LF).
QByteArrayView LineContent(const QByteArray& line) {
    QByteArrayView content(line);
    if (content.endsWith('\n')) {
        content.chop(1);
        if (content.endsWith('\r')) {
            content.chop(1);
        }
    }
    return content;
}

// Folds A to Z only and leaves other bytes alone, so names match without regard to case for ASCII
// letters, while accented letters must match byte for byte.
char AsciiLower(char c) {
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

bool SameName(QByteArrayView a, QByteArrayView b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (qsizetype i = 0; i < a.size(); ++i) {
        if (AsciiLower(a[i]) != AsciiLower(b[i])) {
            return false;
        }
    }
    return true;
}

// "[name]", blanks allowed around the brackets and the name.
std::optional<QByteArrayView> SectionOf(QByteArrayView content) {
    const QByteArrayView line = Trimmed(content);
    if (line.size() < 2 || !line.startsWith('[') || !line.endsWith(']')) {
        return std::nullopt;
    }
    return Trimmed(line.sliced(1, line.size() - 2));
}

// Name is a view into the line that was parsed and is valid only while that line is unchanged.
// Equals also fits the stored line, because the content is a prefix of it.
struct TKeyLine {
    QByteArrayView Name;
    qsizetype Equals;  // position of the first "="
};

// "name=value"; comments (";") and lines without a name are not key lines.
std::optional<TKeyLine> KeyOf(QByteArrayView content) {
    const qsizetype equals = content.indexOf('=');
    if (equals < 0) {
        return std::nullopt;
    }
    const QByteArrayView name = Trimmed(content.first(equals));
    if (name.isEmpty() || name.startsWith(';')) {
        return std::nullopt;
    }
    return TKeyLine{name, equals};
}

// The value part of a key line: blanks trimmed, one pair of matching quotes removed.
QByteArrayView ValueOf(QByteArrayView content, const TKeyLine& key) {
    QByteArrayView value = Trimmed(content.sliced(key.Equals + 1));
    // The size test keeps a lone quote as the value. Blanks inside the quotes survive, since
    // trimming comes first: "  ' a '" gives " a ".
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
        value = value.sliced(1, value.size() - 2);
    }
    return value;
}

// Cuts a value to MaxValueLength bytes without splitting a UTF-8 sequence.
QByteArrayView CutValue(QByteArrayView value) {
    if (value.size() <= MaxValueLength) {
        return value;
    }
    // Looks at the first byte to be dropped. If it continues a sequence, the scan steps back, at
    // most three bytes, to the one that starts it. With a three-byte character at offsets 2046 to
    // 2048, lead moves from 2047 to 2046 and the cut falls before the character. If no starting
    // byte turns up, the plain limit applies.
    qsizetype lead = MaxValueLength;
    while (lead > MaxValueLength - 3 && (uchar(value[lead]) & 0xC0) == 0x80) {
        --lead;
    }
    const bool startsSequence = (uchar(value[lead]) & 0xC0) == 0xC0;
    return value.first(lead < MaxValueLength && startsSequence ? lead : MaxValueLength);
}

int DigitValue(char c, int base) {
    // 99 is above either base, so a character that is no digit fails the same test as "a" in a
    // decimal number.
    int digit = 99;
    if (c >= '0' && c <= '9') {
        digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
        digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
        digit = c - 'A' + 10;
    }
    return digit < base ? digit : -1;
}

// Decimal, or hexadecimal after 0x, 0X or $ (up to 32 bits, wrapping into the sign);
// leading blanks and a sign allowed, nothing after the digits.
std::optional<qint32> ParseInteger(QByteArrayView text) {
    qsizetype i = 0;
    const qsizetype n = text.size();
    while (i < n && IsBlank(text[i])) {
        ++i;
    }
    bool negative = false;
    if (i < n && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int base = 10;
    if (i < n && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < n && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A sign or prefix with no digits after it, or empty text, is not a number.
    if (i == n) {
        return std::nullopt;
    }
    // The decimal limit is one higher for negative numbers, which lets -2147483648 through while
    // 2147483648 is refused.
    const quint64 limit = base == 16 ? 0xFFFFFFFFull : negative ? 0x80000000ull : 0x7FFFFFFFull;
    quint64 value = 0;
    for (; i < n; ++i) {
        const int digit = DigitValue(text[i], base);
        if (digit < 0) {
            return std::nullopt;
        }
        // The limit is checked after each digit, so value stays within 32 bits before the
        // multiplication and the 64-bit result can't overflow.
        value = value * base + digit;
        if (value > limit) {
            return std::nullopt;
        }
    }
    quint32 bits = quint32(value);
    if (negative) {
        // Negation is done unsigned, where it wraps. For -2147483648 the bits 0x80000000 stay the
        // same and convert to the lowest qint32.
        bits = 0u - bits;
    }
    return qint32(bits);
}

}  // namespace

TIniFile::TIniFile(const QString& fileName)
    : FFileName(fileName), FFullPath(QFileInfo(fileName).absoluteFilePath()), FLineEnd("\n") {
    QFile file(FFullPath);
    if (!file.open(QIODevice::ReadOnly)) {
        return;
    }
    const QByteArray data = file.readAll();
    qsizetype start = 0;
    while (start < data.size()) {
        const qsizetype newline = data.indexOf('\n', start);
        // Each piece includes its LF, and a last line without one is kept as it is, so the pieces
        // joined together equal the file.
        const qsizetype end = newline < 0 ? data.size() : newline + 1;
        FLines.append(data.sliced(start, end - start));
        start = end;
    }
    // The first line end decides the style for new lines; in a mixed file the others keep their
    // own.
    const qsizetype firstNewline = data.indexOf('\n');
    if (firstNewline > 0 && data[firstNewline - 1] == '\r') {
        FLineEnd = "\r\n";
    }
}

qsizetype TIniFile::FindSection(QByteArrayView section) const {
    for (qsizetype i = 0; i < FLines.size(); ++i) {
        const std::optional<QByteArrayView> name = SectionOf(LineContent(FLines[i]));
        if (name && SameName(*name, section)) {
            return i;
        }
    }
    return -1;
}

std::optional<QByteArray> TIniFile::ReadValue(const QString& section, const QString& ident) const {
    const qsizetype header = FindSection(section.toLocal8Bit());
    if (header < 0) {
        return std::nullopt;
    }
    const QByteArray key = ident.toLocal8Bit();
    for (qsizetype i = header + 1; i < FLines.size(); ++i) {
        const QByteArrayView content = LineContent(FLines[i]);
        // The next header ends the search, so keys under a later section of the same name are not
        // found.
        if (SectionOf(content)) {
            break;
        }
        const std::optional<TKeyLine> keyLine = KeyOf(content);
        if (keyLine && SameName(keyLine->Name, key)) {
            return CutValue(ValueOf(content, *keyLine)).toByteArray();
        }
    }
    return std::nullopt;
}

QString TIniFile::ReadString(const QString& section, const QString& ident,
                             const QString& defaultValue) const {
    const std::optional<QByteArray> value = ReadValue(section, ident);
    return value ? QString::fromLocal8Bit(*value) : defaultValue;
}

qint32 TIniFile::ReadInteger(const QString& section, const QString& ident,
                             qint32 defaultValue) const {
    const std::optional<QByteArray> value = ReadValue(section, ident);
    if (!value) {
        return defaultValue;
    }
    // Text that is not a whole number in range counts as missing and gives the default.
    return ParseInteger(*value).value_or(defaultValue);
}

bool TIniFile::ReadBool(const QString& section, const QString& ident, bool defaultValue) const {
    // Any nonzero number is true. Words such as "yes" don't parse and give the default.
    return ReadInteger(section, ident, defaultValue ? 1 : 0) != 0;
}

void TIniFile::EndLine(qsizetype index) {
    if (!FLines[index].endsWith('\n')) {
        FLines[index].append(FLineEnd);
    }
}

void TIniFile::WriteString(const QString& section, const QString& ident, const QString& value) {
    const QByteArray sectionName = section.toLocal8Bit();
    const QByteArray key = ident.toLocal8Bit();
    // A line break inside a value would split the line and corrupt the file.
    QByteArray bytes = value.toLocal8Bit();
    bytes.replace('\r', ' ').replace('\n', ' ');

    const qsizetype header = FindSection(sectionName);
    if (header < 0) {
        if (!FLines.isEmpty()) {
            EndLine(FLines.size() - 1);
        }
        FLines.append('[' + sectionName + ']' + FLineEnd);
        FLines.append(key + '=' + bytes + FLineEnd);
        return;
    }
    // Starts at the header, so a section without keys gets its first one directly below it.
    // Otherwise the new key follows the last key line, and trailing blank lines and comments stay
    // beneath it.
    qsizetype lastKey = header;
    for (qsizetype i = header + 1; i < FLines.size(); ++i) {
        const QByteArrayView content = LineContent(FLines[i]);
        if (SectionOf(content)) {
            break;
        }
        const std::optional<TKeyLine> keyLine = KeyOf(content);
        if (!keyLine) {
            continue;
        }
        if (SameName(keyLine->Name, key)) {
            // What lies past the content is this line's own end, or nothing for an unfinished last
            // line.
            const QByteArray lineEnd = FLines[i].sliced(content.size());
            // Everything up to and including "=" is kept, so the key's spelling and indentation
            // survive; the old value goes, along with its quotes and surrounding blanks.
            FLines[i] = FLines[i].first(keyLine->Equals + 1) + bytes + lineEnd;
            return;
        }
        lastKey = i;
    }
    // The line before the new one may be the file's last and lack an end, which would run the two
    // together.
    EndLine(lastKey);
    FLines.insert(lastKey + 1, key + '=' + bytes + FLineEnd);
}

void TIniFile::WriteInteger(const QString& section, const QString& ident, qint32 value) {
    WriteString(section, ident, QString::number(value));
}

void TIniFile::WriteBool(const QString& section, const QString& ident, bool value) {
    WriteString(section, ident, value ? QStringLiteral("1") : QStringLiteral("0"));
}

void TIniFile::UpdateFile() const {
    const QString& path = FFullPath;
    const auto refuse = [&path] { throw EIniFileException("Unable to write to " + path); };

    // Refuse a read-only file before touching anything; a file without any write bit counts
    // as read-only even for a user whom access() lets write everything.
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat status {};
    // A failing stat, as for a file that doesn't exist yet, skips the check so that the file can
    // be created.
    if (::stat(nativePath.constData(), &status) == 0 &&
        ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
         ::access(nativePath.constData(), W_OK) != 0)) {
        refuse();
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        refuse();
    }
    for (const QByteArray& line : FLines) {
        if (file.write(line) != line.size()) {
            // After cancelWriting, commit returns false, so a failed write ends in the same
            // exception below and the old file stays.
            file.cancelWriting();
            break;
        }
    }
    if (!file.commit()) {
        refuse();
    }
}

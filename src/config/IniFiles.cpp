#include "IniFiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "Exceptions.h"
#include "FileContent.h"

namespace {

// Longest value a read returns, in bytes.
constexpr qsizetype MaxValueLength = 2047;

const QByteArray ByteOrderMark = QByteArrayLiteral("\xEF\xBB\xBF");

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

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
QByteArrayView LineContent(QByteArrayView line) {
    if (line.endsWith('\n')) {
        line.chop(1);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
    }
    return line;
}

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

// The key under which a section name is indexed; shares the bytes when they are lower case.
QByteArray IndexKey(const QByteArray& name) {
    QByteArray key = name;
    for (qsizetype i = 0; i < name.size(); ++i) {
        if (name[i] != AsciiLower(name[i])) {
            key[i] = AsciiLower(name[i]);
        }
    }
    return key;
}

// "[name]", blanks allowed around the brackets and the name.
std::optional<QByteArrayView> SectionOf(QByteArrayView content) {
    const QByteArrayView line = Trimmed(content);
    if (line.size() < 2 || !line.startsWith('[') || !line.endsWith(']')) {
        return std::nullopt;
    }
    return Trimmed(line.sliced(1, line.size() - 2));
}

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
    qsizetype lead = MaxValueLength;
    while (lead > MaxValueLength - 3 && (uchar(value[lead]) & 0xC0) == 0x80) {
        --lead;
    }
    const bool startsSequence = (uchar(value[lead]) & 0xC0) == 0xC0;
    return value.first(lead < MaxValueLength && startsSequence ? lead : MaxValueLength);
}

int DigitValue(char c, int base) {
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
    if (i == n) {
        return std::nullopt;
    }
    const quint64 limit = base == 16 ? 0xFFFFFFFFull : negative ? 0x80000000ull : 0x7FFFFFFFull;
    quint64 value = 0;
    for (; i < n; ++i) {
        const int digit = DigitValue(text[i], base);
        if (digit < 0) {
            return std::nullopt;
        }
        value = value * base + digit;
        if (value > limit) {
            return std::nullopt;
        }
    }
    quint32 bits = quint32(value);
    if (negative) {
        bits = 0u - bits;
    }
    return qint32(bits);
}

// Walks the lines of a text that hold a given byte, each line with its line end if it has one.
// Other lines are skipped at the speed of a byte search, so a flood of them costs little.
class TLines {
  public:
    TLines(QByteArrayView text, char mark, qsizetype from = 0)
        : FText(text), FMark(mark), FEnd(from) {}

    bool Next() {
        const qsizetype found = FEnd < FText.size() ? FText.indexOf(FMark, FEnd) : -1;
        if (found < 0) {
            FEnd = FText.size();
            return false;
        }
        // The line start lies between the end of the last line and the mark.
        FBegin = FEnd + FText.sliced(FEnd, found - FEnd).lastIndexOf('\n') + 1;
        const qsizetype newline = FText.indexOf('\n', found);
        FEnd = newline < 0 ? FText.size() : newline + 1;
        return true;
    }
    qsizetype Begin() const { return FBegin; }
    qsizetype End() const { return FEnd; }
    QByteArrayView Content() const { return LineContent(FText.sliced(FBegin, FEnd - FBegin)); }

  private:
    QByteArrayView FText;
    char FMark;
    qsizetype FBegin = 0;
    qsizetype FEnd;
};

// Where the first line of a text ends.
qsizetype FirstLineEnd(QByteArrayView text) {
    const qsizetype newline = text.indexOf('\n');
    return newline < 0 ? text.size() : newline + 1;
}

// A view of bytes that FData keeps alive, as a QByteArray that copies them only when changed.
QByteArray Shared(QByteArrayView view) {
    return QByteArray::fromRawData(view.data(), view.size());
}

}  // namespace

TIniFile::TIniFile(const QString& fileName)
    : FFileName(fileName), FFullPath(QFileInfo(fileName).absoluteFilePath()), FLineEnd("\n") {
    const std::optional<QByteArray> data = ReadWholeFile(QFile::encodeName(FFullPath));
    FUnreadable = !data;
    if (data) {
        Load(*data);
    } else {
        FSections.append(TSection{});
    }
}

void TIniFile::Load(const QByteArray& data) {
    FData = data;
    QByteArrayView text(FData);
    if (text.startsWith(ByteOrderMark)) {
        FByteOrderMark = ByteOrderMark;
        text = text.sliced(ByteOrderMark.size());
    }
    const qsizetype firstNewline = text.indexOf('\n');
    if (firstNewline > 0 && text[firstNewline - 1] == '\r') {
        FLineEnd = "\r\n";
    }

    // The lines before the first header, then one section per header.
    std::optional<QByteArrayView> name;
    qsizetype begin = 0;
    const auto close = [&](qsizetype end) {
        const QByteArray part = Shared(text.sliced(begin, end - begin));
        if (name) {
            AddSection(Shared(*name), part);
        } else {
            FSections.append(TSection{QByteArray(), part});
        }
    };
    TLines lines(text, '[');
    while (lines.Next()) {
        const std::optional<QByteArrayView> header = SectionOf(lines.Content());
        if (header) {
            close(lines.Begin());
            name = header;
            begin = lines.Begin();
        }
    }
    close(text.size());
}

void TIniFile::AddSection(const QByteArray& name, const QByteArray& text) {
    const QByteArray key = IndexKey(name);
    if (!FIndex.contains(key)) {  // a later namesake is never found
        FIndex.insert(key, FSections.size());
    }
    FSections.append(TSection{name, text});
}

qsizetype TIniFile::FindSection(const QByteArray& section) const {
    return FIndex.value(IndexKey(section), -1);
}

std::optional<QByteArray> TIniFile::ReadValue(const QString& section, const QString& ident) const {
    const qsizetype index = FindSection(section.toLocal8Bit());
    if (index < 0) {
        return std::nullopt;
    }
    const QByteArray key = ident.toLocal8Bit();
    const QByteArray& text = FSections[index].Text;
    TLines lines(text, '=', FirstLineEnd(text));
    while (lines.Next()) {
        const QByteArrayView content = lines.Content();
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
    return ParseInteger(*value).value_or(defaultValue);
}

bool TIniFile::ReadBool(const QString& section, const QString& ident, bool defaultValue) const {
    return ReadInteger(section, ident, defaultValue ? 1 : 0) != 0;
}

bool TIniFile::ValueExists(const QString& section, const QString& ident) const {
    return ReadValue(section, ident).has_value();
}

QStringList TIniFile::ReadSections() const {
    QStringList names;
    for (qsizetype i = 1; i < FSections.size(); ++i) {
        if (FindSection(FSections[i].Name) == i) {
            names.append(QString::fromLocal8Bit(FSections[i].Name));
        }
    }
    return names;
}

QByteArray TIniFile::LineEndAfter(char last) const {
    return last == '\r' ? QByteArrayLiteral("\r\n") : FLineEnd;
}

void TIniFile::EndLastLine() {
    for (qsizetype i = FSections.size() - 1; i >= 0; --i) {
        QByteArray& text = FSections[i].Text;
        if (!text.isEmpty()) {
            if (!text.endsWith('\n')) {
                text.append(LineEndAfter(text.back()));
            }
            return;
        }
    }
}

void TIniFile::WriteString(const QString& section, const QString& ident, const QString& value) {
    const QByteArray sectionName = section.toLocal8Bit();
    const QByteArray key = ident.toLocal8Bit();
    // A line break inside a value would split the line and corrupt the file.
    QByteArray bytes = value.toLocal8Bit();
    bytes.replace('\r', ' ').replace('\n', ' ');

    const qsizetype index = FindSection(sectionName);
    if (index < 0) {
        EndLastLine();
        const QByteArray header = '[' + sectionName + ']';
        const QByteArray text = header + FLineEnd + key + '=' + bytes + FLineEnd;
        // Found again by the name a reader would see in the header.
        const std::optional<QByteArrayView> name = SectionOf(header);
        AddSection(name ? name->toByteArray() : sectionName, text);
        return;
    }
    QByteArray& text = FSections[index].Text;
    qsizetype lastKeyEnd = FirstLineEnd(text);
    TLines lines(text, '=', lastKeyEnd);
    while (lines.Next()) {
        const QByteArrayView content = lines.Content();
        const std::optional<TKeyLine> keyLine = KeyOf(content);
        if (!keyLine) {
            continue;
        }
        if (SameName(keyLine->Name, key)) {
            const qsizetype valueBegin = lines.Begin() + keyLine->Equals + 1;
            const qsizetype valueEnd = lines.Begin() + content.size();
            text.replace(valueBegin, valueEnd - valueBegin, bytes);
            return;
        }
        lastKeyEnd = lines.End();
    }
    // Only the last line of the file can lack its line end.
    if (text.at(lastKeyEnd - 1) != '\n') {
        const QByteArray lineEnd = LineEndAfter(text.at(lastKeyEnd - 1));
        text.insert(lastKeyEnd, lineEnd);
        lastKeyEnd += lineEnd.size();
    }
    text.insert(lastKeyEnd, key + '=' + bytes + FLineEnd);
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

    // A file that could not be read would lose every line but ours.
    if (FUnreadable) {
        refuse();
    }
    // Refuse a read-only file before touching anything; a file without any write bit counts
    // as read-only even for a user whom access() lets write everything.
    const QByteArray nativePath = QFile::encodeName(path);
    struct stat status {};
    if (::stat(nativePath.constData(), &status) == 0 &&
        ((status.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 ||
         ::access(nativePath.constData(), W_OK) != 0)) {
        refuse();
    }

    QSaveFile file(path);
    // A folder that takes no new file: the file itself is rewritten.
    file.setDirectWriteFallback(true);
    if (!file.open(QIODevice::WriteOnly)) {
        refuse();
    }
    bool written = file.write(FByteOrderMark) == FByteOrderMark.size();
    for (qsizetype i = 0; written && i < FSections.size(); ++i) {
        written = file.write(FSections[i].Text) == FSections[i].Text.size();
    }
    if (!written) {
        file.cancelWriting();
    }
    if (!file.commit()) {
        refuse();
    }
}

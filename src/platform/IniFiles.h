#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <optional>

// An INI file held in memory: read once on construction (missing or unreadable = empty),
// changed by the Write calls, and written back in one step by UpdateFile.
class TIniFile {
  public:
    explicit TIniFile(const QString& fileName);

    const QString& FileName() const { return FFileName; }

    QString ReadString(const QString& section, const QString& ident,
                       const QString& defaultValue) const;
    qint32 ReadInteger(const QString& section, const QString& ident, qint32 defaultValue) const;
    bool ReadBool(const QString& section, const QString& ident, bool defaultValue) const;

    void WriteString(const QString& section, const QString& ident, const QString& value);
    void WriteInteger(const QString& section, const QString& ident, qint32 value);
    void WriteBool(const QString& section, const QString& ident, bool value);

    // Replaces the file with the changed copy (temporary file, then rename). Throws
    // EIniFileException "Unable to write to <path>" and leaves the file unchanged on failure.
    void UpdateFile() const;

  private:
    // Index of the header line of the first section named section, or -1.
    qsizetype FindSection(QByteArrayView section) const;
    // Raw value of the first key ident in the first section named section, cut to length.
    std::optional<QByteArray> ReadValue(const QString& section, const QString& ident) const;
    // Gives line index a line end if it has none (the last line of the file).
    void EndLine(qsizetype index);

    QString FFileName;
    QString FFullPath;         // resolved when the file was read
    QList<QByteArray> FLines;  // each line with its own line end, if it has one
    QByteArray FLineEnd;       // line end for new lines: the file's own, LF for a new file
};

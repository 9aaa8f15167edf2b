#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// An INI file held in memory: read once on construction (missing or unreadable = empty, see
// ReadWholeFile), changed by the Write calls, and written back in one step by UpdateFile.
// Sections are indexed when the file is read, so a read looks at its own section only.
class TIniFile {
  public:
    explicit TIniFile(const QString& fileName);

    const QString& FileName() const { return FFileName; }

    QString ReadString(const QString& section, const QString& ident,
                       const QString& defaultValue) const;
    qint32 ReadInteger(const QString& section, const QString& ident, qint32 defaultValue) const;
    bool ReadBool(const QString& section, const QString& ident, bool defaultValue) const;
    // Whether a read of the key finds it, empty values included.
    bool ValueExists(const QString& section, const QString& ident) const;
    // Every section name once, as first spelt, in file order.
    QStringList ReadSections() const;

    void WriteString(const QString& section, const QString& ident, const QString& value);
    void WriteInteger(const QString& section, const QString& ident, qint32 value);
    void WriteBool(const QString& section, const QString& ident, bool value);

    // Replaces the file with the changed copy (temporary file, then rename; in place when the
    // folder takes no new file). Throws EIniFileException "Unable to write to <path>" and leaves
    // the file unchanged when it is read-only or exists but could not be read.
    void UpdateFile() const;

  private:
    // A header line and the lines up to the next one; the first holds the lines before any
    // header and has no name. Both point into FData until written to.
    struct TSection {
        QByteArray Name;
        QByteArray Text;
    };

    void Load(const QByteArray& data);
    void AddSection(const QByteArray& name, const QByteArray& text);
    // Index of the first section named section, or -1.
    qsizetype FindSection(const QByteArray& section) const;
    // The line end for a line ending in last; a CR there would pair up with an LF.
    QByteArray LineEndAfter(char last) const;
    // Gives the file's last line a line end if it has none.
    void EndLastLine();
    // Raw value of the first key ident in the first section named section, cut to length.
    std::optional<QByteArray> ReadValue(const QString& section, const QString& ident) const;

    QString FFileName;
    QString FFullPath;         // resolved when the file was read
    bool FUnreadable = false;  // the file exists but could not be read
    QByteArray FData;          // the file as read
    QByteArray FByteOrderMark;
    QList<TSection> FSections;
    QHash<QByteArray, qsizetype> FIndex;  // lower-case name -> first section of that name
    QByteArray FLineEnd;  // line end for new lines: the file's own, LF for a new file
};

#pragma once

#include <gtest/gtest.h>

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>
#include <utility>

// Replaces a file's content; fails the running test when it can't.
void WriteFileBytes(const QString& path, const QByteArray& bytes);
// A file's content, or empty when it can't be read.
QByteArray ReadFileBytes(const QString& path);

// A test with a temporary folder of its own for the files it writes and reads.
class FolderFixture : public ::testing::Test {
  protected:
    // fileName: the file WriteFixture writes when given no name.
    explicit FolderFixture(QString fileName) : FFileName(std::move(fileName)) {}

    QString PathOf(const QString& name) const { return FDir.filePath(name); }

    // Writes the file, FFileName unless named, and gives its path.
    QString WriteFixture(const QByteArray& bytes, const QString& name = QString()) const;

    static QByteArray Contents(const QString& path) { return ReadFileBytes(path); }

    QTemporaryDir FDir;

  private:
    QString FFileName;
};

/*
 * Writes and reads whole files for tests: WriteFixture resolves a name in the temporary folder,
 * then hands the bytes to WriteFileBytes.
 */
#include "FileFixture.h"

#include <gtest/gtest.h>

#include <QFile>

void WriteFileBytes(const QString& path, const QByteArray& bytes) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    ASSERT_EQ(file.write(bytes), bytes.size());
}

QByteArray ReadFileBytes(const QString& path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QString FolderFixture::WriteFixture(const QByteArray& bytes, const QString& name) const {
    const QString path = PathOf(name.isEmpty() ? FFileName : name);
    // A failed write is recorded as a test failure, yet the path is still returned.
    WriteFileBytes(path, bytes);
    return path;
}

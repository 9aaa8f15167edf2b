#pragma once

#include <QByteArray>
#include <QString>

// Replaces a file's content; fails the running test when it can't.
void WriteFileBytes(const QString& path, const QByteArray& bytes);
// A file's content, or empty when it can't be read.
QByteArray ReadFileBytes(const QString& path);

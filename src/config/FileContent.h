#pragma once

#include <QByteArray>
#include <QtGlobal>
#include <optional>

// Largest file that is read, in bytes. A server list is far smaller; a file that is larger
// would hold up start-up and take memory in proportion.
inline constexpr qint64 MaxFileSize = 4 * 1024 * 1024;

// A file's whole content: empty when it does not exist; nothing when it exists but can't be
// read, is not a regular file (a FIFO or a device might never end), holds more than
// MaxFileSize bytes, or grows while it is read.
std::optional<QByteArray> ReadWholeFile(const QByteArray& path);

// The rest of an open file that held size bytes when reading began; nothing when a read fails
// or more than size bytes come.
std::optional<QByteArray> ReadKnownSize(int fd, qint64 size);

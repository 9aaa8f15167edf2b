/*
 * Loads a file in two steps: ReadWholeFile opens the path and checks type and size on the
 * descriptor, then ReadKnownSize reads from that same descriptor, so a path replaced in between
 * can't mix two files.
 */
#include "FileContent.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

std::optional<QByteArray> ReadWholeFile(const QByteArray& path) {
    // O_NONBLOCK keeps the open from waiting on a FIFO without a writer before fstat can turn it
    // down.
    const int fd = ::open(path.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        // Missing, also behind a link to a file that is not there yet.
        return errno == ENOENT ? std::optional<QByteArray>(QByteArray()) : std::nullopt;
    }
    std::optional<QByteArray> data;
    struct stat status {};
    if (::fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size <= MaxFileSize) {
        data = ReadKnownSize(fd, status.st_size);
    }
    ::close(fd);
    return data;
}

std::optional<QByteArray> ReadKnownSize(int fd, qint64 size) {
    // One byte more than expected tells a file that grew.
    QByteArray data(qsizetype(size) + 1, Qt::Uninitialized);
    qsizetype filled = 0;
    while (filled < data.size()) {
        const ssize_t count = ::read(fd, data.data() + filled, size_t(data.size() - filled));
        if (count > 0) {
            filled += count;
        } else if (count == 0) {
            break;
        } else if (errno != EINTR) {
            return std::nullopt;
        }
    }
    if (filled > size) {
        return std::nullopt;
    }
    // A file that shrank is accepted with the bytes that were left.
    data.truncate(filled);
    return data;
}

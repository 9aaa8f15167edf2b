/*
 * Translates errno values and getaddrinfo() codes into the program's error numbers, and those
 * numbers into text, by way of one table. The table is searched from the top in both directions:
 * EINVAL gives 10022, and 10022 gives "Invalid argument". A check at compile time keeps numbers
 * and errno values from repeating, so the order of the rows does not matter. Values without a row
 * still get a number, and numbers without a row still get a text.
 */
#include "SocketErrors.h"

#include <netdb.h>

#include <cerrno>

namespace {

constexpr quint16 ErrorBase = 10000;
// This and the next three are named because HostLookupErrorNumber returns them and the table
// describes them: both must use the same number.
constexpr quint16 ErrorNoBufferSpace = 10055;
constexpr quint16 ErrorHostNotFound = 11001;
constexpr quint16 ErrorTryAgain = 11002;
constexpr quint16 ErrorNoRecovery = 11003;

// One row per number: its description and the errno values shown with it (0 = none).
struct TErrorEntry {
    quint16 Number;
    const char* Description;
    // The lookup rows at the end of the table leave both errno fields 0, so they are reached by
    // number only.
    int Errno = 0;
    int AlsoErrno = 0;
};

// EWOULDBLOCK and ENOTSUP need no entry: on Linux they equal EAGAIN and EOPNOTSUPP, and adding
// them would break the check below.
constexpr TErrorEntry ErrorTable[] = {
    {10004, "Interrupted system call", EINTR},
    {10009, "Bad file number", EBADF},
    {10013, "Permission denied", EACCES, EPERM},
    {10014, "Bad address", EFAULT},
    {ErrorInvalidArgument, "Invalid argument", EINVAL},
    {10024, "Too many open files", EMFILE, ENFILE},
    {10035, "Operation would block", EAGAIN},
    {10036, "Operation now in progress", EINPROGRESS},
    {10037, "Operation already in progress", EALREADY},
    {ErrorNotSocket, "Socket operation on non-socket", ENOTSOCK},
    {10039, "Destination address required", EDESTADDRREQ},
    {10040, "Message too long", EMSGSIZE},
    {10041, "Protocol wrong type for socket", EPROTOTYPE},
    {10042, "Protocol not available", ENOPROTOOPT},
    {ErrorProtocolNotSupported, "Protocol not supported", EPROTONOSUPPORT},
    {10044, "Socket type not supported", ESOCKTNOSUPPORT},
    {10045, "Operation not supported on socket", EOPNOTSUPP},
    {10046, "Protocol family not supported", EPFNOSUPPORT},
    {10047, "Address family not supported by protocol family", EAFNOSUPPORT},
    {10048, "Address already in use", EADDRINUSE},
    {10049, "Address not available", EADDRNOTAVAIL},
    {10050, "Network is down", ENETDOWN},
    {10051, "Network is unreachable", ENETUNREACH},
    {10052, "Network dropped connection on reset", ENETRESET},
    {10053, "Connection aborted", ECONNABORTED},
    // EPIPE: the peer reset the connection and the reset was already reported once.
    {10054, "Connection reset by peer", ECONNRESET, EPIPE},
    {ErrorNoBufferSpace, "No buffer space available", ENOBUFS, ENOMEM},
    {10056, "Socket is already connected", EISCONN},
    {ErrorNotConnected, "Socket is not connected", ENOTCONN},
    {10058, "Cannot send after socket shutdown", ESHUTDOWN},
    {ErrorTimedOut, "Connection timed out", ETIMEDOUT},
    {10061, "Connection refused", ECONNREFUSED},
    {10064, "Host is down", EHOSTDOWN},
    {10065, "No route to host", EHOSTUNREACH},
    {ErrorHostNotFound, "Host not found"},
    {ErrorTryAgain, "Non-authoritative host not found"},
    {ErrorNoRecovery, "Non-recoverable error"},
    {ErrorNoData, "Valid name, no data record of requested type"},
};

// Both directions need each number, and each errno, on one row only.
constexpr bool EachOnOneRow() {
    constexpr auto count = sizeof(ErrorTable) / sizeof(ErrorTable[0]);
    for (size_t i = 0; i < count; ++i) {
        const TErrorEntry& a = ErrorTable[i];
        // The same errno in both fields of one row, which the comparison between rows would not
        // see.
        if (a.Errno != 0 && a.Errno == a.AlsoErrno) {
            return false;
        }
        // Starting after i compares each pair of rows once and never a row with itself.
        for (size_t j = i + 1; j < count; ++j) {
            const TErrorEntry& b = ErrorTable[j];
            for (const int value : {a.Errno, a.AlsoErrno}) {
                // Zero marks an unused field and repeats in many rows, so it does not count as a
                // duplicate.
                if (value != 0 && (value == b.Errno || value == b.AlsoErrno)) {
                    return false;
                }
            }
            if (a.Number == b.Number) {
                return false;
            }
        }
    }
    return true;
}
// A new row that repeats a number or an errno stops the build here, instead of being hidden by the
// earlier row.
static_assert(EachOnOneRow());

}  // namespace

quint16 SocketErrorNumber(int errnoValue) {
    // Zero must not reach the search: it would match the unused second field of the first row and
    // come out as 10004. It gives 10000 instead.
    if (errnoValue != 0) {
        for (const TErrorEntry& entry : ErrorTable) {
            if (entry.Errno == errnoValue || entry.AlsoErrno == errnoValue) {
                return entry.Number;
            }
        }
    }
    // ENOENT, which is 2 and has no row, becomes 10002, described as "Unknown error".
    return static_cast<quint16>(ErrorBase + errnoValue);
}

// For failures only: a code of 0 would fall to the default and read as "Host not found", so
// callers test for success first.
quint16 HostLookupErrorNumber(int lookupCode) {
    switch (lookupCode) {
        case EAI_AGAIN:
            return ErrorTryAgain;
        case EAI_FAIL:
            return ErrorNoRecovery;
        case EAI_NODATA:
        case EAI_ADDRFAMILY:
            return ErrorNoData;
        case EAI_MEMORY:
            return ErrorNoBufferSpace;
        case EAI_SYSTEM:
            // The code itself only says that the reason is in errno, so this has to run on the
            // thread of the failed lookup, before another call changes errno.
            return SocketErrorNumber(errno);
        // EAI_NONAME, the usual answer for an unknown name, comes here with the remaining codes.
        default:
            return ErrorHostNotFound;
    }
}

QString SocketErrorDescription(quint16 error) {
    for (const TErrorEntry& entry : ErrorTable) {
        if (entry.Number == error) {
            return QString::fromLatin1(entry.Description);
        }
    }
    return QStringLiteral("Unknown error");
}

// Error 10022 with the step "Connect: port not assigned" reads "Error 10022 in function Connect:
// port not assigned", then "Invalid argument" on the next line. The parts are joined, not filled
// in with arg(), so a '%1' within the step stays as it is.
QString SocketErrorText(quint16 error, const QString& step) {
    return QStringLiteral("Error ") + QString::number(error) + QStringLiteral(" in function ") +
           step + QStringLiteral("\r\n") + SocketErrorDescription(error);
}

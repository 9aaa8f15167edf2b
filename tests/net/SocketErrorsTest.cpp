/*
 * Checks the translation of errno values and resolver result codes into socket error numbers, and
 * of those numbers into descriptions and full messages. The tables run both steps for each row, so
 * a number and its text cannot drift apart unnoticed.
 */
#include <gtest/gtest.h>

#include <netdb.h>

#include <cerrno>

#include "SocketErrors.h"

namespace {

struct TErrnoCase {
    int Errno;
    quint16 Number;
    const char* Description;
};

// Both directions over one table: errno -> number -> description.
TEST(SocketErrors, ErrnoToNumberToDescription) {
    // Several errno values may share a number, so the way back is not unique: EPIPE and ECONNRESET
    // both give 10054. A value without a number of its own is added to 10000, as EIO shows, and is
    // described as unknown.
    const TErrnoCase cases[] = {
        {EINVAL, 10022, "Invalid argument"},
        {EAGAIN, 10035, "Operation would block"},
        {EADDRINUSE, 10048, "Address already in use"},
        {ECONNRESET, 10054, "Connection reset by peer"},
        {EPIPE, 10054, "Connection reset by peer"},
        {EPERM, 10013, "Permission denied"},
        {ENOMEM, 10055, "No buffer space available"},
        {ETIMEDOUT, 10060, "Connection timed out"},
        {ECONNREFUSED, 10061, "Connection refused"},
        {EIO, 10000 + EIO, "Unknown error"},
    };
    for (const TErrnoCase& c : cases) {
        SCOPED_TRACE(c.Errno);
        EXPECT_EQ(SocketErrorNumber(c.Errno), c.Number);
        EXPECT_EQ(SocketErrorDescription(c.Number), QLatin1String(c.Description));
    }
}

TEST(SocketErrors, HostLookupCodes) {
    // EAI_MEMORY gives 10055, the same number that ENOMEM has in the errno table.
    const struct {
        int Code;
        quint16 Number;
        const char* Description;
    } cases[] = {
        {EAI_NONAME, 11001, "Host not found"},
        {EAI_AGAIN, 11002, "Non-authoritative host not found"},
        {EAI_FAIL, 11003, "Non-recoverable error"},
        {EAI_NODATA, 11004, "Valid name, no data record of requested type"},
        {EAI_MEMORY, 10055, "No buffer space available"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Code);
        EXPECT_EQ(HostLookupErrorNumber(c.Code), c.Number);
        EXPECT_EQ(SocketErrorDescription(c.Number), QLatin1String(c.Description));
    }
    // EAI_SYSTEM means that the reason is in errno, so errno is set right before the call:
    // ECONNREFUSED must come out as 10061.
    errno = ECONNREFUSED;
    EXPECT_EQ(HostLookupErrorNumber(EAI_SYSTEM), 10061);
}

TEST(SocketErrors, NamedNumbersAndText) {
    EXPECT_EQ(ErrorInvalidArgument, 10022);
    EXPECT_EQ(ErrorTimedOut, SocketErrorNumber(ETIMEDOUT));
    EXPECT_EQ(SocketErrorText(10048, QStringLiteral("Bind")),
              QStringLiteral("Error 10048 in function Bind\r\nAddress already in use"));
    EXPECT_EQ(SocketErrorDescription(10001), QStringLiteral("Unknown error"));
}

}  // namespace

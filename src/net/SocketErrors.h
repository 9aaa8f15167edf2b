#pragma once

#include <QString>
#include <QtGlobal>

// Socket error numbers in the numbering the program shows (10022, 10035, 10048, ...), with a
// standard description for each.

// The numbers code raises by name.
constexpr quint16 ErrorInvalidArgument = 10022;
constexpr quint16 ErrorNotSocket = 10038;
constexpr quint16 ErrorProtocolNotSupported = 10043;
constexpr quint16 ErrorNotConnected = 10057;
constexpr quint16 ErrorTimedOut = 10060;
constexpr quint16 ErrorNoData = 11004;

// The number for a system errno value; 10000 + errno for one without its own number.
quint16 SocketErrorNumber(int errnoValue);
// The number for a getaddrinfo() result code.
quint16 HostLookupErrorNumber(int lookupCode);
// "Unknown error" for numbers outside the table.
QString SocketErrorDescription(quint16 error);
// "Error <n> in function <step>" CR LF "<description>".
QString SocketErrorText(quint16 error, const QString& step);

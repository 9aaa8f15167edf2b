#pragma once

#include <QString>
#include <QtGlobal>

// Socket error numbers in the numbering the program shows (10022, 10035, 10048, ...), with a
// standard description for each.

// The number for a system errno value.
quint16 SocketErrorNumber(int errnoValue);
// The number for a getaddrinfo() result code.
quint16 HostLookupErrorNumber(int lookupCode);
// "Unknown error" for numbers outside the table.
QString SocketErrorDescription(quint16 error);
// "Error <n> in function <step>" CR LF "<description>".
QString SocketErrorText(quint16 error, const QString& step);

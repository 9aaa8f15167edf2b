#pragma once

#include <netinet/in.h>

#include <QString>
#include <QStringView>

// Turning port and address texts into numbers, without any lookup beyond the service table.

// Leading decimal digits give the number; any other text is looked up as a TCP service name.
// Throws ESocketException with "<operation>: WSocketResolvePort: ..." when the text is empty,
// has 32 characters or more, gives a number above 65535 or names no TCP service.
quint16 ResolvePort(const QString& text, const QString& operation);

// Four dot-separated decimal numbers of one to three digits, each at most 255.
bool ParseDottedQuad(QStringView text, in_addr& address);

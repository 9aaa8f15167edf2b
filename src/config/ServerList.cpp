/*
 * Maps the server list between an INI file and TServerDefinition values. One section holds the
 * count, and server n has its own numbered section, starting at 1. ReadCount tells the caller how
 * far to go, ReadForLoad or ReadForSetup then fetches one server per call, and Write puts a whole
 * list into the caller's TIniFile. The disk is untouched until the caller runs UpdateFile on that
 * object.
 */
#include "ServerList.h"

#include <algorithm>
#include <limits>

#include <QCoreApplication>

#include "IniFiles.h"

namespace {

// Both the name of the count's section and the prefix of the numbered ones. It must stay
// lower-case, because ServerNumber compares lowered letters with it.
const QString CountSection = QStringLiteral("server");

// The number of a "serverN" section (no leading zeros), or 0. Only ASCII letters match without
// regard to case, as the file's names do.
qint32 ServerNumber(const QString& name) {
    // A bare "server" carries no number, and SectionName produces no leading zeros, so "server07"
    // is a section no read asks for.
    if (name.size() <= CountSection.size() || name[CountSection.size()] == QLatin1Char('0')) {
        return 0;
    }
    for (qsizetype i = 0; i < CountSection.size(); ++i) {
        if (name[i].unicode() > 127 || name[i].toLower() != CountSection[i]) {
            return 0;
        }
    }
    qint64 number = 0;
    for (qsizetype i = CountSection.size(); i < name.size(); ++i) {
        const QChar c = name[i];
        if (c < QLatin1Char('0') || c > QLatin1Char('9')) {
            return 0;
        }
        // The number is at most 2147483647 before this step, so ten times that plus a digit fits
        // in 64 bits and the range check below sees the true value.
        number = number * 10 + (c.unicode() - '0');
        if (number > std::numeric_limits<qint32>::max()) {
            return 0;
        }
    }
    return qint32(number);
}

// The highest server section in the file with at most MaxCount numbers missing below it.
qint32 HighestServerSection(const TIniFile& ini) {
    QList<qint32> numbers;
    for (const QString& name : ini.ReadSections()) {
        if (const qint32 number = ServerNumber(name); number > 0) {
            numbers.append(number);
        }
    }
    std::sort(numbers.begin(), numbers.end());
    qint32 highest = 0;
    // With distinct numbers in ascending order, numbers[i] - (i + 1) is how many are missing below
    // numbers[i]. For 1, 2 and 1500 the last gives 1500 - 3 = 1497, above 1000, so the result is
    // 2.
    for (qsizetype i = 0; i < numbers.size() && numbers[i] - (i + 1) <= ServerListFile::MaxCount;
         ++i) {
        highest = numbers[i];
    }
    return highest;
}

// An empty path means no override, so setting an empty one brings the default back.
QString& ServerListPathOverride() {
    static QString path;
    return path;
}

}  // namespace

QString MappingLabel(const QString& localPort, const QString& remoteIp, const QString& remotePort) {
    return localPort + " -> " + remoteIp + " " + remotePort;
}

QString MappingLabel(const TServerDefinition& server) {
    return MappingLabel(server.LocalPort, server.RemoteIp, server.RemotePort);
}

QString ServerListPath() {
    const QString& path = ServerListPathOverride();
    return path.isEmpty() ? QCoreApplication::applicationDirPath() + "/TarnixDNS.ini" : path;
}

void SetServerListPathForTests(const QString& path) {
    ServerListPathOverride() = path;
}

namespace ServerListFile {

QString SectionName(int number) {
    return CountSection + QString::number(number);
}

qint32 ReadCount(const TIniFile& ini) {
    const qint32 count = ini.ReadInteger(CountSection, "count", 0);
    if (count <= MaxCount) {
        return count;
    }
    // A count of 5000 with sections 1 to 1200 gives 1200; with sections 1 to 40 it gives 1000.
    return std::min(count, std::max(MaxCount, HighestServerSection(ini)));
}

TServerDefinition ReadForLoad(const TIniFile& ini, int number) {
    const QString section = SectionName(number);
    TServerDefinition server;
    server.LocalPort = ini.ReadString(section, "LocalPort", "");
    server.LocalIp = ini.ReadString(section, "LocalIp", "");
    server.RemotePort = ini.ReadString(section, "RemotePort", "");
    server.RemoteIp = ini.ReadString(section, "RemoteIp", "");
    server.Visible = ini.ReadBool(section, "visible", false);
    server.Run = ini.ReadBool(section, "run", false);
    return server;
}

TServerDefinition ReadForSetup(const TIniFile& ini, int number) {
    const QString section = SectionName(number);
    TServerDefinition server;
    server.LocalPort = ini.ReadString(section, "LocalPort", "");
    server.LocalIp = ini.ReadString(section, "LocalIp", "");
    server.RemoteIp = ini.ReadString(section, "RemoteIp", "");
    server.RemotePort = ini.ReadString(section, "RemotePort", "");
    server.Run = ini.ReadBool(section, "run", false);
    server.Visible = ini.ReadBool(section, "visible", false);
    return server;
}

// Sections numbered above the new count stay in the copy: going from three servers to two leaves
// "server3" there, and the count keeps it from being read.
void Write(TIniFile& ini, const QList<TServerDefinition>& servers) {
    ini.WriteInteger(CountSection, "count", qint32(servers.size()));
    for (qsizetype i = 0; i < servers.size(); ++i) {
        const QString section = SectionName(int(i + 1));
        const TServerDefinition& server = servers[i];
        ini.WriteString(section, "LocalPort", server.LocalPort);
        if (!server.LocalIp.isEmpty() || ini.ValueExists(section, "LocalIp")) {
            ini.WriteString(section, "LocalIp", server.LocalIp);
        }
        ini.WriteString(section, "RemoteIp", server.RemoteIp);
        ini.WriteString(section, "RemotePort", server.RemotePort);
        ini.WriteBool(section, "run", server.Run);
        ini.WriteBool(section, "visible", server.Visible);
    }
}

}  // namespace ServerListFile

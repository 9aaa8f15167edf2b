#include "ServerList.h"

#include <algorithm>

#include <QCoreApplication>

#include "IniFiles.h"

namespace {

const QString CountSection = QStringLiteral("server");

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
    return std::min(ini.ReadInteger(CountSection, "count", 0), MaxCount);
}

TServerDefinition ReadForLoad(const TIniFile& ini, int number) {
    const QString section = SectionName(number);
    TServerDefinition server;
    server.LocalPort = ini.ReadString(section, "LocalPort", "");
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
    server.RemoteIp = ini.ReadString(section, "RemoteIp", "");
    server.RemotePort = ini.ReadString(section, "RemotePort", "");
    server.Run = ini.ReadBool(section, "run", false);
    server.Visible = ini.ReadBool(section, "visible", false);
    return server;
}

void Write(TIniFile& ini, const QList<TServerDefinition>& servers) {
    ini.WriteInteger(CountSection, "count", qint32(servers.size()));
    for (qsizetype i = 0; i < servers.size(); ++i) {
        const QString section = SectionName(int(i + 1));
        const TServerDefinition& server = servers[i];
        ini.WriteString(section, "LocalPort", server.LocalPort);
        ini.WriteString(section, "RemoteIp", server.RemoteIp);
        ini.WriteString(section, "RemotePort", server.RemotePort);
        ini.WriteBool(section, "run", server.Run);
        ini.WriteBool(section, "visible", server.Visible);
    }
}

}  // namespace ServerListFile

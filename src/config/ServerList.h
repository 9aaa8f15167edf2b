#pragma once

#include <QList>
#include <QString>

class TIniFile;

// One server definition as the file holds it: texts exactly as typed, and two flags.
struct TServerDefinition {
    QString LocalPort;
    QString RemoteIp;
    QString RemotePort;
    bool Run = false;
    bool Visible = false;
    QString LocalIp = {};  // the addresses to listen on; empty: the default ones
};

// local port, " -> ", remote address, " ", remote port
QString MappingLabel(const QString& localPort, const QString& remoteIp, const QString& remotePort);
QString MappingLabel(const TServerDefinition& server);

// The server list file: "TarnixDNS.ini" in the executable's folder.
QString ServerListPath();
// Lets tests point the readers at another file; the program never calls it.
void SetServerListPathForTests(const QString& path);

// Section names and reading/writing orders of the server list file.
namespace ServerListFile {
// A count above this reads as this, or as far as the highest server section in the file when
// that is higher and no more than MaxCount sections are missing below it.
inline constexpr qint32 MaxCount = 1000;

QString SectionName(int number);        // "server1", "server2", ...
qint32 ReadCount(const TIniFile& ini);  // "count" of section "server", default 0
// LocalPort, LocalIp, RemotePort, RemoteIp, then visible, then run: the order start-up reads
// them in
TServerDefinition ReadForLoad(const TIniFile& ini, int number);
// LocalPort, LocalIp, RemoteIp, RemotePort, run, visible: the order the setup dialog reads
// them in
TServerDefinition ReadForSetup(const TIniFile& ini, int number);
// count, then each server's keys in that order; changes the copy, not yet the file. LocalIp is
// written for a server that has one, and emptied in a section that holds one for a server
// without, so a list without LocalIp keys is written as before.
void Write(TIniFile& ini, const QList<TServerDefinition>& servers);
}  // namespace ServerListFile

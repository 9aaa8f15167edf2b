/*
 * Builds server definitions and their list file text in memory, so that tests can compare or
 * supply the file's exact bytes.
 */
#include "ServerListText.h"

TServerDefinition LoopbackServer(quint16 localPort, quint16 remotePort, bool run, bool visible) {
    return {QString::number(localPort), QStringLiteral("127.0.0.1"), QString::number(remotePort),
            run, visible};
}

QByteArray ServerListText(const QList<TServerDefinition>& servers, const QByteArray& lineEnd) {
    QByteArray text =
        "[server]" + lineEnd + "count=" + QByteArray::number(servers.size()) + lineEnd;
    for (qsizetype i = 0; i < servers.size(); ++i) {
        const TServerDefinition& server = servers[i];
        // Sections count from 1 while the list counts from 0: two servers give count=2, [server1]
        // and [server2]. An empty list leaves only [server] with count=0.
        text += "[server" + QByteArray::number(i + 1) + "]" + lineEnd;
        text += "LocalPort=" + server.LocalPort.toLocal8Bit() + lineEnd;
        if (!server.LocalIp.isEmpty()) {
            text += "LocalIp=" + server.LocalIp.toLocal8Bit() + lineEnd;
        }
        text += "RemoteIp=" + server.RemoteIp.toLocal8Bit() + lineEnd;
        text += "RemotePort=" + server.RemotePort.toLocal8Bit() + lineEnd;
        // The QByteArray is needed here: a plain literal plus the chosen "1" or "0" would add two
        // pointers.
        text += QByteArray("run=") + (server.Run ? "1" : "0") + lineEnd;
        text += QByteArray("visible=") + (server.Visible ? "1" : "0") + lineEnd;
    }
    return text;
}

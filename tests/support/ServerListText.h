#pragma once

#include <QByteArray>
#include <QList>

#include "ServerList.h"

// A server forwarding localPort to remotePort on 127.0.0.1.
TServerDefinition LoopbackServer(quint16 localPort, quint16 remotePort, bool run,
                                 bool visible = false);

// The server list file of these servers, as the program writes it: [server] with count, then
// [server1], [server2], ... with LocalPort, LocalIp (when not empty), RemoteIp, RemotePort, run
// and visible (1 or 0); every line ends in lineEnd.
QByteArray ServerListText(const QList<TServerDefinition>& servers,
                          const QByteArray& lineEnd = "\n");

#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "LoopbackPeers.h"
#include "Modul.h"

// A relay listening on a free port and forwarding to a loopback listener of the test's own.
class Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        modul = std::make_unique<TcsModul>();
        QObject::connect(modul.get(), &TcsModul::SessionStarted,
                         [this](TcsModul* started) { sessionsStarted.append(started); });
        remote = TPeerSocket::Listen(remotePort);
        localPort = FreePort();
        modul->FLocalPort = QString::number(localPort);
        modul->FRemoteIp = QStringLiteral("127.0.0.1");
        modul->FRemotePort = QString::number(remotePort);
        modul->StartListening();
    }

    // Keeps what the relay tells of each side's chunks.
    void RecordChunks() {
        QObject::connect(modul.get(), &TcsModul::ClientSent,
                         [this](const QByteArray& chunk) { clientSaid += chunk; });
        QObject::connect(modul.get(), &TcsModul::RemoteSent,
                         [this](const QByteArray& chunk) { remoteSaid += chunk; });
    }

    // A client connected through the relay, and the remote end of its session.
    struct Session {
        TPeerSocket client;
        TPeerSocket server;
    };

    Session Open() {
        Session session{TPeerSocket::Connect(localPort), TPeerSocket()};
        session.server = remote.Accept();
        EXPECT_TRUE(session.server.IsOpen());
        EXPECT_TRUE(Pump([&] { return modul->FConnected; }));
        return session;
    }

    std::unique_ptr<TcsModul> modul;
    QList<TcsModul*> sessionsStarted;
    QByteArray clientSaid;
    QByteArray remoteSaid;
    TPeerSocket remote;
    quint16 remotePort = 0;
    quint16 localPort = 0;
};

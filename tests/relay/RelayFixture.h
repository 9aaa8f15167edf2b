#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "LoopbackPeers.h"
#include "Modul.h"
#include "SessionTraffic.h"

// A relay listening on a free port and forwarding to a loopback listener of the test's own.
class Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        modul = std::make_unique<TcsModul>();
        remote = TPeerSocket::Listen(remotePort);
        localPort = FreePort();
        modul->FLocalPort = QString::number(localPort);
        modul->FRemoteIp = QStringLiteral("127.0.0.1");
        modul->FRemotePort = QString::number(remotePort);
        modul->StartListening();
    }

    // What the relay recorded of its latest session, each side as a pane shows it, and how many
    // sessions began; each takes what came since the last look, as a monitor window does.
    QByteArray ClientSaid() { return TakeTraffic().client; }
    QByteArray RemoteSaid() { return TakeTraffic().remote; }
    quint64 SessionsBegun() { return TakeTraffic().session; }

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
    TPeerSocket remote;
    quint16 remotePort = 0;
    quint16 localPort = 0;

  private:
    struct TSaid {
        quint64 session = 0;
        QByteArray client;
        QByteArray remote;
    };

    const TSaid& TakeTraffic() {
        TSessionTraffic::TTaken taken = modul->Traffic()->Take();
        if (taken.Session != said.session) {
            said = {taken.Session, {}, {}};
        }
        said.client += taken.Client.Text();
        said.remote += taken.Remote.Text();
        return said;
    }

    TSaid said;
};

#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "LoopbackPeers.h"
#include "Modul.h"
#include "SessionTraffic.h"

// A relay listening on a free port and forwarding to a loopback listener of the test's own.
// The relay lives on this thread; a fixture that gives it a thread of its own overrides
// OnRelayThread, and everything that touches the relay goes through it.
class Relay : public ::testing::Test {
  protected:
    void SetUp() override {
        remote = TPeerSocket::Listen(remotePort);
        localPort = FreePort();
        OnRelayThread([this] {
            modul = std::make_unique<TcsModul>();
            modul->FLocalPort = QString::number(localPort);
            modul->FRemoteIp = QStringLiteral("127.0.0.1");
            modul->FRemotePort = QString::number(remotePort);
            modul->StartListening();
        });
    }

    // Runs fn where the relay lives and returns once it has run.
    virtual void OnRelayThread(const std::function<void()>& fn) { fn(); }

    // Waits until condition, asked where the relay lives, holds.
    bool WaitUntil(const std::function<bool()>& condition, int ms = 10000) {
        return Pump(
            [&] {
                bool holds = false;
                OnRelayThread([&] { holds = condition(); });
                return holds;
            },
            ms);
    }

    // What the relay recorded of its latest session, each side as a pane shows it, and how many
    // sessions began; each takes what came since the last look, as a monitor window does. The
    // record may be read from any thread.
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
        EXPECT_TRUE(WaitUntil([&] { return modul->FConnected; }));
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

#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "LoopbackPeers.h"
#include "Modul.h"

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
            QObject::connect(modul.get(), &TcsModul::SessionStarted,
                             [this](TcsModul* started) { sessionsStarted.append(started); });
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

    // Keeps what the relay tells of each side's chunks.
    void RecordChunks() {
        OnRelayThread([this] {
            QObject::connect(modul.get(), &TcsModul::ClientSent,
                             [this](const QByteArray& chunk) { clientSaid += chunk; });
            QObject::connect(modul.get(), &TcsModul::RemoteSent,
                             [this](const QByteArray& chunk) { remoteSaid += chunk; });
        });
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
        EXPECT_TRUE(WaitUntil([&] { return modul->FConnected; }));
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

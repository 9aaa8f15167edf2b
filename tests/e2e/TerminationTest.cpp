#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <csignal>
#include <list>

#include "LoopbackPeers.h"
#include "ProgramCopy.h"
#include "ServerListText.h"

namespace {

constexpr int SplashOverMs = 14000;  // the start-up splash closes itself after 12 s
constexpr int PromptMs = 3000;

// The built program in a folder of its own with one server shown in its monitor window, and a
// session running through that server.
struct RunningProgram {
    RunningProgram(quint16 remotePort, TPeerSocket& remote) : port(FreePort()) {
        list = ServerListText({LoopbackServer(port, remotePort, true, true)}, "\r\n");
        EXPECT_TRUE(program.Start(list));
        started.start();

        client = ConnectWhenOpen(port);
        server = remote.Accept();
        EXPECT_TRUE(client.Send("hello"));
        EXPECT_EQ(server.Read(5), "hello");
    }

    quint16 port;
    QByteArray list;
    TProgramCopy program;
    QElapsedTimer started;
    TPeerSocket client;
    TPeerSocket server;
};

TEST(Termination, SigtermAndSigintEndTheProgramAsClosingTheStatusWindowDoes) {
    const struct {
        const char* name;
        int signal;
        bool afterSplash;
    } rows[] = {
        {"SIGTERM during the splash", SIGTERM, false},
        {"SIGINT during the splash", SIGINT, false},
        {"SIGTERM with the status window up", SIGTERM, true},
        {"SIGINT with the status window up", SIGINT, true},
    };
    quint16 remotePort = 0;
    TPeerSocket remote = TPeerSocket::Listen(remotePort);
    // All programs start at once, so the rows after the splash share one wait.
    std::list<RunningProgram> programs;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        programs.emplace_back(remotePort, remote);
    }
    auto program = programs.begin();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RunningProgram& running = *program++;
        if (row.afterSplash) {
            QThread::msleep(qMax<qint64>(0, SplashOverMs - running.started.elapsed()));
        }
        ASSERT_EQ(running.program.Process().state(), QProcess::Running);
        ::kill(static_cast<pid_t>(running.program.Process().processId()), row.signal);
        ASSERT_TRUE(running.program.Process().waitForFinished(PromptMs));
        EXPECT_EQ(running.program.Process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(running.program.Process().exitCode(), 0);

        bool reset = false;
        running.client.ReadToEnd(&reset, PromptMs);
        EXPECT_TRUE(reset) << "the client's connection is cut";
        running.server.ReadToEnd(&reset, PromptMs);
        EXPECT_TRUE(reset) << "the remote's connection is cut";
        EXPECT_FALSE(TPeerSocket::Connect(running.port).IsOpen());
        QFile list(running.program.ListPath());
        ASSERT_TRUE(list.open(QIODevice::ReadOnly));
        EXPECT_EQ(list.readAll(), running.list) << "nothing is written at exit";
    }
}

}  // namespace

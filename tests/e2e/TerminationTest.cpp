/*
 * Checks how the program ends on a signal, and that it survives a standard error nobody reads. For
 * the signals, four copies are started together, each with a live session, and then ended one by
 * one, two during the splash and two after it. Each must exit normally with code 0, cut both
 * connections, give up its port and leave its server list unchanged.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
    // Uses EXPECT because the ASSERT macros return from the function, which a constructor doesn't
    // allow. A failed start therefore shows up again in the steps that follow.
    RunningProgram(quint16 remotePort, TPeerSocket& remote) : port(FreePort()) {
        list = ServerListText({LoopbackServer(port, remotePort, true, true)}, "\r\n");
        EXPECT_TRUE(program.Start(list));
        // Started after the program, so the time measured is never longer than the program has
        // run.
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
    // Goes through the rows in the order in which the programs were started, so row and program
    // match. The splash rows come first and are signalled before the long wait.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RunningProgram& running = *program++;
        if (row.afterSplash) {
            // If 3000 ms have passed, this sleeps for the remaining 11000. The bound at 0 matters
            // because msleep takes an unsigned number, and a negative rest would become a huge
            // wait.
            QThread::msleep(qMax<qint64>(0, SplashOverMs - running.started.elapsed()));
        }
        ASSERT_EQ(running.program.Process().state(), QProcess::Running);
        ::kill(static_cast<pid_t>(running.program.Process().processId()), row.signal);
        ASSERT_TRUE(running.program.Process().waitForFinished(PromptMs));
        EXPECT_EQ(running.program.Process().exitStatus(), QProcess::NormalExit);
        EXPECT_EQ(running.program.Process().exitCode(), 0);

        // Starts as false, so a reset has to be reported by ReadToEnd.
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

TEST(Termination, AClosedStandardErrorDoesNotEndTheProgram) {
    int ends[2];
    // Close-on-exec keeps the pipe's own descriptors out of the started program. The copy that
    // dup2 makes doesn't carry the flag and stays open as standard error.
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::close(ends[0]);
    // With the read end closed, a write to this end raises SIGPIPE or fails with EPIPE.
    const int writeEnd = ends[1];
    TProgramCopy program;
    // Runs in the child process before the program is executed, so the test's own standard error
    // is untouched.
    program.Process().setChildProcessModifier([writeEnd] { ::dup2(writeEnd, STDERR_FILENO); });
    // Qt then writes its messages to standard error from the start.
    QProcessEnvironment environment;
    environment.insert("QT_LOGGING_RULES", "*.debug=true");
    environment.insert("QT_FORCE_STDERR_LOGGING", "1");
    const quint16 port = FreePort();
    const QByteArray list = QStringLiteral(
                                "[server]\ncount=1\n[server1]\nLocalPort=%1\nRemoteIp=127.0.0.1\n"
                                "RemotePort=%2\nrun=1\nvisible=1\n")
                                .arg(port)
                                .arg(FreePort())
                                .toLocal8Bit();
    // The result is kept and checked after the close, so a failed start doesn't leave the
    // descriptor open.
    const bool started = program.Start(list, environment);
    ::close(writeEnd);
    ASSERT_TRUE(started);

    QProcess& process = program.Process();
    bool open = false;
    // Ends as soon as the port answers or the program has died, so a crash doesn't cost the full
    // 60 seconds.
    Pump(
        [&] {
            open = TPeerSocket::Connect(port).IsOpen();
            return open || process.state() != QProcess::Running;
        },
        60000);
    ASSERT_EQ(process.state(), QProcess::Running)
        << "exit status " << process.exitStatus() << ", code " << process.exitCode();
    EXPECT_TRUE(open);
    ::kill(static_cast<pid_t>(process.processId()), SIGTERM);
    ASSERT_TRUE(process.waitForFinished(30000));
    EXPECT_EQ(process.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(process.exitCode(), 0);
}

}  // namespace

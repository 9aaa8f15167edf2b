/*
 * Runs the built program with two servers marked to run and one that isn't, all forwarding to one
 * listening socket. Data must pass both ways through the running two, and the third port must
 * refuse connections.
 */
#include <gtest/gtest.h>

#include "LoopbackPeers.h"
#include "ProgramCopy.h"
#include "ServerListText.h"

namespace {

TEST(Program, ForwardsThroughEveryServerMarkedToRun) {
    TProgramCopy program;
    quint16 remotePort = 0;
    TPeerSocket remote = TPeerSocket::Listen(remotePort);
    const quint16 first = FreePort();
    const quint16 second = FreePort();
    const quint16 stopped = FreePort();
    ASSERT_TRUE(program.Start(ServerListText(
        {{QString::number(first), "localhost", QString::number(remotePort), true, false},
         LoopbackServer(second, remotePort, true, true),
         LoopbackServer(stopped, remotePort, false)},
        "\r\n")));

    for (const quint16 port : {first, second}) {
        TPeerSocket client = ConnectWhenOpen(port);
        ASSERT_TRUE(client.IsOpen()) << port;
        TPeerSocket server = remote.Accept();
        ASSERT_TRUE(server.IsOpen());
        // Large enough that the bytes are unlikely to pass in a single read, so order and
        // completeness are tested too.
        const QByteArray bytes = Pattern(100000);
        ASSERT_TRUE(client.Send(bytes));
        EXPECT_EQ(server.Read(bytes.size()), bytes);
        ASSERT_TRUE(server.Send("answer"));
        EXPECT_EQ(client.Read(6), "answer");
        server.Close();
        // Starts as true, so the check below passes only if ReadToEnd reports an orderly end.
        bool reset = true;
        EXPECT_EQ(client.ReadToEnd(&reset), "");
        EXPECT_FALSE(reset);
    }
    EXPECT_FALSE(TPeerSocket::Connect(stopped).IsOpen());
    EXPECT_EQ(program.Process().state(), QProcess::Running);
}

}  // namespace

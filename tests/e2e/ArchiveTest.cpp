// The portable archive: built with CPack, unpacked into a temporary folder, and the program
// started from there forwards; `cmake --install` lays out the same files.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "FileFixture.h"
#include "LoopbackPeers.h"
#include "ServerListText.h"

namespace {

const QStringList ArchiveFiles{QStringLiteral("README.md"), QStringLiteral("TarnixDNS"),
                               QStringLiteral("TarnixDNS.desktop"), QStringLiteral("TarnixDNS.ini"),
                               QStringLiteral("TarnixDNS.png")};

// Runs a command to its end; fails the running test unless it exits with 0.
void RunTool(const QString& program, const QStringList& arguments, const QString& folder) {
    QProcess tool;
    tool.setWorkingDirectory(folder);
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    ASSERT_TRUE(tool.waitForStarted()) << program.toStdString();
    ASSERT_TRUE(tool.waitForFinished(240000)) << program.toStdString();
    ASSERT_EQ(tool.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(tool.exitCode(), 0) << program.toStdString() << ":\n" << tool.readAll().toStdString();
}

// Plain files of a folder and its subfolders, as paths relative to it.
QStringList FilesUnder(const QString& folder) {
    QStringList files;
    const QDir root(folder);
    const QFileInfoList entries =
        root.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir()) {
            for (const QString& inner : FilesUnder(entry.filePath())) {
                files << entry.fileName() + QLatin1Char('/') + inner;
            }
        } else {
            files << entry.fileName();
        }
    }
    return files;
}

class Archive : public ::testing::Test {
  protected:
    void TearDown() override {
        program.kill();
        program.waitForFinished();
    }

    // Builds the archive and unpacks it; returns the one folder it holds.
    QString Unpack() {
        RunTool(QStringLiteral(TARNIX_CPACK),
                {QStringLiteral("-G"), QStringLiteral("TGZ"), QStringLiteral("--config"),
                 QStringLiteral(TARNIX_BINARY_DIR "/CPackConfig.cmake"), QStringLiteral("-B"),
                 work.filePath("package")},
                work.path());
        const QStringList archives =
            QDir(work.filePath("package")).entryList({QStringLiteral("*.tar.gz")}, QDir::Files);
        EXPECT_EQ(archives.size(), 1);
        if (archives.size() != 1) {
            return {};
        }
        QDir(work.path()).mkdir(QStringLiteral("unpacked"));
        RunTool(QStringLiteral("tar"),
                {QStringLiteral("-xzf"), work.filePath("package/" + archives.first())},
                work.filePath("unpacked"));
        const QStringList folders =
            QDir(work.filePath("unpacked")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        EXPECT_EQ(folders.size(), 1) << folders.join(' ').toStdString();
        return folders.size() == 1 ? work.filePath("unpacked/" + folders.first()) : QString();
    }

    QTemporaryDir work;
    QProcess program;
};

TEST_F(Archive, UnpackedProgramForwardsAndInstallGivesTheSameLayout) {
    const QString folder = Unpack();
    ASSERT_FALSE(folder.isEmpty());
    const QStringList files = FilesUnder(folder);
    for (const QString& name : ArchiveFiles) {
        EXPECT_TRUE(files.contains(name)) << name.toStdString();
    }
    EXPECT_TRUE(QFileInfo(folder + "/TarnixDNS").isExecutable());

    const QByteArray example = ReadFileBytes(folder + "/TarnixDNS.ini");
    EXPECT_TRUE(example.contains("run=0")) << example.toStdString();
    EXPECT_FALSE(example.contains("run=1")) << example.toStdString();
    const QByteArray entry = ReadFileBytes(folder + "/TarnixDNS.desktop");
    for (const char* line : {"Type=Application\n", "Name=Tarnix DNS Lookup\n", "Exec=TarnixDNS\n",
                             "Icon=TarnixDNS\n"}) {
        EXPECT_TRUE(entry.contains(line)) << line;
    }

    RunTool(QStringLiteral(TARNIX_CMAKE),
            {QStringLiteral("--install"), QStringLiteral(TARNIX_BINARY_DIR),
             QStringLiteral("--prefix"), work.filePath("prefix")},
            work.path());
    EXPECT_EQ(FilesUnder(work.filePath("prefix")), files);

    quint16 remotePort = 0;
    TPeerSocket remote = TPeerSocket::Listen(remotePort);
    const quint16 localPort = FreePort();
    WriteFileBytes(folder + "/TarnixDNS.ini",
                   ServerListText({{QString::number(localPort), "localhost",
                                    QString::number(remotePort), true, false}}));
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    program.setProcessEnvironment(environment);
    program.setProcessChannelMode(QProcess::ForwardedChannels);
    program.start(folder + "/TarnixDNS", {});
    ASSERT_TRUE(program.waitForStarted());

    TPeerSocket client = ConnectWhenOpen(localPort);
    ASSERT_TRUE(client.IsOpen());
    TPeerSocket server = remote.Accept();
    ASSERT_TRUE(server.IsOpen());
    ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(server.Read(18), "GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(server.Send("HTTP/1.0 200 OK\r\n\r\n"));
    EXPECT_EQ(client.Read(19), "HTTP/1.0 200 OK\r\n\r\n");
}

}  // namespace

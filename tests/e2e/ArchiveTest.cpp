// The portable archive: built with CPack, unpacked into a temporary folder, and the program
// started from there forwards; `cmake --install` lays out the same files; the menu entry that
// its installer writes starts the program.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <csignal>
#include <optional>

#include "FileFixture.h"
#include "LoopbackPeers.h"
#include "ServerListText.h"

namespace {

// Names that must be present at the top of the archive. They are looked up one by one, so further
// files are allowed.
const QStringList ArchiveFiles{
    QStringLiteral("README.md"),         QStringLiteral("TarnixDNS"),
    QStringLiteral("TarnixDNS.desktop"), QStringLiteral("TarnixDNS.ini"),
    QStringLiteral("TarnixDNS.png"),     QStringLiteral("install-menu-entry.sh")};

// The folder the archive is unpacked in: a space, and every character that a menu entry quotes
// or escapes.
const QString UnpackFolder = QStringLiteral("un packed \"here\" $HOME `x` \\ 50%");

// Runs a command to its end; fails the running test unless it exits with 0. Gives what it
// printed to output when asked.
void RunTool(const QString& program, const QStringList& arguments, const QString& folder,
             QByteArray* output = nullptr,
             const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment()) {
    // A failed assertion returns from this function only. Callers that need the result must check
    // it themselves, as Unpack does by counting what it finds.
    QProcess tool;
    tool.setWorkingDirectory(folder);
    tool.setProcessEnvironment(environment);
    // Error output is merged in, so it appears in the failure message and also in what the caller
    // receives.
    tool.setProcessChannelMode(QProcess::MergedChannels);
    tool.start(program, arguments);
    ASSERT_TRUE(tool.waitForStarted()) << program.toStdString();
    // Up to four minutes, in milliseconds.
    ASSERT_TRUE(tool.waitForFinished(240000)) << program.toStdString();
    const QByteArray printed = tool.readAll();
    if (output != nullptr) {
        *output = printed;
    }
    // Checked before the exit code, which has no meaning for a process that crashed. The output
    // has been handed over by then, so the caller has it even after a failure.
    ASSERT_EQ(tool.exitStatus(), QProcess::NormalExit);
    ASSERT_EQ(tool.exitCode(), 0) << program.toStdString() << ":\n" << printed.toStdString();
}

// The values of the main group of a menu entry, with the escapes of string values undone
// (\s, \n, \t, \r, \\).
QHash<QString, QString> EntryValues(const QByteArray& entry) {
    QHash<QString, QString> values;
    bool inMainGroup = false;
    for (const QString& line : QString::fromUtf8(entry).split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1Char('['))) {
            // Any other header switches collecting off, so keys of the same name in later groups
            // don't replace those of the main one.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inMainGroup || equals < 0 || line.startsWith(QLatin1Char('#'))) {
            continue;
        }
        QString value;
        // Trimmed before the escapes are undone, so a blank written as \s at either end is kept.
        const QString raw = line.mid(equals + 1).trimmed();
        for (qsizetype i = 0; i < raw.size(); ++i) {
            // A null character at the end of the value matches no escape, so a trailing backslash
            // is taken as it stands.
            const QChar next = i + 1 < raw.size() ? raw[i + 1] : QChar();
            // The position in this string picks the replacement at the same position below: s is 0
            // and gives a blank, n is 1 and gives a newline. An unknown escape keeps its
            // backslash.
            const qsizetype known = QStringLiteral("sntr\\").indexOf(next);
            if (raw[i] == QLatin1Char('\\') && known >= 0) {
                value += QStringLiteral(" \n\t\r\\")[known];
                // Steps over the second character of the pair. Two backslashes followed by s thus
                // give one backslash and a plain s, not a backslash and a blank.
                ++i;
            } else {
                value += raw[i];
            }
        }
        values.insert(line.first(equals).trimmed(), value);
    }
    return values;
}

// The lines of a menu entry but its Exec and Icon lines.
QStringList OtherLines(const QByteArray& entry) {
    // Keeps order, comments and empty lines, so comparing two results shows any change outside the
    // two removed keys.
    QStringList lines = QString::fromUtf8(entry).split(QLatin1Char('\n'));
    lines.removeIf([](const QString& line) {
        return line.startsWith(QLatin1String("Exec=")) || line.startsWith(QLatin1String("Icon="));
    });
    return lines;
}

// The arguments of an Exec value as a launcher splits them: blanks between arguments, an
// argument in double quotes with \" \` \$ \\ escaped, "%%" for "%". Nothing when the value
// breaks those rules or holds a field code, or an unquoted argument holds a reserved character.
std::optional<QStringList> ExecArguments(const QString& exec) {
    const QString reserved = QStringLiteral("\t\n\"'\\><~|&;$*?#()`");
    QStringList arguments;
    QString current;
    // Kept apart from current, because an argument can be empty: a "" in the value counts as one
    // argument, while a run of blanks adds none.
    bool inArgument = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec[i];
        if (c == QLatin1Char(' ')) {
            if (inArgument) {
                arguments << current;
                current.clear();
                inArgument = false;
            }
        } else if (c == QLatin1Char('"')) {
            // A quote may only open an argument, so a"b" is refused.
            if (inArgument) {
                return std::nullopt;
            }
            // Runs from after the opening quote and leaves i on the closing one, which the outer
            // loop then steps over.
            for (++i; i < exec.size() && exec[i] != QLatin1Char('"'); ++i) {
                if (exec[i] == QLatin1Char('\\')) {
                    if (i + 1 == exec.size() || !QStringLiteral("\"`$\\").contains(exec[i + 1])) {
                        return std::nullopt;
                    }
                    // Moves on to the escaped character, which is appended below without its
                    // backslash. The percent branch does the same, so "50%%" in quotes gives 50%.
                    ++i;
                } else if (exec[i] == QLatin1Char('%')) {
                    // A single percent sign would begin a field code such as %f.
                    if (i + 1 == exec.size() || exec[i + 1] != QLatin1Char('%')) {
                        return std::nullopt;
                    }
                    ++i;
                }
                current += exec[i];
            }
            // Either the closing quote was not found, or something other than a blank follows it.
            if (i == exec.size() || (i + 1 < exec.size() && exec[i + 1] != QLatin1Char(' '))) {
                return std::nullopt;
            }
            inArgument = true;
        } else if (c == QLatin1Char('%')) {
            if (i + 1 == exec.size() || exec[i + 1] != QLatin1Char('%')) {
                return std::nullopt;
            }
            current += c;
            ++i;
            inArgument = true;
        } else if (reserved.contains(c)) {
            return std::nullopt;
        } else {
            current += c;
            inArgument = true;
        }
    }
    // The last argument has no blank after it to store it.
    if (inArgument) {
        arguments << current;
    }
    return arguments;
}

// A server list with one server that runs at start-up.
QByteArray OneServer(quint16 localPort, quint16 remotePort) {
    return ServerListText(
        {{QString::number(localPort), "localhost", QString::number(remotePort), true, false}});
}

// Lets the program run without a display by choosing Qt's offscreen platform; the rest of the
// environment is passed on unchanged.
QProcessEnvironment Offscreen() {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    return environment;
}

// Plain files of a folder and its subfolders, as paths relative to it.
QStringList FilesUnder(const QString& folder) {
    QStringList files;
    // Entries are sorted by name at each level, so two folders with the same files give equal
    // lists. Hidden files are not listed and empty folders leave no trace.
    const QDir root(folder);
    const QFileInfoList entries =
        root.entryInfoList(QDir::Files | QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    for (const QFileInfo& entry : entries) {
        if (entry.isDir()) {
            for (const QString& inner : FilesUnder(entry.filePath())) {
                // A file a.png in a subfolder docs comes out as docs/a.png.
                files << entry.fileName() + QLatin1Char('/') + inner;
            }
        } else {
            files << entry.fileName();
        }
    }
    return files;
}

// Gives each test its own temporary folder and one process slot. A test calls Unpack first and
// StartProgram after it, since the program runs from the unpacked folder.
class Archive : public ::testing::Test {
  protected:
    void TearDown() override {
        // Runs after a failed assertion too, so the program can't outlive its test and is gone
        // before its folder is deleted. If it was not started or has already ended, both calls do
        // nothing.
        program.kill();
        program.waitForFinished();
    }

    // Builds the archive and unpacks it; returns the one folder it holds.
    QString Unpack() {
        // Packs the existing build tree into the temporary folder, so the project must have been
        // built before.
        RunTool(QStringLiteral(TARNIX_CPACK),
                {QStringLiteral("-G"), QStringLiteral("TGZ"), QStringLiteral("--config"),
                 QStringLiteral(TARNIX_BINARY_DIR "/CPackConfig.cmake"), QStringLiteral("-B"),
                 work.filePath("package")},
                work.path());
        const QStringList archives =
            QDir(work.filePath("package")).entryList({QStringLiteral("*.tar.gz")}, QDir::Files);
        // An ASSERT can't be used in a function that returns a value, so the count is expected
        // here and then tested again to leave with an empty string, which callers treat as
        // failure.
        EXPECT_EQ(archives.size(), 1);
        if (archives.size() != 1) {
            return {};
        }
        const QString unpacked = work.filePath(UnpackFolder);
        QDir(work.path()).mkdir(UnpackFolder);
        // Run inside the target folder because tar extracts into its working directory.
        RunTool(QStringLiteral("tar"),
                {QStringLiteral("-xzf"), work.filePath("package/" + archives.first())}, unpacked);
        const QStringList folders = QDir(unpacked).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        EXPECT_EQ(folders.size(), 1) << folders.join(' ').toStdString();
        return folders.size() == 1 ? unpacked + "/" + folders.first() : QString();
    }

    // Starts the unpacked program in folder with one server localPort -> remotePort, through
    // command, from workingFolder.
    void StartProgram(const QString& folder, quint16 localPort, quint16 remotePort,
                      const QStringList& command, const QString& workingFolder) {
        // Replaces the server list that came with the archive, so checks on the shipped one must
        // come before this call.
        WriteFileBytes(folder + "/TarnixDNS.ini", OneServer(localPort, remotePort));
        program.setProcessEnvironment(Offscreen());
        // The program's output goes straight to the test log, and no pipe can fill up and block
        // it.
        program.setProcessChannelMode(QProcess::ForwardedChannels);
        program.setWorkingDirectory(workingFolder);
        program.start(command.first(), command.mid(1));
        // Only says that the process exists. Its port opens later, which is why tests connect
        // through ConnectWhenOpen.
        ASSERT_TRUE(program.waitForStarted());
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
    // The execute permission has to survive packing and unpacking.
    EXPECT_TRUE(QFileInfo(folder + "/TarnixDNS").isExecutable());

    const QByteArray example = ReadFileBytes(folder + "/TarnixDNS.ini");
    EXPECT_TRUE(example.contains("run=0")) << example.toStdString();
    // The shipped example must not start a server by itself, so no entry may have run switched on.
    EXPECT_FALSE(example.contains("run=1")) << example.toStdString();
    const QByteArray entry = ReadFileBytes(folder + "/TarnixDNS.desktop");
    // The newline in each pattern makes the value end there: "Exec=TarnixDNS\n" doesn't match a
    // line with arguments after the name.
    for (const char* line : {"Type=Application\n", "Name=Tarnix DNS Lookup\n", "Exec=TarnixDNS\n",
                             "Icon=TarnixDNS\n"}) {
        EXPECT_TRUE(entry.contains(line)) << line;
    }

    RunTool(QStringLiteral(TARNIX_CMAKE),
            {QStringLiteral("--install"), QStringLiteral(TARNIX_BINARY_DIR),
             QStringLiteral("--prefix"), work.filePath("prefix")},
            work.path());
    // Compares with the list taken before the program was started, so files that it writes can't
    // disturb the result.
    EXPECT_EQ(FilesUnder(work.filePath("prefix")), files);

    quint16 remotePort = 0;
    // Opened before the program starts, because its port has to be written into the server list.
    TPeerSocket remote = TPeerSocket::Listen(remotePort);
    const quint16 localPort = FreePort();
    // Stops the test when an assertion inside StartProgram failed; that assertion alone would only
    // leave StartProgram.
    ASSERT_NO_FATAL_FAILURE(
        StartProgram(folder, localPort, remotePort, {folder + "/TarnixDNS"}, folder));

    TPeerSocket client = ConnectWhenOpen(localPort, 60000);
    ASSERT_TRUE(client.IsOpen());
    TPeerSocket server = remote.Accept();
    ASSERT_TRUE(server.IsOpen());
    ASSERT_TRUE(client.Send("GET / HTTP/1.0\r\n\r\n"));
    // 18 bytes are the 14 of the request line and two line ends of 2 each. The reply below has 15
    // + 4 = 19. Both directions through the program are checked this way.
    EXPECT_EQ(server.Read(18), "GET / HTTP/1.0\r\n\r\n");
    ASSERT_TRUE(server.Send("HTTP/1.0 200 OK\r\n\r\n"));
    EXPECT_EQ(client.Read(19), "HTTP/1.0 200 OK\r\n\r\n");
}

TEST_F(Archive, EveryRelativeLinkInItsTextsPointsToAFileItHolds) {
    const QString folder = Unpack();
    ASSERT_FALSE(folder.isEmpty());
    // Captures the target between "](" and ")". It must be free of blanks, so a link with a title
    // after the target is not matched.
    const QRegularExpression link(QStringLiteral("\\]\\(([^)\\s]+)\\)"));
    const QRegularExpression scheme(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*:"));
    int relative = 0;
    for (const QString& text : FilesUnder(folder).filter(QRegularExpression("\\.md$"))) {
        // Links are resolved from the folder of the text that holds them, not from the top of the
        // archive.
        const QString base = QFileInfo(folder + "/" + text).path();
        const QString content = QString::fromUtf8(ReadFileBytes(folder + "/" + text));
        for (const QRegularExpressionMatch& match : link.globalMatch(content)) {
            // Drops the anchor: docs/a.md#top becomes docs/a.md, and #top alone becomes empty and
            // is skipped as a link within the same text.
            const QString target = match.captured(1).section(QLatin1Char('#'), 0, 0);
            if (target.isEmpty() || scheme.match(target).hasMatch()) {
                continue;
            }
            ++relative;
            EXPECT_TRUE(QFileInfo(base + "/" + target).isFile())
                << text.toStdString() << " links to " << target.toStdString();
        }
    }
    // Without this the test would pass when no link was found at all.
    EXPECT_GT(relative, 0) << "the README shows its pictures through relative links";
}

TEST_F(Archive, TheInstalledMenuEntryIsValidAndStartsTheProgramFromAnotherFolder) {
    const QString folder = Unpack();
    ASSERT_FALSE(folder.isEmpty());
    // Only a path so far; the script has to create the folder, which also serves as the working
    // folder below.
    const QString home = work.filePath("home");
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("HOME", home);
    // This variable would take precedence over .local/share under HOME, and the entry would land
    // in the real user's folder.
    environment.remove("XDG_DATA_HOME");
    RunTool(folder + "/install-menu-entry.sh", {}, work.path(), nullptr, environment);
    const QString entryPath = home + "/.local/share/applications/TarnixDNS.desktop";
    ASSERT_TRUE(QFileInfo(entryPath).isFile());

    QByteArray complaints;
    RunTool(QStringLiteral("desktop-file-validate"), {entryPath}, work.path(), &complaints);
    // The validator can print warnings and still exit with 0, so its output must be empty as well.
    EXPECT_EQ(complaints, "");

    const QByteArray entry = ReadFileBytes(entryPath);
    // The installer may change the Exec and Icon lines and nothing else.
    EXPECT_EQ(OtherLines(entry), OtherLines(ReadFileBytes(folder + "/TarnixDNS.desktop")));
    const QHash<QString, QString> values = EntryValues(entry);
    EXPECT_EQ(values.value("Icon"), folder + "/TarnixDNS.png");
    EXPECT_TRUE(QFileInfo(values.value("Icon")).isFile());
    // Two layers of escaping are undone in turn. One backslash in the folder name is doubled for
    // the quoted argument and doubled again for the string value, so the file holds four;
    // EntryValues leaves two and ExecArguments one.
    const std::optional<QStringList> arguments = ExecArguments(values.value("Exec"));
    ASSERT_TRUE(arguments) << values.value("Exec").toStdString();
    // Exactly one argument: a blank in the path that was not quoted would split it.
    ASSERT_EQ(*arguments, QStringList{folder + "/TarnixDNS"});

    quint16 remotePort = 0;
    TPeerSocket remote = TPeerSocket::Listen(remotePort);
    const quint16 localPort = FreePort();
    // Starts what the entry says, from a folder that doesn't hold the server list, so the program
    // has to find its list without help from the working folder.
    ASSERT_NO_FATAL_FAILURE(StartProgram(folder, localPort, remotePort, *arguments, home));
    EXPECT_TRUE(ConnectWhenOpen(localPort, 60000).IsOpen());
    ::kill(static_cast<pid_t>(program.processId()), SIGTERM);
    ASSERT_TRUE(program.waitForFinished(30000));
    // A program that leaves SIGTERM to its default action is reported as crashed, so this and the
    // exit code require it to end in an orderly way.
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
}

}  // namespace

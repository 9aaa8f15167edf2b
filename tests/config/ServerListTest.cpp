/*
 * Checks how server definitions are kept in an INI file: a count in [server] and one numbered
 * section for each server. The reading tests write a fixture, open it with TIniFile and compare
 * the definitions that ServerListFile gives; ReadForLoad and ReadForSetup are held to the same
 * result wherever both are called. The writing tests go the other way and compare the file's
 * bytes. There Write has to be followed by UpdateFile, because it changes only the copy in memory.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>

#include "FileFixture.h"
#include "IniFiles.h"
#include "ServerList.h"
#include "ServerListText.h"

// Found by argument-dependent lookup, so beside the type.
bool operator==(const TServerDefinition& a, const TServerDefinition& b) {
    // All six fields are compared; a field added to the type has to be added here too, or
    // differences in it go unnoticed.
    return a.LocalPort == b.LocalPort && a.RemoteIp == b.RemoteIp && a.RemotePort == b.RemotePort &&
           a.Run == b.Run && a.Visible == b.Visible && a.LocalIp == b.LocalIp;
}

// GoogleTest calls this to show a definition in a failure message; the label alone would leave out
// the flags and LocalIp.
void PrintTo(const TServerDefinition& s, std::ostream* os) {
    *os << MappingLabel(s).toStdString() << " run=" << s.Run << " visible=" << s.Visible
        << " LocalIp=" << s.LocalIp.toStdString();
}

namespace {

// Uses the same file name as ServerListPath gives by default, in a folder of its own.
class ServerList : public FolderFixture {
  protected:
    ServerList() : FolderFixture("TarnixDNS.ini") {}
};

// First and Second carry opposite flags, so that a mix-up of run and visible shows.
const TServerDefinition First{"8080", "localhost", "80", true, false};
const TServerDefinition Second{"2525", "localhost", "25", false, true};
// Built from the two constants above, which have to stay in front of it: constants in one file are
// initialised in the order of their definitions.
const QByteArray TwoServers = ServerListText({First, Second});
const TServerDefinition OnLoopback{"8081", "localhost", "81", false, false, "127.0.0.1"};
const TServerDefinition OnIPv6{"9090", "example.org", "90", true, true, "::1"};

TEST(ServerListMappingLabel, JoinsTheTextsAsTheyStand) {
    EXPECT_EQ(MappingLabel("8080", "localhost", "80"), "8080 -> localhost 80");
    // Empty texts still leave the separators, hence the two blanks after the arrow.
    EXPECT_EQ(MappingLabel("", "", ""), " ->  ");
    EXPECT_EQ(MappingLabel(TServerDefinition{" 1 ", "a b", "x", true, true}), " 1  -> a b x");
}

TEST(ServerListPath, IsBesideTheExecutableUnlessATestSetsAnother) {
    EXPECT_EQ(ServerListPath(), QCoreApplication::applicationDirPath() + "/TarnixDNS.ini");
    SetServerListPathForTests("/somewhere/else.ini");
    EXPECT_EQ(ServerListPath(), "/somewhere/else.ini");
    // An empty path brings the default back; without this, later tests in the same process would
    // see the other path.
    SetServerListPathForTests("");
    EXPECT_EQ(ServerListPath(), QCoreApplication::applicationDirPath() + "/TarnixDNS.ini");
}

TEST_F(ServerList, ReadsCountServersAndIgnoresHigherSections) {
    const TIniFile ini(WriteFixture(TwoServers + "[server3]\nLocalPort=9\nrun=1\n"));
    ASSERT_EQ(ServerListFile::ReadCount(ini), 2);
    EXPECT_EQ(ServerListFile::ReadForLoad(ini, 1), First);
    EXPECT_EQ(ServerListFile::ReadForSetup(ini, 1), First);
    EXPECT_EQ(ServerListFile::ReadForLoad(ini, 2), Second);
    EXPECT_EQ(ServerListFile::ReadForSetup(ini, 2), Second);
    EXPECT_EQ(ServerListFile::SectionName(12), "server12");
}

TEST_F(ServerList, MissingKeysAndSectionsReadAsEmptyAndFalse) {
    // RUN=2 reads as true because a flag is an integer other than 0, while visible=true is no
    // integer and reads as false. The count of 3 stands although there is no [server3].
    const TIniFile ini(
        WriteFixture("[SERVER]\nCOUNT=3\n[Server1]\nlocalport=81\nRUN=2\n"
                     "[server2]\nRemoteIp=\"localhost\"\nvisible=true\n"));
    EXPECT_EQ(ServerListFile::ReadCount(ini), 3);
    EXPECT_EQ(ServerListFile::ReadForLoad(ini, 1), (TServerDefinition{"81", "", "", true, false}));
    EXPECT_EQ(ServerListFile::ReadForLoad(ini, 2),
              (TServerDefinition{"", "localhost", "", false, false}));
    const TServerDefinition third = ServerListFile::ReadForSetup(ini, 3);
    EXPECT_EQ(third, TServerDefinition{});
    EXPECT_EQ(MappingLabel(third), " ->  ");
}

// Sections "server<first>" to "server<last>", each with its own local port.
QByteArray Sections(qint64 first, qint64 last) {
    QByteArray text;
    // n is 64 bits wide so that the loop can end when last is 2147483647; a 32-bit counter would
    // overflow on the final step.
    for (qint64 n = first; n <= last; ++n) {
        text += "[server" + QByteArray::number(n) + "]\nLocalPort=" + QByteArray::number(n) + "\n";
    }
    return text;
}

TEST_F(ServerList, AHugeCountIsCutButNoSectionInTheFileIsDropped) {
    struct Case {
        const char* name;
        QByteArray count;
        QByteArray sections;
        qint32 expected;
    };
    // A count above MaxCount is cut to it unless sections with higher numbers exist; then the
    // highest one reached decides, though never beyond the count itself: 1200 sections with a
    // count of 1100 give 1100. Gaps in the numbering are bridged up to a limit: from 10 to 1010
    // there are 999 numbers missing and 1010 is reached, from 10 to 1012 there are 1001 and it is
    // not.
    const Case cases[] = {
        {"huge count, few sections", "2147483647", Sections(1, 3), ServerListFile::MaxCount},
        {"one section beyond the cap", "1001", Sections(1, 1001), 1001},
        {"huge count, sections beyond the cap", "2147483647", Sections(1, 1200), 1200},
        {"count below the highest section", "1100", Sections(1, 1200), 1100},
        {"names in other letter cases", "5000",
         Sections(1, 1000) + "[SERVER1001]\nLocalPort=1001\n", 1001},
        {"a gap no longer than the cap", "5000", Sections(1, 10) + Sections(1010, 1010), 1010},
        {"a gap longer than the cap", "5000", Sections(1, 10) + Sections(1012, 1012),
         ServerListFile::MaxCount},
        {"a lone absurd number", "2147483647", Sections(2147483647, 2147483647),
         ServerListFile::MaxCount},
        {"not server sections", "5000",
         "[server01001]\n[server1001x]\n[server 1001]\n[server0]\n[server99999999999]\n"
         "[\xC5\xBF"
         "erver1001]\n",
         ServerListFile::MaxCount},
        {"a negative count stays", "-5", Sections(1, 1001), -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TIniFile ini(WriteFixture("[server]\ncount=" + c.count + "\n" + c.sections));
        const qint32 count = ServerListFile::ReadCount(ini);
        EXPECT_EQ(count, c.expected);
        if (count > ServerListFile::MaxCount && c.sections.endsWith("\n")) {
            // Sections gives each server its own number as its port, so this proves that the last
            // section counted is really in the file.
            EXPECT_EQ(ServerListFile::ReadForLoad(ini, count).LocalPort, QString::number(count));
        }
    }
}

TEST_F(ServerList, ALargeFileLoadsWithoutAHang) {
    // Every key of a thousand servers behind 2 MB of blank lines.
    QByteArray text = "[server]\ncount=1000\n" + QByteArray(2 << 20, '\n');
    for (int n = 1; n <= 1000; ++n) {
        text += "[server" + QByteArray::number(n) +
                "]\nLocalPort=1\nRemoteIp=h\nRemotePort=2\nrun=1\nvisible=1\n\n";
    }
    const QString path = WriteFixture(text);
    QElapsedTimer timer;
    timer.start();
    const TIniFile ini(path);
    const qint32 count = ServerListFile::ReadCount(ini);
    const TServerDefinition expected{"1", "h", "2", true, true};
    // Two readers for each of 1000 servers ask for at least five keys, some 10,000 lookups; a scan
    // of the 2 MB of blank lines for each would pass over about 20 GB.
    for (int n = 1; n <= count; ++n) {
        ASSERT_EQ(ServerListFile::ReadForLoad(ini, n), expected);
        ASSERT_EQ(ServerListFile::ReadForSetup(ini, n), expected);
    }
    EXPECT_EQ(count, 1000);
    // Some 0.1 s in a release build; a reader that scans from the top takes minutes. The bound
    // leaves room for the sanitizers on a busy machine.
    EXPECT_LT(timer.elapsed(), 5000);
}

TEST_F(ServerList, CountThatIsNoWholeNumberReadsAsZero) {
    for (const QByteArray& count : {QByteArray("3a"), QByteArray("abc"), QByteArray("")}) {
        SCOPED_TRACE(count.toStdString());
        EXPECT_EQ(ServerListFile::ReadCount(TIniFile(WriteFixture("[server]\ncount=" + count))), 0);
    }
    // A missing file reads as an empty one, and so as a list without servers.
    EXPECT_EQ(ServerListFile::ReadCount(TIniFile(FDir.filePath("absent.ini"))), 0);
}

TEST_F(ServerList, WritesTheExampleFileIntoAnEmptyFolder) {
    TIniFile ini(PathOf("TarnixDNS.ini"));
    ServerListFile::Write(ini, {First, Second});
    ini.UpdateFile();
    EXPECT_EQ(Contents(ini.FileName()), TwoServers);
}

TEST_F(ServerList, ShorterListLeavesHigherSectionsAndOtherLinesInPlace) {
    const QByteArray before =
        "; my servers\n"
        "[server]\n"
        "count=2\n"
        "\n"
        "[server1]\n"
        "LocalPort = 8080\n"
        "remoteip=old\n"
        "note=kept\n"
        "\n"
        "[server2]\n"
        "LocalPort=2525\n"
        "[server3]\n"
        "LocalPort=7\n";
    TIniFile ini(WriteFixture(before));
    // Keys that exist are replaced on their own lines, and missing ones are appended after
    // note=kept, the last key of the section. No LocalIp line appears, as the server has none and
    // neither had the section. The higher sections stay, since the count alone says how many are
    // in use.
    ServerListFile::Write(ini, {{"9090", "example.org", "", false, true}});
    ini.UpdateFile();
    EXPECT_EQ(Contents(ini.FileName()),
              "; my servers\n"
              "[server]\n"
              "count=1\n"
              "\n"
              "[server1]\n"
              "LocalPort =9090\n"
              "remoteip=example.org\n"
              "note=kept\n"
              "RemotePort=\n"
              "run=0\n"
              "visible=1\n"
              "\n"
              "[server2]\n"
              "LocalPort=2525\n"
              "[server3]\n"
              "LocalPort=7\n");
}

TEST_F(ServerList, ReadsLocalIpAsWrittenAndEmptyWhenAbsent) {
    struct Case {
        const char* name;
        QByteArray line;
        QString expected;
    };
    const Case cases[] = {
        {"absent", "", ""},
        {"empty", "LocalIp=\n", ""},
        {"an address", "LocalIp=127.0.0.1\n", "127.0.0.1"},
        {"quoted, in other letter case", "localip=\"::1\"\n", "::1"},
        {"a name between blanks", "LocalIp = localhost \n", "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const TIniFile ini(WriteFixture("[server]\ncount=1\n[server1]\nLocalPort=1\n" + c.line));
        const TServerDefinition expected{"1", "", "", false, false, c.expected};
        EXPECT_EQ(ServerListFile::ReadForLoad(ini, 1), expected);
        EXPECT_EQ(ServerListFile::ReadForSetup(ini, 1), expected);
    }
}

TEST_F(ServerList, LocalIpGoesWithItsServerAndListsWithoutItAreWrittenAsBefore) {
    struct Case {
        const char* name;
        QByteArray before;
        QList<TServerDefinition> servers;
        QByteArray after;
    };
    // LocalIp is written when it has a value or when the section already holds the key; an empty
    // text must then replace the old one, or the server that moves into the section would inherit
    // its address. In the last case [server2] had no such key, so it is appended behind visible,
    // while [server3] lies beyond the count and keeps its bytes.
    const Case cases[] = {
        {"no LocalIp anywhere", TwoServers, {Second, First}, ServerListText({Second, First})},
        {"a new file: after LocalPort",
         "",
         {OnLoopback, Second},
         ServerListText({OnLoopback, Second})},
        {"reordered: each key keeps its line",
         ServerListText({OnLoopback, OnIPv6}),
         {OnIPv6, OnLoopback},
         ServerListText({OnIPv6, OnLoopback})},
        {"given up: emptied, as the key cannot go",
         ServerListText({OnLoopback}),
         {First},
         "[server]\ncount=1\n[server1]\nLocalPort=8080\nLocalIp=\nRemoteIp=localhost\n"
         "RemotePort=80\nrun=1\nvisible=0\n"},
        {"first deleted: the others move up with their own",
         ServerListText({OnLoopback, Second, OnIPv6}),
         {Second, OnIPv6},
         "[server]\ncount=2\n"
         "[server1]\nLocalPort=2525\nLocalIp=\nRemoteIp=localhost\nRemotePort=25\nrun=0\n"
         "visible=1\n"
         "[server2]\nLocalPort=9090\nRemoteIp=example.org\nRemotePort=90\nrun=1\nvisible=1\n"
         "LocalIp=::1\n"
         "[server3]\nLocalPort=9090\nLocalIp=::1\nRemoteIp=example.org\nRemotePort=90\nrun=1\n"
         "visible=1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TIniFile ini(WriteFixture(c.before));
        ServerListFile::Write(ini, c.servers);
        ini.UpdateFile();
        EXPECT_EQ(Contents(ini.FileName()), c.after);
        // A second object reads the file from disk; the first would only give back its own copy.
        const TIniFile written(ini.FileName());
        ASSERT_EQ(ServerListFile::ReadCount(written), c.servers.size());
        for (qsizetype i = 0; i < c.servers.size(); ++i) {
            EXPECT_EQ(ServerListFile::ReadForLoad(written, int(i + 1)), c.servers[i]);
            EXPECT_EQ(ServerListFile::ReadForSetup(written, int(i + 1)), c.servers[i]);
        }
    }
}

TEST_F(ServerList, EmptyListWritesCountZeroOnly) {
    TIniFile ini(WriteFixture(TwoServers));
    ServerListFile::Write(ini, {});
    ini.UpdateFile();
    QByteArray expected = TwoServers;
    // The sections of both servers stay in the file, out of use until the count covers them again.
    expected.replace("count=2", "count=0");
    EXPECT_EQ(Contents(ini.FileName()), expected);
}

}  // namespace

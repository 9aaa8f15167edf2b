/*
 * Exercises TIniFile and the file reader beneath it against real files in a temporary folder. A
 * fixture puts bytes on disk, a TIniFile takes them into a copy, writes change that copy and
 * UpdateFile saves it; the tests compare what the reads give or the exact bytes of the result.
 * Tests that depend on permissions run their body in a forked child without root's rights and get
 * its answer back as text through a pipe. Expected contents are spelled out with their line ends,
 * because keeping untouched lines is part of the contract.
 */
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <functional>

#include "Exceptions.h"
#include "FileContent.h"
#include "FileFixture.h"
#include "IniFiles.h"

namespace {

// Runs body in a child process, under an unprivileged user when this process is root, so that
// permission bits apply as they do to a user; gives what body returned.
std::string AsUnprivilegedUser(const std::function<std::string()>& body) {
    // The pipe carries the text out, since the child works on a copy of the memory and its changes
    // do not reach the parent.
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) {
        return "no pipe";
    }
    const pid_t child = ::fork();
    // Test failures recorded in the child are lost with it, so body has to return what it found
    // for the parent to check.
    if (child == 0) {
        ::close(pipeEnds[0]);
        constexpr uid_t Nobody = 65534;
        // Groups go first: once setuid has given up root, setgroups and setgid would be refused. A
        // process that is not root is left as it is.
        const bool dropped = ::geteuid() != 0 || (::setgroups(0, nullptr) == 0 &&
                                                  ::setgid(Nobody) == 0 && ::setuid(Nobody) == 0);
        const std::string result = dropped ? body() : "privileges kept";
        const bool sent =
            ::write(pipeEnds[1], result.data(), result.size()) == ssize_t(result.size());
        ::_exit(sent ? 0 : 1);
    }
    ::close(pipeEnds[1]);
    std::string result;
    char buffer[4096];
    ssize_t count = 0;
    // read gives 0 only when no write end is open any more, which is why the parent closes its own
    // copy first; otherwise this loop would never end.
    while ((count = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0) {
        result.append(buffer, size_t(count));
    }
    ::close(pipeEnds[0]);
    // The wait comes after the pipe is drained: a child with more text than the pipe holds would
    // block in write and never exit.
    int status = 0;
    ::waitpid(child, &status, 0);
    return result;
}

// A server list with count=7 at its start, made as large as size with a hole after it, that
// everyone may write.
void MakeSparseList(const QByteArray& path, qint64 size) {
    WriteFileBytes(QFile::decodeName(path), "[server]\ncount=7\n");
    // Growing a file with truncate adds zero bytes without storing them, so even a file at the
    // size bound takes hardly any disk space.
    ASSERT_EQ(::truncate(path.constData(), off_t(size)), 0);
    ASSERT_EQ(::chmod(path.constData(), 0666), 0);
}

// The message UpdateFile throws, or "saved".
std::string SaveResult(const TIniFile& ini) {
    try {
        ini.UpdateFile();
        return "saved";
    } catch (const EIniFileException& error) {
        return error.Message().toStdString();
    }
}

// What tells whether a path was replaced or written: type, inode, size and time of change.
std::string Identity(const QString& path) {
    struct stat status {};
    // lstat looks at a link itself, so a link that points at itself still has an identity instead
    // of failing.
    if (::lstat(QFile::encodeName(path).constData(), &status) != 0) {
        return "missing";
    }
    // A save by renaming a new file into place changes the inode, one in place changes the time;
    // either makes the texts differ.
    return std::to_string(status.st_mode) + "/" + std::to_string(status.st_ino) + "/" +
           std::to_string(status.st_size) + "/" + std::to_string(status.st_mtim.tv_sec) + "." +
           std::to_string(status.st_mtim.tv_nsec);
}

class IniFiles : public FolderFixture {
  protected:
    IniFiles() : FolderFixture("test.ini") {}
};

// The second [server1] section and the second LocalPort in server2 are here to prove that the
// first match is the one read.
const QByteArray ReadFixture =
    "Orphan=before any section\n"
    "; a comment = with an equals sign\n"
    "junk without equals sign\n"
    "[Server]\n"
    "COUNT=3\n"
    "[SERVER1]\n"
    "localport=8080\n"
    "RemoteIp =  \"localhost\"  \n"
    "RemotePort='80'\n"
    "Mixed=\"half'\n"
    "Lone=\"\n"
    "Spaced=\t  inner  blanks stay\t \n"
    "Empty=\n"
    "Equals=a=b\n"
    "QuotedBlank=\" 3\"\n"
    "  [ server2 ]  \n"
    "LocalPort=1\n"
    "LocalPort=2\n"
    "[server1]\n"
    "LocalPort=9999\n"
    "OnlyInSecond=x\n";

TEST_F(IniFiles, ReadsStringsByTheFileConventions) {
    const TIniFile ini(WriteFixture(ReadFixture));
    struct Case {
        const char* section;
        const char* ident;
        QString expected;
    };
    const Case cases[] = {
        {"server1", "LocalPort", "8080"},      // names compared without regard to case
        {"Server1", "REMOTEIP", "localhost"},  // blanks and double quotes removed
        {"server1", "RemotePort", "80"},       // single quotes removed
        {"server1", "Mixed", "\"half'"},       // quotes that do not match stay
        {"server1", "Lone", "\""},             // a single quote character is no pair
        {"server1", "Spaced", "inner  blanks stay"},
        {"server1", "Empty", ""},
        {"server1", "Equals", "a=b"},
        {"server1", "QuotedBlank", " 3"},
        {"server2", "LocalPort", "1"},        // blanks around the header; first key wins
        {"server1", "OnlyInSecond", "dflt"},  // first matching section wins
        {"server1", "Missing", "dflt"},
        {"server3", "LocalPort", "dflt"},
        {"server", "LocalPort", "dflt"},  // keys belong to their own section only
        {"", "Orphan", "dflt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.section) + "/" + c.ident);
        EXPECT_EQ(ini.ReadString(c.section, c.ident, "dflt"), c.expected);
        // The default doubles as the mark for absence: no value in the fixture is dflt, so a key
        // with an empty value still counts as existing.
        EXPECT_EQ(ini.ValueExists(c.section, c.ident), c.expected != "dflt");
    }
}

TEST_F(IniFiles, CutsLongValuesAt2047Characters) {
    const QByteArray longValue(3000, 'x');
    // A two-byte character straddling the cut is left out rather than split.
    const QByteArray straddling = QByteArray(2046, 'a') + "\xc3\xa9" + "tail";
    const TIniFile ini(WriteFixture("[s]\nlong=" + longValue + "\nquoted=\"" + longValue +
                                    "\"\nwide=" + straddling + "\n"));
    EXPECT_EQ(ini.ReadString("s", "long", ""), QString(2047, 'x'));
    // The bound applies after the quotes are removed: the quoted text is 3002 characters long and
    // still gives 2047 of x, with no quote among them.
    EXPECT_EQ(ini.ReadString("s", "quoted", ""), QString(2047, 'x'));
    EXPECT_EQ(ini.ReadString("s", "wide", ""), QString(2046, 'a'));
}

TEST_F(IniFiles, ReadsValuesInTheLocaleEncoding) {
    const TIniFile ini(WriteFixture("[s]\nhost=m\xc3\xbcller.example\n"));
    EXPECT_EQ(ini.ReadString("s", "host", ""), QString::fromUtf8("m\xc3\xbcller.example"));
}

TEST_F(IniFiles, ReadsIntegersAndFlags) {
    struct Case {
        const char* text;
        qint32 integer;  // with default 42
        // A flag is an integer other than 0, so words such as true or yes fall back to the
        // default.
        bool flag;       // with default false
    };
    // Hex digits may fill 32 bits and are taken as a bit pattern, so 0xFFFFFFFF is -1, while
    // decimal 2147483648 is out of range and gives the default. A sign goes with hex too: -$10 is
    // -16. A leading blank inside quotes passes, a trailing one does not.
    const Case cases[] = {
        {"3", 3, true},
        {"\" 3\"", 3, true},
        {"0x3", 3, true},
        {"$3", 3, true},
        {"0X1f", 31, true},
        {"$fF", 255, true},
        {"-5", -5, true},
        {"+7", 7, true},
        {"-$10", -16, true},
        {"0", 0, false},
        {"007", 7, true},
        {"1", 1, true},
        {"2", 2, true},
        {"-1", -1, true},
        {"2147483647", 2147483647, true},
        {"-2147483648", -2147483647 - 1, true},
        {"0xFFFFFFFF", -1, true},
        {"0x80000000", -2147483647 - 1, true},
        {"0x000000010", 16, true},
        {"3a", 42, false},
        {"\"3 \"", 42, false},
        {"", 42, false},
        {"abc", 42, false},
        {"true", 42, false},
        {"yes", 42, false},
        {"2147483648", 42, false},
        {"-2147483649", 42, false},
        {"99999999999999999999999", 42, false},
        {"0x100000000", 42, false},
        {"0x", 42, false},
        {"$", 42, false},
        {"-", 42, false},
        {"+-3", 42, false},
        {"3.0", 42, false},
    };
    QByteArray fixture = "[n]\n";
    for (qsizetype i = 0; i < qsizetype(std::size(cases)); ++i) {
        fixture += "k" + QByteArray::number(i) + "=" + cases[i].text + "\n";
    }
    const TIniFile ini(WriteFixture(fixture));
    for (qsizetype i = 0; i < qsizetype(std::size(cases)); ++i) {
        SCOPED_TRACE(cases[i].text);
        const QString key = "k" + QString::number(i);
        EXPECT_EQ(ini.ReadInteger("n", key, 42), cases[i].integer);
        EXPECT_EQ(ini.ReadBool("n", key, false), cases[i].flag);
    }
    EXPECT_EQ(ini.ReadInteger("n", "missing", 42), 42);
    EXPECT_FALSE(ini.ReadBool("n", "missing", false));
    EXPECT_TRUE(ini.ReadBool("n", "missing", true));
}

TEST_F(IniFiles, MissingOrUnreadableFileReadsAsEmpty) {
    ASSERT_TRUE(QDir(FDir.path()).mkdir("folder"));
    for (const QString& name : {QString("absent.ini"), QString("folder")}) {
        SCOPED_TRACE(name.toStdString());
        const TIniFile ini(PathOf(name));
        EXPECT_EQ(ini.ReadString("server1", "LocalPort", "dflt"), "dflt");
        EXPECT_EQ(ini.ReadInteger("server", "count", 0), 0);
    }
}

TEST_F(IniFiles, SurvivesBinaryJunkAndLongLines) {
    QByteArray junk;
    for (int i = 0; i < 4096; ++i) {
        // 7919 is odd, so the product runs through all 256 byte values, 16 times over in 4096
        // steps. Line breaks become zero bytes to keep the junk on a single line.
        const char c = char((i * 7919) % 256);
        junk += c == '\n' || c == '\r' ? '\0' : c;
    }
    // The explicit length of 8 is needed because the text holds zero bytes, at which a plain C
    // string would end.
    const QByteArray fixture = junk + "\n" + QByteArray(1 << 20, '[') + "\n[s]\n" +
                               QByteArray(1 << 20, '=') + QByteArray("\r\r\n\0\0=\0\n", 8) +
                               "last=end";
    TIniFile ini(WriteFixture(fixture));
    EXPECT_EQ(ini.ReadString("s", "last", ""), "end");  // no final line end
    ini.WriteString("s", "added", "1");
    ini.UpdateFile();
    EXPECT_EQ(Contents(ini.FileName()), fixture + "\nadded=1\n");
}

struct WriteCase {
    const char* name;
    QByteArray before;
    std::function<void(TIniFile&)> writes;
    QByteArray after;
};

TEST_F(IniFiles, WritesInPlaceAndKeepsEveryOtherLine) {
    // A replaced value leaves the text before the equals sign alone and drops whatever trailed the
    // old value. A new key goes after the last key of its section, or right under the header when
    // there is none; a new section goes to the end of the file.
    const WriteCase cases[] = {
        {"replace in place, key part kept", "[a]\n  Key = old value ; x\nz=1\n",
         [](TIniFile& ini) { ini.WriteString("A", "KEY", "new"); }, "[a]\n  Key =new\nz=1\n"},
        {"append key to a section followed by others", "[a]\nx=1\n\n[b]\ny=2\n",
         [](TIniFile& ini) { ini.WriteString("a", "z", "3"); }, "[a]\nx=1\nz=3\n\n[b]\ny=2\n"},
        {"append key to a section without keys", "[a]\n\n[b]\n",
         [](TIniFile& ini) { ini.WriteString("a", "k", "v"); }, "[a]\nk=v\n\n[b]\n"},
        {"append section", "[a]\nx=1\n\n", [](TIniFile& ini) { ini.WriteString("b", "k", "v"); },
         "[a]\nx=1\n\n[b]\nk=v\n"},
        {"empty file", "", [](TIniFile& ini) { ini.WriteString("b", "k", "v"); }, "[b]\nk=v\n"},
        {"no final line end, key", "[a]\nx=1",
         [](TIniFile& ini) { ini.WriteString("a", "y", "2"); }, "[a]\nx=1\ny=2\n"},
        {"no final line end, section", "[a]\nx=1",
         [](TIniFile& ini) { ini.WriteString("b", "y", "2"); }, "[a]\nx=1\n[b]\ny=2\n"},
        {"a CR at the end of the file stays part of its line", "[a]\nx=1\r",
         [](TIniFile& ini) {
             // A bare LF after this line would make its last CR half of a CR LF pair, so CR LF is
             // put there; the lines added after it end in LF like the rest of the file.
             ini.WriteString("a", "y", "2");
             ini.WriteString("b", "z", "3");
         },
         "[a]\nx=1\r\r\ny=2\n[b]\nz=3\n"},
        {"comments, junk and other sections kept",
         "; top\njunk\n[a]\n; note\nx=1\n# hash\n\n[b]\nq=w\n",
         [](TIniFile& ini) {
             ini.WriteString("a", "x", "9");
             // n follows x, the last key of the section, so the # hash line ends up below it.
             ini.WriteString("a", "n", "5");
             ini.WriteString("c", "k", "v");
         },
         "; top\njunk\n[a]\n; note\nx=9\nn=5\n# hash\n\n[b]\nq=w\n[c]\nk=v\n"},
        {"first matching section and key", "[a]\nx=1\nx=2\n[a]\nx=3\n",
         [](TIniFile& ini) { ini.WriteString("a", "x", "9"); }, "[a]\nx=9\nx=2\n[a]\nx=3\n"},
        {"CR LF file stays CR LF", "[a]\r\nx=1\r\n\r\n[b]\r\n",
         [](TIniFile& ini) {
             ini.WriteString("a", "x", "2");
             ini.WriteString("a", "y", "3");
             ini.WriteString("c", "z", "4");
         },
         "[a]\r\nx=2\r\ny=3\r\n\r\n[b]\r\n[c]\r\nz=4\r\n"},
        {"integers and flags", "",
         [](TIniFile& ini) {
             ini.WriteInteger("a", "i", -5);
             ini.WriteBool("a", "t", true);
             ini.WriteBool("a", "f", false);
         },
         "[a]\ni=-5\nt=1\nf=0\n"},
        {"text unchanged", "",
         [](TIniFile& ini) { ini.WriteString("a", "s", QString::fromUtf8(" x\xc3\xa9 \"q\"")); },
         "[a]\ns= x\xc3\xa9 \"q\"\n"},
        {"byte order mark kept", "\xEF\xBB\xBF[a]\r\nx=1\r\n",
         [](TIniFile& ini) {
             // The mark stays in front of the first header and must not hide it: [a] is found and
             // changed instead of being added a second time.
             ini.WriteString("a", "x", "2");
             ini.WriteString("b", "y", "3");
         },
         "\xEF\xBB\xBF[a]\r\nx=2\r\n[b]\r\ny=3\r\n"},
        {"byte order mark alone", "\xEF\xBB\xBF",
         [](TIniFile& ini) { ini.WriteString("b", "k", "v"); }, "\xEF\xBB\xBF[b]\nk=v\n"},
        {"line breaks in a value cannot add lines", "[a]\nx=1\n",
         [](TIniFile& ini) { ini.WriteString("a", "x", "one\r\n[b]\nk=v"); },
         "[a]\nx=one  [b] k=v\n"},
    };
    // In the last case each CR or LF turns into one blank: the CR LF after one gives two, the LF
    // after [b] gives one.
    for (const WriteCase& c : cases) {
        SCOPED_TRACE(c.name);
        TIniFile ini(WriteFixture(c.before));
        c.writes(ini);
        ini.UpdateFile();
        EXPECT_EQ(Contents(ini.FileName()), c.after);
    }
}

TEST_F(IniFiles, ChangesStayInTheCopyUntilUpdateFile) {
    const QString path = WriteFixture("[a]\nx=1\n");
    TIniFile ini(path);
    ini.WriteString("a", "x", "2");
    ini.WriteString("b", "y", "3");
    EXPECT_EQ(ini.ReadString("a", "x", ""), "2");
    EXPECT_EQ(ini.ReadString("b", "y", ""), "3");
    EXPECT_EQ(Contents(path), "[a]\nx=1\n");
}

TEST_F(IniFiles, CreatesAMissingFile) {
    const QString path = PathOf("new.ini");
    TIniFile ini(path);
    ini.WriteString("server", "count", "0");
    ini.UpdateFile();
    EXPECT_EQ(Contents(path), "[server]\ncount=0\n");

    // Behind a link, the file the link names is created.
    const QString link = PathOf("link.ini");
    // The target does not exist yet, so the link dangles. The save has to follow it, as a rename
    // onto link.ini would put a plain file in the link's place.
    ASSERT_TRUE(QFile::link(PathOf("target.ini"), link));
    TIniFile linked(link);
    linked.WriteString("server", "count", "0");
    linked.UpdateFile();
    EXPECT_EQ(Contents(PathOf("target.ini")), "[server]\ncount=0\n");
    EXPECT_TRUE(QFileInfo(link).isSymLink());
}

TEST_F(IniFiles, KeepsPermissionBitsAndLeavesNoTemporaryFile) {
    const QString path = WriteFixture("[a]\nx=1\n");
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0640), 0);
    TIniFile ini(path);
    ini.WriteString("a", "x", "2");
    ini.UpdateFile();
    struct stat status {};
    ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, 0640u);
    EXPECT_EQ(QDir(FDir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"test.ini"});
}

TEST_F(IniFiles, RefusesAReadOnlyFileAndLeavesItUnchanged) {
    const QByteArray before = "; keep\n[server]\ncount=2\n";
    WriteFixture(before, "TarnixDNS.ini");
    const QString path = PathOf("TarnixDNS.ini");
    // For root an open for writing would succeed even so, which means the refusal has to rest on
    // the mode bits themselves.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0444), 0);

    // Opened by a relative name: the message names the full path.
    const QString previous = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(FDir.path()));
    // The full path has to be settled while this folder is current, because the working directory
    // is changed back before the save.
    TIniFile ini("TarnixDNS.ini");
    // Taken from the current directory, as that text may differ from the fixture's path when the
    // folder lies behind a symbolic link.
    const QString fullPath = QDir::current().absoluteFilePath("TarnixDNS.ini");
    ASSERT_TRUE(QDir::setCurrent(previous));

    ini.WriteInteger("server", "count", 1);
    ini.WriteString("server1", "LocalPort", "80");
    try {
        ini.UpdateFile();
        FAIL() << "no exception";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(e.Message(), "Unable to write to " + fullPath);
    }
    EXPECT_EQ(Contents(path), before);
    EXPECT_EQ(QDir(FDir.path()).entryList(QDir::Files | QDir::Hidden),
              QStringList{"TarnixDNS.ini"});
}

TEST_F(IniFiles, RefusesAFileInAMissingFolder) {
    const QString path = PathOf("nowhere/TarnixDNS.ini");
    TIniFile ini(path);
    ini.WriteString("a", "x", "1");
    try {
        ini.UpdateFile();
        FAIL() << "no exception";
    } catch (const EIniFileException& e) {
        EXPECT_EQ(e.Message(), "Unable to write to " + path);
    }
}

TEST_F(IniFiles, SkipsAByteOrderMarkAtTheStart) {
    // The same three bytes inside a value are text and stay. Taken as text at the start of the
    // file, they would hide the first header, and count would read as 0.
    const TIniFile ini(WriteFixture("\xEF\xBB\xBF[server]\ncount=2\n[s]\nk=\xEF\xBB\xBFv\n"));
    EXPECT_EQ(ini.ReadInteger("server", "count", 0), 2);
    EXPECT_EQ(ini.ReadString("s", "k", ""), QString::fromUtf8("\xEF\xBB\xBFv"));
}

// A save after a failed read would replace contents the program never saw, so it is refused even
// where the permissions would allow it.
TEST_F(IniFiles, AFileThatCannotBeReadReadsAsEmptyAndIsNeverOverwritten) {
    struct Case {
        const char* name;
        std::function<void(const QByteArray& path)> make;
    };
    // Each fails to read even for root, but for the file that only its user may write.
    const Case cases[] = {
        {"a symbolic link that points at itself",
         [](const QByteArray& path) {
             ASSERT_EQ(::symlink(path.constData(), path.constData()), 0);
         }},
        {"a folder", [](const QByteArray& path) { ASSERT_EQ(::mkdir(path.constData(), 0777), 0); }},
        {"a file that its user may write but not read",
         [](const QByteArray& path) {
             // Root could read this file whatever its bits say, which is why the body runs without
             // root's rights.
             WriteFileBytes(QFile::decodeName(path), "[server]\ncount=1\n");
             ASSERT_EQ(::chmod(path.constData(), 0222), 0);
         }},
        {"a FIFO, which is never opened for reading",
         [](const QByteArray& path) { ASSERT_EQ(::mkfifo(path.constData(), 0666), 0); }},
        {"a file one byte past the size bound",
         [](const QByteArray& path) { MakeSparseList(path, MaxFileSize + 1); }},
    };
    // A folder that takes new files, so that only the unreadable file stands in the way.
    const QByteArray folder = QFile::encodeName(FDir.path());
    ASSERT_EQ(::chmod(folder.constData(), 0777), 0);
    // Opening a FIFO for reading normally waits for a writer, so a reader that tried it would hang
    // this loop.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString path = PathOf(QString("case%1.ini").arg(&c - cases));
        c.make(QFile::encodeName(path));
        const std::string before = Identity(path);
        const std::string result = AsUnprivilegedUser([&path] {
            TIniFile ini(path);
            const QString read = ini.ReadString("server", "count", "dflt");
            ini.WriteString("server", "count", "0");
            return read.toStdString() + "|" + SaveResult(ini);
        });
        EXPECT_EQ(result, "dflt|Unable to write to " + path.toStdString());
        EXPECT_EQ(Identity(path), before);
    }
    ASSERT_EQ(::chmod(folder.constData(), 0700), 0);
    // QDir::System is needed for the FIFO and the broken link, which a plain listing leaves out.
    EXPECT_EQ(QDir(FDir.path())
                  .entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
              QStringList({"case0.ini", "case1.ini", "case2.ini", "case3.ini", "case4.ini"}));
}

TEST_F(IniFiles, ReadsAFileOfExactlyTheSizeBound) {
    const QString path = PathOf("bound.ini");
    MakeSparseList(QFile::encodeName(path), MaxFileSize);
    TIniFile ini(path);
    EXPECT_EQ(ini.ReadInteger("server", "count", -1), 7);
    // 8 has as many digits as 7, so the size must come out unchanged. The zero bytes after the
    // last line have to survive the save as well.
    ini.WriteString("server", "count", "8");
    EXPECT_EQ(SaveResult(ini), "saved");
    EXPECT_EQ(QFileInfo(path).size(), MaxFileSize);
}

TEST(FileContent, AFileThatGrewSinceReadingBeganReadsAsUnreadable) {
    const QByteArray content = "[server]\ncount=1\n";
    // The size taken beforehand is the limit: a file that turns out longer gives nullopt, since a
    // cut list would look like a complete one, while a shorter file gives what is there.
    const struct {
        const char* name;
        qint64 sizeWhenReadingBegan;
        std::optional<QByteArray> read;
    } rows[] = {
        {"as large as it was", content.size(), content},
        {"one byte more", content.size() - 1, std::nullopt},
        {"twice as large", content.size() / 2, std::nullopt},
        {"empty before", 0, std::nullopt},
        {"shrunk meanwhile", content.size() + 100, content},
    };
    QTemporaryDir folder;
    const QString path = folder.filePath("grown.ini");
    WriteFileBytes(path, content);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs a fresh descriptor, as reading moves the file offset.
        const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(ReadKnownSize(fd, row.sizeWhenReadingBegan), row.read);
        ::close(fd);
    }
}

TEST(FileContent, AnEmptyFileReadsAsEmpty) {
    QTemporaryDir folder;
    const QString path = folder.filePath("empty.ini");
    WriteFileBytes(path, "");
    // The result is an empty array and not nullopt, which would stand for a file that cannot be
    // read.
    EXPECT_EQ(ReadWholeFile(QFile::encodeName(path)), QByteArray());
}

TEST_F(IniFiles, SavesInPlaceWhenTheFolderTakesNoNewFile) {
    const QString path = WriteFixture("[a]\nx=1\n");
    // 0666 lets the other user write the list itself, while 0555 on the folder forbids a temporary
    // file beside it, so writing in place is the only way left.
    ASSERT_EQ(::chmod(QFile::encodeName(path).constData(), 0666), 0);
    ASSERT_EQ(::chmod(QFile::encodeName(FDir.path()).constData(), 0555), 0);
    const std::string result = AsUnprivilegedUser([&path] {
        TIniFile ini(path);
        ini.WriteString("a", "x", "2");
        ini.WriteString("b", "y", "3");
        return SaveResult(ini);
    });
    // The owner's rights come back before the checks, as the files in the temporary folder could
    // not be removed without them.
    ASSERT_EQ(::chmod(QFile::encodeName(FDir.path()).constData(), 0700), 0);
    EXPECT_EQ(result, "saved");
    EXPECT_EQ(Contents(path), "[a]\nx=2\n[b]\ny=3\n");
    EXPECT_EQ(QDir(FDir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"test.ini"});
}

}  // namespace

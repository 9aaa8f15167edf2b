// The list file through TIniFile and the server-list readers, checked against the reading rules
// in their plainest form.
#include <QStringList>
#include <algorithm>

#include "IniFiles.h"
#include "ReferenceIni.h"
#include "ServerList.h"

namespace {

using namespace Reference;

// Names that survive the trip through QString, as the program's own names do.
bool Representable(const QByteArray& name) {
    // Bytes that are not valid in the local encoding decode to a replacement character and encode
    // back to other bytes, so TIniFile would be asked for another name than the reference.
    return QString::fromLocal8Bit(name).toLocal8Bit() == name;
}

// Both names must have passed Representable, or the two sides would look up different names.
void CheckRead(const TIniFile& ini, const QByteArrayList& lines, const QByteArray& section,
               const QByteArray& key) {
    const std::optional<QByteArray> expected = Value(lines, section, key);
    const QString s = QString::fromLocal8Bit(section);
    const QString k = QString::fromLocal8Bit(key);
    if (expected) {
        Check(ini.ReadString(s, k, "a") == QString::fromLocal8Bit(*expected));
        // The number is parsed from the read form, so 7 in quotes counts as 7, while text that is
        // no number gives the default 42.
        Check(ini.ReadInteger(s, k, 42) == Integer(*expected).value_or(42));
    } else {
        // With one default, a reader that wrongly found the value "a" would pass; getting back two
        // different defaults shows that nothing was found.
        Check(ini.ReadString(s, k, "a") == "a" && ini.ReadString(s, k, "b") == "b");
        Check(ini.ReadInteger(s, k, 42) == 42);
    }
}

// "server" and a number without leading zeros, or 0.
qint64 ServerNumber(const QByteArray& name) {
    const QByteArray digits = name.mid(6);
    // Ten digits fit a qint64, so the conversion below cannot overflow. "Server12" gives 12;
    // "server", "server0" and "server01" give 0, which the callers take as no server section.
    if (!SameName(name.left(6), "server") || digits.isEmpty() || digits.startsWith('0') ||
        digits.size() > 10) {
        return 0;
    }
    for (const char c : digits) {
        if (c < '0' || c > '9') {
            return 0;
        }
    }
    const qint64 number = digits.toLongLong();
    return number <= 2147483647 ? number : 0;
}

// A count up to MaxCount comes back unchanged, negative ones included. A larger one is limited by
// the server sections present, but never to less than MaxCount.
qint32 ExpectedCount(const QByteArrayList& lines, const QByteArrayList& sections) {
    const qint32 count = Integer(Value(lines, "server", "count").value_or("")).value_or(0);
    if (count <= ServerListFile::MaxCount) {
        return count;
    }
    QList<qint64> numbers;
    for (const QByteArray& name : sections) {
        if (const qint64 number = ServerNumber(name)) {
            numbers.append(number);
        }
    }
    std::sort(numbers.begin(), numbers.end());
    qint64 highest = ServerListFile::MaxCount;
    // Section names are unique after folding and leading zeros are refused, so the numbers are
    // distinct and, once sorted, numbers[i] - (i + 1) is how many are missing below numbers[i].
    // With 1, 2 and 5, the 5 has 5 - 3 = 2 missing. That amount never falls along the list, so the
    // loop can stop at the first excess.
    for (qsizetype i = 0; i < numbers.size(); ++i) {
        if (numbers[i] - (i + 1) > ServerListFile::MaxCount) {
            break;  // too many missing below it
        }
        highest = std::max(highest, numbers[i]);
    }
    return qint32(std::min<qint64>(count, highest));
}

bool Same(const TServerDefinition& a, const TServerDefinition& b) {
    return a.LocalPort == b.LocalPort && a.RemoteIp == b.RemoteIp && a.RemotePort == b.RemotePort &&
           a.Run == b.Run && a.Visible == b.Visible;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const TIniFile ini(WriteScratchFile(data, size));
    const QByteArray file(reinterpret_cast<const char*>(data), qsizetype(size));
    const QByteArrayList lines = Lines(file);
    const QByteArrayList sections = Sections(lines);

    QStringList expectedSections;
    for (const QByteArray& name : sections) {
        expectedSections.append(QString::fromLocal8Bit(name));
    }
    Check(ini.ReadSections() == expectedSections);

    // Every key name of the file in every section, and names that are nowhere.
    QByteArrayList keys = {"count", "LocalPort", "nowhere"};
    for (const QByteArray& line : lines) {
        if (const std::optional<QByteArray> key = Key(line); key && keys.size() < 40) {
            keys.append(*key);
        }
    }
    QByteArrayList probed = sections.mid(0, 40);
    probed << "server"
           << "server1"
           << "no such section";
    // At most 43 sections and 40 keys are tried, because a reference lookup scans the lines from
    // the top.
    for (const QByteArray& section : probed) {
        for (const QByteArray& key : keys) {
            if (Representable(section) && Representable(key)) {
                CheckRead(ini, lines, section, key);
            }
        }
    }

    // The readers as start-up and the setup dialog use them.
    const qint32 count = ServerListFile::ReadCount(ini);
    Check(count == ExpectedCount(lines, sections));
    // The first servers, and every server section in the file up to count.
    QList<qint64> numbers;
    // A zero or negative count adds nothing. The next loop takes numbers above 60, so no server is
    // listed twice.
    for (qint64 n = 1; n <= std::min(count, 60); ++n) {
        numbers.append(n);
    }
    for (const QByteArray& name : sections) {
        if (const qint64 number = ServerNumber(name); number > 60 && number <= count) {
            numbers.append(number);
        }
    }
    QSet<QByteArray> present;
    for (const QByteArray& name : sections) {
        present.insert(Folded(name));
    }
    for (const qint64 n : numbers.mid(0, 120)) {
        const TServerDefinition server = ServerListFile::ReadForLoad(ini, int(n));
        Check(Same(server, ServerListFile::ReadForSetup(ini, int(n))));
        const QByteArray section = "server" + QByteArray::number(n);
        // A number within count but without a section must give a default-constructed definition.
        // The name is built in lower case to match the folded names in the set.
        if (!present.contains(section)) {
            Check(Same(server, TServerDefinition{}));
            continue;
        }
        const auto text = [&](const char* key) {
            return QString::fromLocal8Bit(Value(lines, section, key).value_or(""));
        };
        // A nonzero integer is true, so "-1" and "$10" are; "yes" is no integer and gives false,
        // as a missing key does.
        const auto flag = [&](const char* key) {
            return Integer(Value(lines, section, key).value_or("")).value_or(0) != 0;
        };
        Check(Same(server, {text("LocalPort"), text("RemoteIp"), text("RemotePort"), flag("run"),
                            flag("visible")}));
    }
    return 0;
}

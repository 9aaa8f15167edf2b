/*
 * Reads memory, processor and scheduling figures of processes from the text files under /proc.
 * Each call opens the files anew and keeps nothing, so a process or thread may vanish between
 * being listed and being read; its file then reads as empty, and the parsers report that as no
 * fields or -1 instead of throwing.
 */
#include "ProcStats.h"

#include <dirent.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>

namespace bench {

namespace {

std::string ReadFile(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

std::vector<std::string> Entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) {
        return names;
    }
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Only all-digit names are kept: process ids in /proc and thread ids in a task folder.
        if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit)) {
            names.push_back(name);
        }
    }
    ::closedir(dir);
    return names;
}

// The fields of a stat line after the command name, which may itself hold spaces.
std::vector<std::string> StatFields(const std::string& path) {
    const std::string text = ReadFile(path);
    std::vector<std::string> fields;
    // The last ')' ends the command name, since the name may hold one itself: "42 (a) b) S 1"
    // still gives S as field 0 and 1 as field 1.
    const auto close = text.rfind(')');
    if (close == std::string::npos) {
        return fields;
    }
    std::istringstream rest(text.substr(close + 1));
    std::string field;
    while (rest >> field) {
        fields.push_back(field);
    }
    return fields;  // [0] state, [1] ppid, [11] utime, [12] stime
}

long Field(const std::string& text, const std::string& name) {
    const auto at = text.find(name + ":");
    if (at == std::string::npos) {
        return -1;
    }
    // stol skips the blanks after the colon and stops before a unit such as kB.
    return std::stol(text.substr(at + name.size() + 1));
}

}  // namespace

std::vector<int> ProcessTree(int pid) {
    std::vector<std::pair<int, int>> parents;
    for (const std::string& name : Entries("/proc")) {
        const auto fields = StatFields("/proc/" + name + "/stat");
        if (fields.size() > 1) {
            parents.emplace_back(std::stoi(name), std::stoi(fields[1]));
        }
    }
    std::vector<int> tree{pid};
    std::set<int> members{pid};
    // The list grows while it is walked, so this goes by index. With 20 started by 10 and 30 by
    // 20, pid 10 gives 10, 20, 30. The set keeps a process from entering twice, which also ends
    // the walk if the parents form a loop.
    for (std::size_t i = 0; i < tree.size(); ++i) {
        for (const auto& [child, parent] : parents) {
            if (parent == tree[i] && members.insert(child).second) {
                tree.push_back(child);
            }
        }
    }
    return tree;
}

long StatusKib(int pid, const std::string& field) {
    const std::string text = ReadFile("/proc/" + std::to_string(pid) + "/status");
    return text.empty() ? -1 : Field(text, field);
}

long PeakKib(int pid) {
    long peak = -1;
    for (const int member : ProcessTree(pid)) {
        peak = std::max(peak, StatusKib(member, "VmHWM"));
    }
    return peak;
}

long CpuTicks(int pid) {
    const auto fields = StatFields("/proc/" + std::to_string(pid) + "/stat");
    if (fields.size() < 13) {
        return -1;
    }
    return std::stol(fields[11]) + std::stol(fields[12]);
}

long ContextSwitches(int pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task/";
    long total = 0;
    for (const std::string& task : Entries(tasks)) {
        const std::string text = ReadFile(tasks + task + "/status");
        // A thread that ended after the listing gives -1, counted here as 0. The plain name is
        // also the tail of the "nonvoluntary" one; the search finds the right line because the
        // kernel prints the voluntary count first.
        total += std::max(0L, Field(text, "voluntary_ctxt_switches")) +
                 std::max(0L, Field(text, "nonvoluntary_ctxt_switches"));
    }
    return total;
}

}  // namespace bench

#pragma once

#include <string>
#include <vector>

// Figures of a running process (and the processes it started) from /proc.
namespace bench {

std::vector<int> ProcessTree(int pid);              // pid first, then its descendants
long StatusKib(int pid, const std::string& field);  // "VmHWM", "VmRSS"; -1 when gone
long PeakKib(int pid);                              // the largest VmHWM in the tree
long CpuTicks(int pid);                             // user + system, all threads
long ContextSwitches(int pid);                      // voluntary + involuntary, all threads

}  // namespace bench

// Memory of a server under load: a process and all its descendants (Postfix
// is a master with many children; Tarvex is one process), read from
// /proc/PID/status ("VmRSS") and /proc/PID/smaps_rollup ("Pss", which shares
// pages among the processes that map them, so a sum over children is fair).
#pragma once

#include <sys/types.h>

namespace tarvex::bench {

struct ProcessMemory {
    int processes = 0;  // 0: the process does not exist
    long rssKb = 0;     // sum of VmRSS
    long pssKb = 0;     // sum of Pss (0 where smaps_rollup cannot be read)

    static ProcessMemory OfTree(pid_t root);
};

}  // namespace tarvex::bench

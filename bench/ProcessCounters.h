// Counters of this process that benchmarks report beside their timings:
// write-type system calls so far (/proc/self/io "syscw").
#pragma once

#include <fstream>
#include <string>

namespace tarvex::bench {

inline long WriteSyscalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value)
        if (key == "syscw:") return value;
    return -1;
}

}  // namespace tarvex::bench

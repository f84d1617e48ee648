// The command line's control-group options: whether the run gets a group of its own, the
// limits set on it, and the usage report.
#pragma once

#include <cstdint>
#include <string_view>

enum class CgroupMode { automatic, require, off };

struct CgroupOptions {
    CgroupMode mode = CgroupMode::automatic;
    uint64_t memoryMax = 0;  // bytes; 0 for no limit
    int tasksMax = 0;        // 0 for no limit
    int cpuMax = 0;          // percent of one processor; 0 for no limit
    bool usage = false;

    bool limited() const { return memoryMax != 0 || tasksMax != 0 || cpuMax != 0; }
    // Limits and the usage report need a group; asking for them makes one required.
    bool required() const { return mode == CgroupMode::require || limited() || usage; }
};

// Takes the option at argv[i] (and its value) if it is one of these, advancing i past them;
// false, with i untouched, for any other argument. Throws the command line's errors.
bool cgroupOption(CgroupOptions& options, int argc, char** argv, int& i);

// The checks after the scan: "cgroup off excludes limits and usage".
void checkCgroupOptions(const CgroupOptions& options);

/*
 * Reads the control-group options into CgroupOptions while the main option scan walks argv.
 * cgroupOption is tried at each argument and moves the index past whatever it takes.
 * checkCgroupOptions runs once the whole command line has been read.
 */
#include "protocol/cgroup_options.h"

#include <stdexcept>
#include <string>

#include "protocol/parse.h"

namespace {

// Only these three exact lowercase words are accepted; "Auto" or "" throw.
CgroupMode mode(std::string_view word) {
    if (word == "auto") return CgroupMode::automatic;
    if (word == "require") return CgroupMode::require;
    if (word == "off") return CgroupMode::off;
    throw std::runtime_error("cgroup must be auto, require or off");
}

// A byte count may pass the range of the other values: up to 2^63 - 1.
uint64_t bytes(const std::string& text) {
    // Nineteen digits at most keeps the loop below 2^64 (9999999999999999999 fits), so the
    // accumulation cannot wrap. Leading zeros count toward the nineteen.
    if (text.empty() || text.size() > 19) throw std::runtime_error("positive integer required");
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') throw std::runtime_error("positive integer required");
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    // Zero and anything above 2^63 - 1 are refused, so 9223372036854775808 throws although it has
    // nineteen digits.
    if (value < 1 || value > 9223372036854775807ULL) throw std::runtime_error("positive integer required");
    return value;
}

}  // namespace

bool cgroupOption(CgroupOptions& options, int argc, char** argv, int& i) {
    const std::string_view argument = argv[i];
    // The only option here that takes no value, so it advances by one.
    if (argument == "--usage") {
        options.usage = true;
        i += 1;
        return true;
    }
    if (argument != "--cgroup" && argument != "--memory-max" && argument != "--tasks-max" && argument != "--cpu-max")
        return false;
    // An option given as the last argument has no value to read.
    if (i + 1 >= argc) throw std::runtime_error("argument value required");
    const std::string value = argv[i + 1];
    if (argument == "--cgroup")
        options.mode = mode(value);
    else if (argument == "--memory-max")
        options.memoryMax = bytes(value);
    else if (argument == "--tasks-max")
        options.tasksMax = positive(value);
    else
        options.cpuMax = positive(value);
    // Past both the option and its value.
    i += 2;
    return true;
}

void checkCgroupOptions(const CgroupOptions& options) {
    // Limits or a usage report need a group, so asking for them together with "off" is a
    // contradiction.
    if (options.mode == CgroupMode::off && (options.limited() || options.usage))
        throw std::runtime_error("cgroup off excludes limits and usage");
}

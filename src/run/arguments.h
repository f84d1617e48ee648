// The runner's command line: its own options up to the first word that is not one, then the
// command and its arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct Arguments {
    std::string startupMs = "5000";
    std::string graceMs = "2000";
    std::string confirmMs = "5000";
    std::size_t bufferBytes = std::size_t{65536} * 1024;
    std::optional<std::string> owner;
    bool events = false;
    bool quiet = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> command;
};

// A command line this program cannot act on; the text is for the person who typed it.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Arguments arguments(int argc, char** argv);

// What --help prints.
const char* usageText();

// The runner's command line: its own options up to the first word that is not one, then the
// command and its arguments.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

// How the command meets the world: on a terminal of its own, or on pipes.
enum class TerminalChoice { automatic, forced, forbidden };

struct Arguments {
    std::string startupMs = "5000";
    std::string graceMs = "2000";
    std::string confirmMs = "5000";
    std::optional<std::size_t> bufferBytes;  // default depends on --lossy
    std::optional<std::string> owner;
    std::optional<std::string> stopSignal;   // default depends on the mode
    std::optional<long long> timeoutMs;
    std::string timeoutText;                 // as given, for the report
    TerminalChoice terminal = TerminalChoice::automatic;
    bool lossy = false;
    bool events = false;
    bool verbose = false;
    bool help = false;
    bool version = false;
    std::vector<std::string> command;
};

// A command line this program cannot act on; the text is for the person who typed it.
struct UsageError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

Arguments arguments(int argc, char** argv);

// A duration as timeout(1) takes it: a non-negative decimal number, optionally with a
// fraction, followed by nothing or s (seconds), m, h or d. Milliseconds, rounded up, at
// least 1; throws UsageError for anything else or for zero.
long long durationMs(const std::string& text);

// The stop signal's canonical name (SIGTERM for "SIGTERM", "TERM" or "term"); throws
// UsageError for a signal the supervisor cannot send as a stop signal.
std::string stopSignalName(const std::string& text);

// What --help prints.
const char* usageText();

/*
 * Parses the command line into Options. The scan starts after the program name and tries each
 * argument in turn as a flag, as a control-group option, and as an option with a value, and it
 * stops at "--". The argument after "--" is the command. Once the scan is done, the checks run:
 * the three budgets and an absolute command are required, then the terminal size when a pty is
 * asked for, then which modes the extra descriptors and the standard-input descriptor are allowed
 * in, then the control-group options.
 */
#include "protocol/options.h"

#include <fcntl.h>

#include <csignal>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol/parse.h"

namespace {

// Options that take no value.
bool flag(Options& result, std::string_view argument) {
    // Flags are checked in order: "--pty" followed by "--command-guardian" throws, and the last
    // guardian flag decides pty, so "--pty-guardian --command-guardian" ends with pty false.
    if (argument == "--pty-guardian" || argument == "--command-guardian") {
        if (result.pty && !result.guardian) throw std::runtime_error("pty requires owner mode");
        result.guardian = true;
        result.pty = argument == "--pty-guardian";
    } else if (argument == "--pty") {
        // "--pty" alone means a terminal in owner mode, so it cannot follow a guardian flag.
        if (result.guardian) throw std::runtime_error("pty requires owner mode");
        result.pty = true;
    } else if (argument == "--lossless") {
        result.lossless = true;
    } else {
        return false;
    }
    return true;
}

void numbered(Options& result, std::string_view argument, int value) {
    if (argument == "--startup-ms") {
        result.startupMs = value;
    } else if (argument == "--grace-ms") {
        result.graceMs = value;
    } else if (argument == "--confirm-ms") {
        result.confirmMs = value;
    } else if (argument == "--cols") {
        result.cols = value;
    } else if (argument == "--rows") {
        result.rows = value;
    } else if (argument == "--input-fd" || argument == "--output-fd") {
        // Descriptors 0 to 2 are the standard streams and cannot be taken. A descriptor can be
        // named only once across both options, so "--input-fd 5 --output-fd 5" throws.
        if (value < 3 || result.extraFds.count(value) != 0)
            throw std::runtime_error("additional fd must be unique and >=3");
        // The direction is the map's value: true for input, false for output.
        result.extraFds.emplace(value, argument == "--input-fd");
    } else if (argument == "--stdin-fd") {
        if (value < 3) throw std::runtime_error("stdin fd must be 3 or more");
        result.stdinFd = value;
    } else {
        throw std::runtime_error("unknown option");
    }
}

void checkAdaptations(const Options& result) {
    if (result.stdinFd >= 0 && result.guardian) throw std::runtime_error("stdin fd requires owner mode");
    if (result.stdinFd >= 0 && result.pty) throw std::runtime_error("pty and stdin fd exclude each other");
    // F_GETFD fails on a descriptor this process does not have open.
    if (result.stdinFd >= 0 && ::fcntl(result.stdinFd, F_GETFD) < 0) throw std::runtime_error("stdin fd is not open");
}

}  // namespace

// Matched exactly, so "TERM" or "sigterm" throw.
int stopSignalNamed(const char* name) {
    const std::string_view text = name;
    if (text == "SIGTERM") return SIGTERM;
    if (text == "SIGINT") return SIGINT;
    if (text == "SIGHUP") return SIGHUP;
    if (text == "SIGQUIT") return SIGQUIT;
    if (text == "SIGUSR1") return SIGUSR1;
    if (text == "SIGUSR2") return SIGUSR2;
    throw std::runtime_error("stop signal must be SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 or SIGUSR2");
}

Options options(int argc, char** argv) {
    Options result;
    // Index 0 is the program name.
    int i = 1;
    while (i < argc) {
        const std::string_view argument = argv[i];
        if (argument == "--") {
            // When "--" is the last argument, commandIndex equals argc and the check after the
            // loop rejects it.
            result.commandIndex = i + 1;
            break;
        }
        if (flag(result, argument)) {
            i += 1;
            continue;
        }
        if (cgroupOption(result.cgroup, argc, argv, i)) continue;
        // An unknown final argument reports a missing value rather than an unknown option, because
        // the value is checked before the name.
        if (i + 1 >= argc) throw std::runtime_error("argument value required");
        if (argument == "--stop-signal")
            result.stopSignal = stopSignalNamed(argv[i + 1]);
        else
            numbered(result, argument, positive(argv[i + 1]));
        i += 2;
    }

    // The budgets start at 0, so each one has to be given explicitly. The command must start with
    // '/', so "-- ls" is refused.
    if (result.startupMs == 0 || result.graceMs == 0 || result.confirmMs == 0 || result.commandIndex == 0 ||
        result.commandIndex >= argc || argv[result.commandIndex][0] != '/')
        throw std::runtime_error("explicit budgets and absolute command required");
    // The size must fit an unsigned short because openRootTerminal casts it: 65535 passes and
    // 65536 throws.
    if (result.pty && (result.cols == 0 || result.rows == 0 || result.cols >= 65536 || result.rows >= 65536))
        throw std::runtime_error("PTY size required");
    // Extra descriptors need a guardian without a pty, which means "--command-guardian" only.
    if (!result.extraFds.empty() && (!result.guardian || result.pty))
        throw std::runtime_error("additional fd requires command guardian");
    checkAdaptations(result);
    checkCgroupOptions(result.cgroup);
    return result;
}

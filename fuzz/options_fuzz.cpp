// The command line. The input is cut into arguments at NUL bytes (after a program name).
// An accepted record must satisfy the record's invariants and agree with a straightforward
// model of the option table; a rejection must carry one of the fixed messages, the same one
// the model names.
#include <fcntl.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "protocol/options.h"
#include "support.h"

namespace {

// The only texts a rejection may carry; classify below checks each thrown message against this
// list, so a new refusal in the parser also needs its text added here.
constexpr std::initializer_list<const char*> optionMessages = {
    "argument value required",
    "positive integer required",
    "additional fd must be unique and >=3",
    "unknown option",
    "explicit budgets and absolute command required",
    "PTY size required",
    "additional fd requires command guardian",
    "stop signal must be SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 or SIGUSR2",
    "stdin fd must be 3 or more",
    "stdin fd requires owner mode",
    "stdin fd is not open",
    "pty requires owner mode",
    "pty and stdin fd exclude each other",
    "cgroup must be auto, require or off",
    "cgroup off excludes limits and usage",
};

// Matches the name exactly, so "sigterm" or "SIGTERM " is refused and model() reports the fixed
// stop-signal message.
bool stopSignalName(const std::string& name) {
    for (const char* known : {"SIGTERM", "SIGINT", "SIGHUP", "SIGQUIT", "SIGUSR1", "SIGUSR2"})
        if (name == known) return true;
    return false;
}

// Digits only, from 1 to 2^63 - 1, at most 19 of them.
bool byteCount(const std::string& text, uint64_t& out) {
    // At most 19 digits means even 9999999999999999999 (about 1e19) stays below 2^64, so the
    // accumulation below can never wrap before the range test.
    if (text.empty() || text.size() > 19) return false;
    uint64_t number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        number = number * 10 + static_cast<uint64_t>(c - '0');
    }
    // This rejects "0" and "000", and any 19-digit value above 2^63 - 1.
    if (number < 1 || number > 9223372036854775807ULL) return false;
    out = number;
    return true;
}

// An optional '-', then digits, as a value from 1 to 2147483647.
std::optional<int> value(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    // A leading '-' is consumed only so the text can still be refused at the end; "-" alone
    // empties the rest and returns nullopt at once.
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (i == text.size()) return std::nullopt;
    long long number = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        number = number * 10 + (text[i] - '0');
        // Stopping as soon as the value passes INT_MAX keeps the long long from overflowing on
        // long inputs: "2147483648" fails on its last digit. Leading zeros pass, so "007" gives 7.
        if (number > INT_MAX) return std::nullopt;
    }
    if (negative || number < 1) return std::nullopt;
    return static_cast<int>(number);
}

// The model's verdict: an empty error means accepted, and the record then holds every parsed
// field; on a rejection the record is only partly filled.
struct Model {
    Options record;
    std::string error;
};

// An independent re-reading of the option table, walked left to right like a parser. The first
// failing check decides the message, so the order of both the loop and the final checks fixes
// which refusal is expected.
Model model(const std::vector<std::string>& args) {
    Model m;
    Options& o = m.record;
    const std::size_t argc = args.size();
    std::size_t i = 1;
    while (i < argc) {
        const std::string& a = args[i];
        if (a == "--") {
            o.commandIndex = static_cast<int>(i + 1);
            break;
        }
        // A repeated guardian flag is allowed and the last one sets pty, but --pty before any
        // guardian flag is refused.
        if (a == "--pty-guardian" || a == "--command-guardian") {
            if (o.pty && !o.guardian) return {o, "pty requires owner mode"};
            o.guardian = true;
            o.pty = a == "--pty-guardian";
            ++i;
            continue;
        }
        if (a == "--pty") {
            if (o.guardian) return {o, "pty requires owner mode"};
            o.pty = true;
            ++i;
            continue;
        }
        // The conditional picks which field is set through a reference, so both flags share one
        // step.
        if (a == "--lossless" || a == "--usage") {
            (a == "--lossless" ? o.lossless : o.cgroup.usage) = true;
            ++i;
            continue;
        }
        // Every option from here on takes a value, so any other name as the last argument gets
        // this message, not "unknown option": {"prog", "--bogus"} is refused as "argument value
        // required".
        if (i + 1 >= argc) return {o, "argument value required"};
        const std::string& text = args[i + 1];
        if (a == "--cgroup") {
            if (text == "auto") o.cgroup.mode = CgroupMode::automatic;
            else if (text == "require") o.cgroup.mode = CgroupMode::require;
            else if (text == "off") o.cgroup.mode = CgroupMode::off;
            else return {o, "cgroup must be auto, require or off"};
            i += 2;
            continue;
        }
        if (a == "--memory-max") {
            if (!byteCount(text, o.cgroup.memoryMax)) return {o, "positive integer required"};
            i += 2;
            continue;
        }
        if (a == "--stop-signal") {
            if (!stopSignalName(text)) return {o, "stop signal must be SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1 or SIGUSR2"};
            o.stopSignal = stopSignalNamed(text.c_str());
            i += 2;
            continue;
        }
        // The value is parsed before the name is looked up, so "--bogus x" is refused as "positive
        // integer required" and "--bogus 5" as "unknown option".
        std::optional<int> v = value(args[i + 1]);
        if (!v) return {o, "positive integer required"};
        if (a == "--startup-ms") o.startupMs = *v;
        else if (a == "--grace-ms") o.graceMs = *v;
        else if (a == "--confirm-ms") o.confirmMs = *v;
        else if (a == "--cols") o.cols = *v;
        else if (a == "--rows") o.rows = *v;
        else if (a == "--input-fd" || a == "--output-fd") {
            // One map holds both kinds, so the same descriptor given once as input and once as
            // output counts as a duplicate.
            if (*v < 3 || o.extraFds.count(*v)) return {o, "additional fd must be unique and >=3"};
            // The map's value is true for an input descriptor and false for an output one.
            o.extraFds[*v] = a == "--input-fd";
        } else if (a == "--stdin-fd") {
            if (*v < 3) return {o, "stdin fd must be 3 or more"};
            // A repeated --stdin-fd is not refused; the last value wins.
            o.stdinFd = *v;
        } else if (a == "--tasks-max") {
            o.cgroup.tasksMax = *v;
        } else if (a == "--cpu-max") {
            o.cgroup.cpuMax = *v;
        } else {
            return {o, "unknown option"};
        }
        i += 2;
    }
    const std::size_t c = static_cast<std::size_t>(o.commandIndex);
    // Besides missing budgets, this catches "--" as the last argument: for {"prog", "--"} the
    // command index is 2, equal to argc.
    if (o.startupMs == 0 || o.graceMs == 0 || o.confirmMs == 0 || c == 0 || c >= argc || args[c].empty() ||
        args[c][0] != '/')
        return {o, "explicit budgets and absolute command required"};
    if (o.pty && (o.cols == 0 || o.rows == 0 || o.cols >= 65536 || o.rows >= 65536)) return {o, "PTY size required"};
    if (!o.extraFds.empty() && (!o.guardian || o.pty)) return {o, "additional fd requires command guardian"};
    if (o.stdinFd >= 0 && o.guardian) return {o, "stdin fd requires owner mode"};
    if (o.stdinFd >= 0 && o.pty) return {o, "pty and stdin fd exclude each other"};
    // Only reached for a descriptor of 3 or more; the probe asks the fuzzing process itself, so
    // whether the real parser and the model accept depends on what this process happens to have
    // open.
    if (o.stdinFd >= 0 && ::fcntl(o.stdinFd, F_GETFD) < 0) return {o, "stdin fd is not open"};
    if (o.cgroup.mode == CgroupMode::off && (o.cgroup.limited() || o.cgroup.usage))
        return {o, "cgroup off excludes limits and usage"};
    return m;
}

// Properties any accepted record must have, checked without the model, so a model that drifts from
// the parser cannot hide them.
void checkInvariants(const Options& o, int argc, char** argv) {
    fuzz::require(o.startupMs >= 1 && o.graceMs >= 1 && o.confirmMs >= 1, "accepted a budget below 1");
    fuzz::require(o.commandIndex >= 1 && o.commandIndex < argc, "accepted a command index outside argv");
    fuzz::require(argv[o.commandIndex][0] == '/', "accepted a command that does not begin with /");
    fuzz::require(o.stdinFd < 0 || (o.stdinFd >= 3 && !o.guardian && !o.pty), "accepted a stdin fd it must refuse");
    if (o.pty)
        fuzz::require(o.cols >= 1 && o.cols <= 65535 && o.rows >= 1 && o.rows <= 65535,
                      "accepted a PTY size outside 1..65535");
    fuzz::require(o.cols >= 0 && o.rows >= 0, "accepted a negative terminal size");
    if (!o.extraFds.empty()) fuzz::require(o.guardian && !o.pty, "accepted extra descriptors outside command guardian");
    for (const auto& [fd, input] : o.extraFds) fuzz::require(fd >= 3, "accepted an extra descriptor below 3");
}

}  // namespace

// The input is split at each NUL and the last piece is always kept: "a\0b" gives {"solkari-owner",
// "a", "b"}, "a\0" adds a trailing empty argument, and empty input leaves the program name alone.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> args{"solkari-owner"};
    if (size > 0) {
        std::string current;
        for (size_t i = 0; i < size; ++i) {
            if (data[i] == 0) {
                args.push_back(current);
                current.clear();
            } else {
                current += static_cast<char>(data[i]);
            }
        }
        args.push_back(current);
    }
    std::vector<char*> argv;
    // These pointers point into the strings in args, so args must not grow or change after this
    // point.
    for (std::string& a : args) argv.push_back(a.data());
    // The null entry matches a real argv, which ends at argv[argc].
    argv.push_back(nullptr);
    const int argc = static_cast<int>(args.size());

    // The model runs first on the same strings, so both see the same descriptor table when probing
    // --stdin-fd.
    const Model expected = model(args);
    try {
        Options o = options(argc, argv.data());
        checkInvariants(o, argc, argv.data());
        // Reaching here means options() accepted, so the model must have accepted too.
        fuzz::require(expected.error.empty(), "accepted a command line the option table rejects with \"" +
                                                  expected.error + "\"");
        const Options& e = expected.record;
        // Every field is compared, so a field added to Options needs a term here as well.
        fuzz::require(o.startupMs == e.startupMs && o.graceMs == e.graceMs && o.confirmMs == e.confirmMs &&
                          o.cols == e.cols && o.rows == e.rows && o.commandIndex == e.commandIndex &&
                          o.guardian == e.guardian && o.pty == e.pty && o.extraFds == e.extraFds &&
                          o.lossless == e.lossless && o.stopSignal == e.stopSignal && o.stdinFd == e.stdinFd &&
                          o.cgroup.mode == e.cgroup.mode && o.cgroup.memoryMax == e.cgroup.memoryMax &&
                          o.cgroup.tasksMax == e.cgroup.tasksMax && o.cgroup.cpuMax == e.cgroup.cpuMax &&
                          o.cgroup.usage == e.cgroup.usage,
                      "accepted record differs from the option table's");
    } catch (...) {
        std::exception_ptr error = std::current_exception();
        // Only the fixed messages above count as an acceptable refusal from the options component.
        fuzz::classify(error, "options", [](std::string_view m) { return fuzz::oneOf(m, optionMessages); });
        try {
            // Rethrowing is how the message text is reached for the comparison with the model.
            std::rethrow_exception(error);
        } catch (const std::exception& err) {
            // This also fails when the model accepted, since an empty expected error matches no
            // fixed message.
            fuzz::require(expected.error == err.what(), std::string("rejected with \"") + err.what() +
                                                            "\" where the option table says \"" + expected.error +
                                                            "\"");
        }
    }
    return 0;
}

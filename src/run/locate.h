// Finding the two programs of a run: the command, looked up as a shell does, and the
// supervisor.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

// The command cannot be run; status is the shell's: 127 not found, 126 not executable.
struct Unrunnable : std::runtime_error {
    Unrunnable(const std::string& message, int status) : std::runtime_error(message), status(status) {}
    int status;
};

// The absolute path of an executable file named as a shell would take it: a name with a
// slash as it is, any other through PATH.
std::string commandPath(const std::string& name);

// The supervisor's executable, and whether the user named it.
struct SupervisorProgram {
    std::string path;
    bool named = false;
};

// The named supervisor (from --owner, else SOLKARI_OWNER), else the one beside this program,
// else the installed one. A supervisor named explicitly must be usable: falling back would run
// another one. Throws std::runtime_error with the text to show.
SupervisorProgram supervisorPath(const std::optional<std::string>& named);

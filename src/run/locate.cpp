/*
 * Resolves the command to run and the supervisor program to execute. A command name with a slash
 * is checked as given; otherwise PATH is walked, and the first executable regular file wins and is
 * made absolute. Failures are Unrunnable with 126 (exists but cannot run) or 127 (absent). The
 * supervisor comes from --owner, then SOLKARI_OWNER, then beside this program, then the installed
 * path, and the result records whether it was named explicitly.
 */
#include "run/locate.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include <owner_version.h>  // generated into the build tree

namespace {

bool executableFile(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string absolute(const std::string& path) {
    if (path.empty() || path[0] == '/') return path;
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return path;
    return std::string(cwd) + "/" + path;
}

std::string checkedPath(const std::string& name) {
    std::string path = absolute(name);
    if (executableFile(path)) return path;
    struct stat st{};
    // It exists but is not an executable regular file, a directory for one: 126.
    if (::stat(path.c_str(), &st) == 0) throw Unrunnable(name + ": not an executable file", 126);
    throw Unrunnable(name + ": no such file", 127);
}

}  // namespace

std::string commandPath(const std::string& name) {
    if (name.empty()) throw Unrunnable("empty command name", 127);
    if (name.find('/') != std::string::npos) return checkedPath(name);
    const char* pathVariable = std::getenv("PATH");
    // An unset PATH uses this list; a set but empty one is a single empty entry, the current
    // directory.
    std::string dirs = pathVariable != nullptr ? pathVariable : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    for (;;) {
        std::size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty entry, as in "::" or a leading colon, means the current directory.
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (executableFile(candidate)) return checkedPath(candidate);
        if (end == std::string::npos) break;
        start = end + 1;
    }
    throw Unrunnable(name + ": command not found", 127);
}

SupervisorProgram supervisorPath(const std::optional<std::string>& option) {
    const char* variable = std::getenv("SOLKARI_OWNER");
    std::optional<std::string> named = option;
    const char* source = "--owner";
    if (!named && variable != nullptr && *variable != '\0') {
        named = variable;
        source = "SOLKARI_OWNER";
    }
    if (named) {
        // A named supervisor is not looked up on PATH, only made absolute.
        if (executableFile(*named)) return {absolute(*named), true};
        throw std::runtime_error(std::string(source) + " " + *named + ": not an executable file");
    }
    std::vector<std::string> candidates;
    char self[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        std::string path(self, static_cast<std::size_t>(n));
        // Keeps the directory with its trailing slash; readlink does not terminate the buffer, so
        // n gives the length.
        candidates.push_back(path.substr(0, path.rfind('/') + 1) + "solkari-owner");
    }
    candidates.emplace_back(ownerInstalledPath);
    std::string tried;
    for (const auto& candidate : candidates) {
        if (executableFile(candidate)) return {candidate, false};
        tried += " " + candidate;
    }
    throw std::runtime_error("no supervisor found (tried" + tried + "; see --owner)");
}

/*
 * Decides whether standard output and error are one open file, and execs a command with the two
 * joined, returning the exit status when that fails.
 */
#include "run/joined.h"

#include <limits.h>
#include <linux/kcmp.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

bool sameOutput() {
    pid_t self = ::getpid();
    // kcmp with KCMP_FILE compares descriptors 1 and 2 of this process, giving 0 when both are one
    // open file.
    long compared = ::syscall(SYS_kcmp, self, self, KCMP_FILE, 1, 2);
    if (compared >= 0) return compared == 0;
    // Without kcmp (a container may forbid it), the same file is near enough.
    struct stat out{};
    struct stat err{};
    return ::fstat(1, &out) == 0 && ::fstat(2, &err) == 0 && out.st_dev == err.st_dev && out.st_ino == err.st_ino;
}

std::string ownPath() {
    char path[PATH_MAX];
    ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, static_cast<std::size_t>(n)) : std::string();
}

int execJoined(char** argv) {
    // execv does not search PATH, so argv[2] must already be a path.
    if (argv[1] == nullptr || argv[2] == nullptr || ::dup2(1, 2) < 0) return 125;
    ::execv(argv[2], argv + 2);
    int error = errno;
    std::fprintf(stderr, "solkari-run: %s: %s\n", argv[2], std::strerror(error));
    // 127 for a missing file, else 126, matching the statuses the usage text promises.
    return error == ENOENT ? 127 : 126;
}

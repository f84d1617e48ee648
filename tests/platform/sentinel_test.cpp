// The sentinel: dismissed, it leaves everything as it is; alarmed by the program's end without
// a word, it removes the paths it guards and kills the guarded group and session. While it
// lives it holds its paths open, so that the program's own removal of them never waits for
// the file system to free their storage.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/platform.h"
#include "support/fixtures.h"

namespace {

// What the descriptors of pid name, as the kernel shows them.
std::vector<std::string> openedBy(int pid) {
    std::vector<std::string> targets;
    std::string directory = "/proc/" + std::to_string(pid) + "/fd";
    DIR* listing = ::opendir(directory.c_str());
    if (!listing) return targets;
    while (dirent* entry = ::readdir(listing)) {
        char target[4096];
        ssize_t length = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target - 1);
        if (length > 0) targets.emplace_back(target, static_cast<std::size_t>(length));
    }
    ::closedir(listing);
    return targets;
}

bool holds(int pid, const std::string& path) {
    std::vector<std::string> targets = openedBy(pid);
    return std::find(targets.begin(), targets.end(), path) != targets.end();
}

bool exists(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

int waitFor(int pid) {
    int status = -1;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// A forked process that the test kills and reaps on every path.
struct Forked {
    ~Forked() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        waitFor(pid);
    }
    int end() {
        int status = waitFor(pid);
        pid = -1;
        return status;
    }
    pid_t pid = -1;
};

// A directory holding one file, as the registry lays out its socket.
struct GuardedPaths {
    explicit GuardedPaths(const std::string& base) : directory(base + "/guarded"), file(directory + "/control") {
        ::mkdir(directory.c_str(), 0700);
        fixtures::Fd made(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    }
    std::string directory;
    std::string file;
};

// The sentinel is this process's child; whatever the test did, it ends and is reaped.
struct StartedSentinel {
    explicit StartedSentinel(const GuardedPaths& paths) {
        started = platform::startSentinel(sentinel, {paths.file, paths.directory}, 5000, platform::CgroupLayout{}) == 0;
    }
    ~StartedSentinel() {
        if (sentinel.identity.pid <= 0 || reaped) return;
        ::kill(sentinel.identity.pid, SIGKILL);
        waitFor(sentinel.identity.pid);
    }
    int end() {
        reaped = true;
        return waitFor(sentinel.identity.pid);
    }
    platform::Sentinel sentinel;
    bool started = false;
    bool reaped = false;
};

}  // namespace

TEST(Sentinel, DismissedItLeavesThePathsWhoseRemovalItNeverHeldUp) {
    fixtures::TempDir tmp;
    GuardedPaths paths(tmp.path());
    StartedSentinel s(paths);
    ASSERT_TRUE(s.started);
    int pid = s.sentinel.identity.pid;
    EXPECT_TRUE(fixtures::eventually([&] { return holds(pid, paths.directory) && holds(pid, paths.file); }));

    // Removed by name while the sentinel holds them: the names go at once.
    ASSERT_EQ(::unlink(paths.file.c_str()), 0);
    ASSERT_EQ(::rmdir(paths.directory.c_str()), 0);
    EXPECT_FALSE(exists(paths.directory));

    platform::dismissSentinel(s.sentinel);
    int status = s.end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Sentinel, AlarmedItRemovesThePathsAndKillsTheGuardedSession) {
    fixtures::TempDir tmp;
    GuardedPaths paths(tmp.path());
    fixtures::Pipe ready;
    Forked forked;
    pid_t member = forked.pid = ::fork();
    ASSERT_GE(member, 0);
    if (member == 0) {
        ::setsid();
        ::close(ready.write.get());
        ::pause();
        ::_exit(0);
    }
    // The member leads its own session and group once its copy of the pipe is gone.
    char byte = 0;
    ready.write.reset();
    EXPECT_EQ(::read(ready.read.get(), &byte, 1), 0);
    ASSERT_TRUE(fixtures::eventually([&] { return ::getsid(member) == member; }));

    StartedSentinel s(paths);
    ASSERT_TRUE(s.started);
    ASSERT_EQ(platform::guardWithSentinel(s.sentinel, member, member), 0);
    // The program ends without dismissing it.
    ::close(s.sentinel.link);
    s.sentinel.link = -1;

    int memberStatus = forked.end();
    EXPECT_TRUE(WIFSIGNALED(memberStatus) && WTERMSIG(memberStatus) == SIGKILL) << memberStatus;
    int status = s.end();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(exists(paths.file));
    EXPECT_FALSE(exists(paths.directory));
}

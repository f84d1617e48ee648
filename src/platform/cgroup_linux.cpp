// Control groups (version 2) on Linux: where the hierarchy is, which group this process is
// in, making, filling, killing, watching and removing a group.
//
// A group is named by its directory below the hierarchy's mount point. Every file is opened
// anew for each read or write: the files are tiny and a run touches them a handful of times.
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/platform.h"

namespace platform {
namespace {

bool readWhole(const std::string& path, std::string& text) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    text.clear();
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    int error = errno;
    ::close(fd);
    errno = error;
    return n == 0;
}

bool writeWhole(const std::string& path, const std::string& text) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = ::write(fd, text.data(), text.size());
    int error = errno;
    ::close(fd);
    errno = error;
    return n == static_cast<ssize_t>(text.size());
}

// The value of key in a file of "key value" lines; false when the key is absent.
bool keyedValue(const std::string& text, const char* key, uint64_t& value) {
    std::istringstream lines(text);
    std::string name;
    unsigned long long number = 0;
    while (lines >> name >> number)
        if (name == key) {
            value = number;
            return true;
        }
    return false;
}

// Mount points in mountinfo escape spaces and a few other bytes as octal.
std::string unescapeMount(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 3 < text.size()) {
            unsigned value = 0;
            if (std::sscanf(text.c_str() + i + 1, "%3o", &value) == 1) {
                out += static_cast<char>(value);
                i += 3;
                continue;
            }
        }
        out += text[i];
    }
    return out;
}

// Lists the pids of one group; false when its cgroup.procs cannot be read.
bool groupPids(const std::string& dir, std::vector<int>& pids) {
    std::string text;
    if (!readWhole(dir + "/cgroup.procs", text)) return false;
    std::istringstream lines(text);
    int pid = 0;
    while (lines >> pid) pids.push_back(pid);
    return true;
}

// Kernels before cgroup.kill: frozen, a group's processes cannot fork while they are listed
// and killed; thawed, they die.
int killFrozen(const std::string& dir) {
    if (!writeWhole(dir + "/cgroup.freeze", "1")) return -1;
    std::vector<int> pids;
    bool listed = groupPids(dir, pids);
    for (int pid : pids) ::kill(pid, SIGKILL);
    DIR* children = ::opendir(dir.c_str());
    if (children != nullptr) {
        while (dirent* entry = ::readdir(children))
            if (entry->d_type == DT_DIR && entry->d_name[0] != '.') killFrozen(dir + "/" + entry->d_name);
        ::closedir(children);
    }
    writeWhole(dir + "/cgroup.freeze", "0");
    return listed ? 0 : -1;
}

// Where systems mount the hierarchy: alone, or beside the version 1 controllers. Looking
// there first spares reading the whole mount table, which costs more than the rest of the
// group's set-up together.
bool usualHierarchy(std::string& mount) {
    for (const char* point : {"/sys/fs/cgroup", "/sys/fs/cgroup/unified"}) {
        struct statfs status {};
        if (::statfs(point, &status) == 0 && status.f_type == CGROUP2_SUPER_MAGIC) {
            mount = point;
            return true;
        }
    }
    return false;
}

}  // namespace

int cgroupHierarchy(std::string& mount) {
    if (usualHierarchy(mount)) return 0;
    std::string text;
    if (!readWhole("/proc/self/mountinfo", text)) return -1;
    // ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER
    std::size_t type = text.find(" - cgroup2 ");
    if (type == std::string::npos) {
        errno = ENOENT;
        return -1;
    }
    std::size_t newline = text.rfind('\n', type);
    std::size_t start = newline == std::string::npos ? 0 : newline + 1;
    std::istringstream before(text.substr(start, type - start));
    std::string id, parent, device, root, point;
    before >> id >> parent >> device >> root >> point;
    // A mount of a subtree (a container's namespace view) is fine: paths are read relative to
    // the namespace's root, which is what /proc/self/cgroup shows too.
    mount = unescapeMount(point);
    return 0;
}

int cgroupOfProcess(std::string& path) {
    std::ifstream in("/proc/self/cgroup");
    if (!in) return -1;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("0::", 0) != 0) continue;
        path = line.substr(3);
        // A group removed under a process is shown with this suffix; nothing can be made in it.
        if (path.size() >= 10 && path.compare(path.size() - 10, 10, " (deleted)") == 0) break;
        return 0;
    }
    errno = ENOENT;
    return -1;
}

int cgroupWritable(const std::string& dir) {
    if (::access(dir.c_str(), W_OK) < 0) return -1;
    return ::access((dir + "/cgroup.procs").c_str(), W_OK);
}

namespace {

// systemd writes each transient unit (systemd-run's) to its runtime directory, with the
// delegation it was made with as a line "Delegate=yes" (or a list of controllers).
bool transientDelegated(const std::string& unit) {
    std::string paths[] = {"/run/user/" + std::to_string(::getuid()) + "/systemd/transient/" + unit,
                           "/run/systemd/transient/" + unit};
    for (const std::string& path : paths) {
        std::ifstream in(path);
        bool delegated = false;
        for (std::string line; std::getline(in, line);) {
            if (line.rfind("Delegate=", 0) != 0) continue;
            std::string value = line.substr(9);
            delegated = !(value.empty() || value == "no" || value == "false" || value == "0" || value == "off");
        }
        if (delegated) return true;
    }
    return false;
}

}  // namespace

int cgroupDelegated(const std::string& dir) {
    for (const char* name : {"trusted.delegate", "user.delegate"}) {
        char value[8];
        if (::getxattr(dir.c_str(), name, value, sizeof value) >= 0) return 1;
    }
    // Managers before systemd 253 mark no delegated unit of a user's manager.
    return transientDelegated(dir.substr(dir.rfind('/') + 1)) ? 1 : 0;
}

int cgroupRead(const std::string& dir, const char* file, std::string& text) {
    return readWhole(dir + "/" + file, text) ? 0 : -1;
}

int cgroupWrite(const std::string& dir, const char* file, const std::string& text) {
    return writeWhole(dir + "/" + file, text) ? 0 : -1;
}

int cgroupValue(const std::string& dir, const char* file, const char* key, uint64_t& value) {
    std::string text;
    if (!readWhole(dir + "/" + file, text)) return -1;
    if (key == nullptr) {
        char* end = nullptr;
        errno = 0;
        unsigned long long number = std::strtoull(text.c_str(), &end, 10);
        if (end == text.c_str() || errno != 0) {
            errno = EINVAL;
            return -1;
        }
        value = number;
        return 0;
    }
    if (keyedValue(text, key, value)) return 0;
    errno = ENOENT;
    return -1;
}

int cgroupMake(const std::string& dir) { return ::mkdir(dir.c_str(), 0755); }

int cgroupOpen(const std::string& dir) { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }

int cgroupKill(const std::string& dir) {
    if (writeWhole(dir + "/cgroup.kill", "1")) return 0;
    if (errno != ENOENT) return -1;
    return killFrozen(dir);
}

int cgroupPopulatedFrom(int eventsFd) {
    char buffer[512];
    ssize_t n = ::pread(eventsFd, buffer, sizeof buffer - 1, 0);
    if (n < 0) return -1;
    uint64_t populated = 0;
    if (!keyedValue(std::string(buffer, static_cast<std::size_t>(n)), "populated", populated)) {
        errno = EINVAL;
        return -1;
    }
    return populated != 0 ? 1 : 0;
}

int cgroupPopulated(const std::string& dir) {
    uint64_t populated = 0;
    if (cgroupValue(dir, "cgroup.events", "populated", populated) < 0) return -1;
    return populated != 0 ? 1 : 0;
}

// The kernel announces a change of a group's file to poll as a priority event, until the
// file is read again. An epoll descriptor of its own carries these, so that the caller sees
// a plain readable descriptor; unlike an inotify watch, ending it costs no wait for the
// kernel's mark reaper.
int cgroupWatch(const std::string& dir, const std::vector<std::string>& files, CgroupWatch& watch) {
    watch.fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (watch.fd < 0) return -1;
    for (const std::string& file : files) {
        int fd = ::open((dir + "/" + file).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) watch.files.push_back(fd);
        char buffer[512];
        epoll_event interest{};
        interest.events = EPOLLPRI;
        interest.data.fd = fd;
        // Read once, so that only changes from now on are announced.
        if (fd < 0 || ::pread(fd, buffer, sizeof buffer, 0) < 0 || ::epoll_ctl(watch.fd, EPOLL_CTL_ADD, fd, &interest) < 0) {
            int error = errno;
            cgroupUnwatch(watch);
            errno = error;
            return -1;
        }
    }
    return 0;
}

void cgroupWatchDrain(const CgroupWatch& watch) {
    epoll_event ready[4];
    int n = ::epoll_wait(watch.fd, ready, 4, 0);
    char buffer[512];
    for (int i = 0; i < n; ++i) {
        ssize_t ignored = ::pread(ready[i].data.fd, buffer, sizeof buffer, 0);
        (void)ignored;
    }
}

void cgroupUnwatch(CgroupWatch& watch) {
    for (int fd : watch.files) ::close(fd);
    if (watch.fd >= 0) ::close(watch.fd);
    watch.files.clear();
    watch.fd = -1;
}

int cgroupRemove(const std::string& dir) {
    DIR* children = ::opendir(dir.c_str());
    if (children == nullptr) return errno == ENOENT ? 0 : -1;
    std::vector<std::string> below;
    while (dirent* entry = ::readdir(children))
        if (entry->d_type == DT_DIR && std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            below.push_back(dir + "/" + entry->d_name);
    ::closedir(children);
    for (const std::string& child : below) cgroupRemove(child);
    if (::rmdir(dir.c_str()) == 0 || errno == ENOENT) return 0;
    return -1;
}

int forkIntoCgroup(int dirFd) {
    clone_args args;
    std::memset(&args, 0, sizeof args);
    args.flags = CLONE_INTO_CGROUP;
    args.exit_signal = SIGCHLD;
    args.cgroup = static_cast<uint64_t>(dirFd);
    return static_cast<int>(::syscall(SYS_clone3, &args, sizeof args));
}

int cgroupEnter(int dirFd) {
    int fd = ::openat(dirFd, "cgroup.procs", O_WRONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = ::write(fd, "0", 1);
    int error = errno;
    ::close(fd);
    errno = error;
    return n == 1 ? 0 : -1;
}

int cgroupAdmit(const std::string& dir, int pid) { return writeWhole(dir + "/cgroup.procs", std::to_string(pid)) ? 0 : -1; }

int cgroupLeaveLeaf(const CgroupLayout& layout) {
    if (layout.leaf.empty()) return 0;
    std::istringstream names(layout.controllers);
    std::string disable;
    for (std::string name; names >> name;) disable += (disable.empty() ? "-" : " -") + name;
    if (!disable.empty() && !writeWhole(layout.parent + "/cgroup.subtree_control", disable)) return -1;
    if (!writeWhole(layout.parent + "/cgroup.procs", "0")) return -1;
    return ::rmdir(layout.leaf.c_str());
}

}  // namespace platform

// The private contract between the program and the operating system.
//
// Everything above this folder speaks in event-queue filters, process records and
// identities; only the files in this folder know which kernel interfaces provide them.
// Functions here follow the system-call convention (a result of -1 with errno set) unless
// they say otherwise, so that the callers keep their own fixed error messages.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace platform {

// Event-queue filters, flags and notes. The names are the ones the program's design uses
// for its event queue; the values are this layer's own.
inline constexpr int16_t EVFILT_READ = -1;
inline constexpr int16_t EVFILT_WRITE = -2;
inline constexpr int16_t EVFILT_PROC = -5;
inline constexpr int16_t EVFILT_SIGNAL = -6;
inline constexpr int16_t EVFILT_TIMER = -7;
inline constexpr int16_t EVFILT_USER = -10;

inline constexpr uint16_t EV_ADD = 0x0001;
inline constexpr uint16_t EV_DELETE = 0x0002;
inline constexpr uint16_t EV_ONESHOT = 0x0010;
inline constexpr uint16_t EV_CLEAR = 0x0020;

inline constexpr uint32_t NOTE_TRIGGER = 0x01000000;
inline constexpr uint32_t NOTE_EXIT = 0x80000000;
inline constexpr uint32_t NOTE_EXEC = 0x20000000;

// One delivered event: which registration fired.
struct Event {
    int64_t ident = 0;
    int16_t filter = 0;
};

// One change record, as submitted to the queue.
struct Change {
    int64_t ident = 0;
    int16_t filter = 0;
    uint16_t flags = 0;
    uint32_t fflags = 0;
    int64_t data = 0;
};

struct EventQueueState;

// The program's single event queue. It owns every descriptor it needs to offer the filters
// above (the multiplexer itself, the signal, timer and wake descriptors, one descriptor per
// watched process) and closes them all when destroyed. Not copyable, not movable.
class EventQueue {
public:
    // Throws std::runtime_error through fail("kqueue") when the queue cannot be created.
    EventQueue();
    ~EventQueue();
    EventQueue(const EventQueue&) = delete;
    EventQueue& operator=(const EventQueue&) = delete;

    // Applies one change. 0 on success, -1 with errno on failure: ENOENT when EV_DELETE finds
    // no registration, ESRCH when EVFILT_PROC names a process that no longer exists.
    // EV_ADD of an existing (ident, filter) updates it.
    int submit(const Change& change);

    // Blocks until one event is ready and stores it. 0 on success, -1 with errno (EINTR
    // included) on failure. Descriptors that stay ready are served in turn. With block false
    // it returns at once: -1 with errno EAGAIN when nothing is ready.
    int wait(Event& event, bool block = true);

    // The caller's read of fd filled its buffer, so more is very likely waiting: the queue may
    // give fd out again once the events already fetched are given out, without asking the
    // kernel, a few times in a row at most. A read that then finds nothing answers EAGAIN,
    // which every reader expects anyway.
    void stillReadable(int fd);

    // True when wait() would return at once.
    bool pending();

    // The descriptor that becomes readable whenever an event is ready (for tests and for
    // nesting the queue in a poll).
    int descriptor() const;

private:
    EventQueueState* state;
};

// Process records ------------------------------------------------------------------------

inline constexpr uint32_t SZOMB = 5;

// The fields of a process's record that the program reads. All zero means "no such
// process". p_idversion tells incarnations of one pid apart.
struct ProcessRecord {
    uint32_t pbi_status = 0;  // SZOMB for a zombie
    uint32_t pbi_pid = 0;
    uint32_t pbi_pgid = 0;
    uint32_t pbi_sid = 0;
    uint32_t e_tdev = 0;      // controlling terminal device, 0 for none
    uint64_t p_uniqueid = 0;  // nonzero for every live record
    uint64_t p_idversion = 0; // pid version
};

// Reads the record of pid. 0 on success; -1 with errno ESRCH when the process does not
// exist (record left all zero); -1 with another errno when it cannot be read.
int processRecord(int pid, ProcessRecord& record);

// Lists into pids every process whose process group is anchor (terminal false) or whose
// controlling terminal is device (terminal true), zombies included. Returns the number
// listed, or -1 with errno when the process table cannot be read. At most limit pids are
// stored; a result above limit means more exist.
long listScope(int anchor, bool terminal, uint32_t device, std::vector<int>& pids, long limit);

// Lists into pids every process of session, as listScope does for a group.
long listSession(int session, std::vector<int>& pids, long limit);

// One incarnation of a pid.
struct Identity {
    int pid = 0;
    uint64_t version = 0;
};

// Stores in found the record of every descendant of ancestor (its children, theirs, and so
// on; not ancestor itself), zombies included, leaving out each process named in pruned
// together with everything below it. The tree is read from the kernel's per-thread children
// lists, or, when fromTable is set or the kernel keeps no such lists, from every process
// record on the machine. Returns the number found, or -1 with errno; at most limit records
// are stored.
long listDescendants(int ancestor, bool fromTable, const std::vector<Identity>& pruned,
                     std::vector<ProcessRecord>& found, long limit);

// Signals the process pid only if its current incarnation has version. 0 when sent;
// -1 with errno ESRCH when that incarnation is gone (quietly ignorable); -1 with another
// errno on failure.
int signalProcess(int pid, uint64_t version, int signal);

// Start-up probe: 0 when identity-checked signalling works for this process (own record
// readable, identity handle obtainable, probe signal accepted). -1 with errno otherwise;
// *stage tells which step failed: 1 identity handle, 2 record mismatch, 3 probe signal.
int probeIdentitySignalling(int& stage);

// System odds and ends ----------------------------------------------------------------------

// Absolute path of the running executable, unresolved; empty on failure.
std::string executablePath();

// Fills size bytes with cryptographically random bytes; -1 with errno on failure.
int randomBytes(void* buffer, std::size_t size);

// Pid of the process connected at the other end of a Unix stream socket; -1 on failure.
int peerPid(int fd);

// Longest path (without its NUL) that fits a Unix-domain socket address.
std::size_t socketPathLimit();

// The temporary directory when no variable names one: a directory held in memory where this
// process may create one (its user's runtime directory, then the shared-memory one), else
// /tmp; empty when not even /tmp is a directory.
std::string defaultTemporaryDirectory();

// Blocks the three stop signals (SIGHUP, SIGTERM, SIGINT) and SIGCHLD so that the event
// queue receives them. Called once at start-up, after the dispositions are set.
void blockQueuedSignals();

// In a freshly forked child: default dispositions for the given signals and for those the C
// library reserves, and an empty mask.
void restoreChildSignals(const int* signals, int count);

// Makes this process the reaper of orphaned descendants; -1 with errno on failure.
int becomeSubreaper();

// In a freshly forked child: be killed when the process that forked it (parent) ends. -1
// with errno ESRCH when parent has ended already.
int dieWithParent(int parent);

// The limit on open descriptors, as the caller set it.
struct DescriptorLimit {
    uint64_t soft = 0;
    uint64_t hard = 0;
};

// Raises the soft limit on open descriptors to the hard one; original receives the limit as
// it was. -1 with errno on failure.
int raiseDescriptorLimit(DescriptorLimit& original);

// Puts back a limit that raiseDescriptorLimit changed (safe between fork and exec).
int restoreDescriptorLimit(const DescriptorLimit& original);

// Makes fd non-blocking without touching the open file description that the caller shares:
// a pipe, terminal or other device is opened anew through /proc/self/fd into fd, so that the
// new description is this process's alone. Where that cannot be done (a regular file, a
// socket), the shared description's flags are saved in saved and O_NONBLOCK set on it: the
// result is then 1 and the caller must put saved back with restoreFlags before it exits.
// 0 when done privately; -1 with errno on failure.
int nonblockingPrivately(int fd, int& saved);

// Puts back the file status flags that nonblockingPrivately saved; -1 with errno on failure.
int restoreFlags(int fd, int saved);

// A registry's directory holds its socket and the directories of the registries nested in it.
inline constexpr const char* registrySocketName = "control";
inline constexpr const char* nestedRegistryPrefix = "g-";  // followed by six characters

// Removes a registry's directory: its socket, the nested registries' directories, each the
// same way, and then the directory itself, which stays if it holds anything else. -1 with
// errno when it stays.
int removeRegistryDirectory(const std::string& directory);

// The sentinel: a small process of this program's own, in a session of its own and holding
// nothing of the program's, that waits for the program to end. Dismissed, it exits at once
// and does nothing. If the program dies without dismissing it, it removes the given paths
// (files, and registry directories as removeRegistryDirectory does, in order), then kills by
// identity every process of the guarded group and session, looking again until none is left or
// patienceMs has passed. While it lives it holds the paths open, so that when the program
// removes them only their names go, and the file system frees them once the sentinel has exited.
struct Sentinel {
    int link = -1;  // this process's end; closing it without a dismissal alarms the sentinel
    Identity identity;
};

struct CgroupLayout;

// Forks the sentinel; -1 with errno on failure. Where the run has a group of its own
// (cgroup.run not empty), the sentinel's first act is to kill that group; it removes the
// group once it is empty, and gives back the leaf the program moved itself to.
int startSentinel(Sentinel& sentinel, const std::vector<std::string>& paths, int patienceMs,
                  const CgroupLayout& cgroup);

// Tells the sentinel which process group and session to kill if the program dies; -1 with
// errno on failure.
int guardWithSentinel(const Sentinel& sentinel, int group, int session);

// Ends the sentinel quietly: the program is ending cleanly.
void dismissSentinel(Sentinel& sentinel);

// Reaps every exited child of this process except keep, without blocking.
void reapChildrenExcept(int keep);

// Asks for a larger kernel buffer on a pipe, so that a fast writer and its reader wake each
// other less often; a pipe that is already wider keeps its size. Quietly does nothing for
// descriptors that are not pipes.
void widenPipe(int fd);

// Opens a new pseudo-terminal of the given size; -1 with errno on failure.
int openTerminal(int& master, int& slave, unsigned short rows, unsigned short cols);

// Resumes output of a terminal that a stop character suspended; -1 with errno on failure.
int resumeTerminalOutput(int fd);

// Control groups (version 2) -----------------------------------------------------------------
// A group is named by its directory, the hierarchy's mount point followed by its path.

// The mount point of the version-2 hierarchy; -1 with ENOENT when none is mounted.
int cgroupHierarchy(std::string& mount);

// This process's group as a path below the mount point ("/" for the top); -1 with ENOENT
// when the process is in none (or in one that was removed).
int cgroupOfProcess(std::string& path);

// 0 when this process may make groups in dir and move processes into it; -1 with errno.
int cgroupWritable(const std::string& dir);

// 1 when the systemd unit whose group is dir was delegated: the group carries the mark
// (the trusted.delegate or user.delegate attribute), or, from managers that set no mark, the
// unit is a transient one made with delegation.
int cgroupDelegated(const std::string& dir);

// Whole-file reads and writes of one of the group's files; -1 with errno.
int cgroupRead(const std::string& dir, const char* file, std::string& text);
int cgroupWrite(const std::string& dir, const char* file, const std::string& text);

// A number from one of the group's files: the whole file (key null) or the value of the line
// "key N"; -1 with errno (ENOENT also for a missing key).
int cgroupValue(const std::string& dir, const char* file, const char* key, uint64_t& value);

// Makes a group; -1 with errno (EEXIST when it exists).
int cgroupMake(const std::string& dir);

// A descriptor of the group's directory, as forkIntoCgroup takes it; -1 with errno.
int cgroupOpen(const std::string& dir);

// Kills every process of the group and of the groups below it at once, forks racing the
// kill included; on kernels without a kill file, by freezing the groups first. -1 with errno.
int cgroupKill(const std::string& dir);

// 1 while a live process is in the group or below it (zombies do not count), 0 once none is;
// -1 with errno.
int cgroupPopulated(const std::string& dir);

// The same, read from an open cgroup.events (a watch's, which then announces only later
// changes); -1 with errno.
int cgroupPopulatedFrom(int eventsFd);

// A watch on some of a group's files (cgroup.events, memory.events): fd becomes readable
// whenever one of them changes, until the changes are taken.
struct CgroupWatch {
    int fd = -1;
    std::vector<int> files;
};

// Starts the watch; -1 with errno.
int cgroupWatch(const std::string& dir, const std::vector<std::string>& files, CgroupWatch& watch);

// Takes the changes the watch announced.
void cgroupWatchDrain(const CgroupWatch& watch);

// Ends the watch and closes its descriptors.
void cgroupUnwatch(CgroupWatch& watch);

// Removes the group and every group below it, deepest first; a group still holding a live
// process stays. 0 when dir is gone; -1 with errno.
int cgroupRemove(const std::string& dir);

// fork(), except that the child starts inside the group of dirFd and never runs anywhere
// else. -1 with errno (ENOSYS, E2BIG or EINVAL where the kernel cannot do it).
int forkIntoCgroup(int dirFd);

// Moves the process pid into the group; -1 with errno.
int cgroupAdmit(const std::string& dir, int pid);

// Moves the calling process into the group of dirFd; -1 with errno.
int cgroupEnter(int dirFd);

// Where a run's groups are, for whoever takes them down: the run's group, the group it was
// made in, and, where limits needed it, the leaf the supervisor moved itself to out of that
// group together with the controllers it enabled there ("memory pids cpu", space-separated).
struct CgroupLayout {
    std::string run;
    std::string parent;
    std::string leaf;
    std::string controllers;
};

// Undoes the leaf: disables the controllers, moves this process back to the parent group and
// removes the leaf, which no other live process may hold any more. -1 with errno.
int cgroupLeaveLeaf(const CgroupLayout& layout);

}  // namespace platform

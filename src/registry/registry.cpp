/*
 * Runs a supervisor's guardian registry: a private directory holding a listening Unix socket, a
 * random token, and one record per accepted connection, keyed by its descriptor. Each connection's
 * bytes are buffered, cut at newlines and dispatched through a fixed sequence of register,
 * detached and quiescent, with replies queued on the guardian's Output and flushed by advance. The
 * caller's loop calls acceptOne when the socket is readable, read when a connection is,
 * processExit when a watched process exits, and advance afterwards. begin turns later answers into
 * terminate, and blocking and empty report which guardians still hold up the end.
 */
#include "registry/registry.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "protocol/parse.h"
#include "scope/scope.h"

namespace {

// Caps the table and also serves as the listen backlog; a connection accepted while the table is
// full is closed unanswered.
constexpr std::size_t tableLimit = 64;
constexpr std::size_t readSize = 8192;
// The size is checked right after each append, so undispatched complete lines count too: a held
// partial line plus one read of up to 8192 bytes must fit.
constexpr std::size_t frameLimit = 65536;
constexpr std::size_t tokenBytes = 32;

const char* const terminateBody = "\"event\":\"terminate\"";
const char* const registeredBody = "\"event\":\"registered\"";
const char* const releasedBody = "\"event\":\"released\"";

bool isDirectory(const char* path) {
    struct stat status {};
    return ::stat(path, &status) == 0 && S_ISDIR(status.st_mode);
}

// The first of the variables the C++ library consults that is set and not empty, else the
// system's default. A value that names no directory is refused with the variable's name: the
// variable is what the user has to fix.
std::string temporaryDirectory() {
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        if (!isDirectory(value)) throw std::runtime_error(std::string(name) + " is not a directory: " + value);
        return value;
    }
    std::string fallback = platform::defaultTemporaryDirectory();
    if (fallback.empty()) throw std::runtime_error("TMPDIR is not set and /tmp is not a directory");
    return fallback;
}

// A nested supervisor's directory lives inside the enclosing one's, so that whoever removes
// a directory, whatever killed the supervisors below, removes theirs with it. Where that
// cannot be (another user's directory, a socket path too long), it goes to the temporary
// directory like any other.
std::string nestedDirectory(const std::string& within) {
    if (within.empty()) return "";
    std::string path = within + "/" + platform::nestedRegistryPrefix + "XXXXXX";
    // The 1 is the slash before the socket name; mkdtemp keeps the length, so the check can run
    // before the directory exists.
    if (path.size() + 1 + std::strlen(platform::registrySocketName) > platform::socketPathLimit()) return "";
    // Any failure here, such as a directory this user cannot write, falls back to the temporary
    // directory.
    if (::mkdtemp(path.data()) == nullptr) return "";
    return path;
}

std::string makeDirectory(const std::string& within) {
    std::string nested = nestedDirectory(within);
    if (!nested.empty()) return nested;
    std::string path = temporaryDirectory();
    if (path.back() != '/') path += '/';
    path += "solkari-owner-XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) fail("owner socket directory");
    return path;
}

void removeDirectory(const std::string& directory) { platform::removeRegistryDirectory(directory); }

// Each byte becomes two lowercase hex digits, high nibble first: 167 gives 167>>4 = 10, 'a', and
// 167&15 = 7, '7', so "a7".
std::string makeToken() {
    unsigned char bytes[tokenBytes];
    if (platform::randomBytes(bytes, sizeof bytes) < 0) fail("owner registry token");
    static constexpr char digits[] = "0123456789abcdef";
    std::string token;
    for (unsigned char byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 0x0f];
    }
    return token;
}

sockaddr_un endpointAddress(const std::string& endpoint) {
    sockaddr_un address;
    std::memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    // sun_path must take the endpoint and its terminating NUL, which the memcpy below copies as
    // size + 1 bytes.
    if (endpoint.size() > platform::socketPathLimit()) throw std::runtime_error("owner endpoint too long");
    std::memcpy(address.sun_path, endpoint.c_str(), endpoint.size() + 1);
    return address;
}

// Every byte is looked at whatever the others hold, so the time taken says nothing about
// how much of a guessed token was right.
bool sameToken(const std::string& presented, const std::string& token) {
    if (presented.size() != token.size()) return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < token.size(); ++i)
        difference |= static_cast<unsigned char>(presented[i] ^ token[i]);
    return difference == 0;
}

bool validRegister(Fields& fields, const std::string& token) {
    const std::string& kind = fields["kind"];
    return fields["event"] == "register" && sameToken(fields["token"], token) &&
           (kind == "pty" || kind == "command");
}

bool samePid(uint32_t recorded, int pid) { return recorded == static_cast<uint32_t>(pid); }

// Gone, turned into a zombie, or its pid now names another process.
bool hasExited(const ProcessRecord& record, uint64_t pidVersion) {
    return record.pbi_pid == 0 || record.p_idversion != pidVersion || record.pbi_status == SZOMB;
}

// Membership goes by the controlling terminal's device when the registry is terminal-scoped, else
// by the root's process group; the record must also be g.pid's own, and a zombie never counts.
bool inScope(const Registry& registry, const Registry::Guardian& g, const ProcessRecord& record) {
    bool member = registry.ttyScope ? record.e_tdev == registry.ttyDevice : samePid(record.pbi_pgid, registry.rootGroup);
    return samePid(record.pbi_pid, g.pid) && member && record.pbi_status != SZOMB;
}

// A guardian that detached is still the registered process, with the same pid version, and now
// leads both its own process group and its own session.
bool detachedItself(const Registry::Guardian& g, const ProcessRecord& record) {
    return record.pbi_pid != 0 && record.p_idversion == g.pidVersion && samePid(record.pbi_pgid, g.pid) &&
           ::getsid(g.pid) == g.pid;
}

// The token is checked before the process is looked at. The pid version is kept so later looks can
// tell reuse, and registered is set only after the exit watch took hold.
void registerGuardian(Registry& registry, Registry::Guardian& g, Fields& fields) {
    if (!validRegister(fields, registry.token)) throw std::runtime_error("registry registration refused");
    ProcessRecord record = info(g.pid);
    if (!inScope(registry, g, record)) throw std::runtime_error("guardian must register before detach");
    g.pidVersion = record.p_idversion;
    if (!watch(*registry.kq, g.pid)) throw std::runtime_error("guardian exited before registration");
    g.registered = true;
    g.output.emit(registeredBody);
}

// A guardian starts its own root only once released, so one that ended before its detach
// was answered left nothing behind: it is counted as exited rather than as an impostor.
bool endedBeforeRelease(const Registry::Guardian& g, const ProcessRecord& record) {
    return record.pbi_pid == 0 || (record.p_idversion == g.pidVersion && record.pbi_status == SZOMB);
}

// During termination a detached guardian is told to terminate and stays unreleased, so
// blockingName never waits on a quiescent proof from it.
void releaseGuardian(Registry& registry, Registry::Guardian& g) {
    ProcessRecord record = info(g.pid);
    if (endedBeforeRelease(g, record)) {
        g.exited = true;
        return;
    }
    if (!detachedItself(g, record)) throw std::runtime_error("guardian detach identity");
    if (registry.terminating) {
        g.output.emit(terminateBody);
        return;
    }
    g.released = true;
    g.output.emit(releasedBody);
}

// Before registration every line is a register attempt, or is answered with terminate once
// termination began; afterwards only detached while unreleased, then one quiescent, are accepted,
// and anything else throws.
void dispatch(Registry& registry, Registry::Guardian& g, Fields& fields) {
    const std::string event = fields["event"];
    if (!g.registered) {
        if (registry.terminating)
            g.output.emit(terminateBody);
        else
            registerGuardian(registry, g, fields);
        return;
    }
    if (event == "detached" && !g.released) {
        releaseGuardian(registry, g);
        return;
    }
    if (event == "quiescent" && g.released && !g.quiescent) {
        g.quiescent = true;
        return;
    }
    throw std::runtime_error("guardian registry protocol");
}

// Each line leaves the buffer before dispatch, so a dispatch that throws has still consumed it; an
// unterminated tail waits for the next read.
void takeLines(Registry& registry, Registry::Guardian& g) {
    std::size_t newline;
    while ((newline = g.buffer.find('\n')) != std::string::npos) {
        Fields fields = parse(g.buffer.substr(0, newline));
        g.buffer.erase(0, newline + 1);
        dispatch(registry, g, fields);
    }
}

// Checked in this order, so a released guardian without its proof reports not_quiescent even after
// exiting. A null result holds exactly where retirable is true.
const char* blockingName(const Registry::Guardian& g) {
    if (!g.registered && !g.eof) return "eof_pending";
    if (g.registered && g.released && !g.quiescent) return "not_quiescent";
    if (g.registered && !g.exited) return "running";
    if (g.registered && g.exited && !g.eof) return "exited_no_eof";
    return nullptr;
}

// End of file is always needed; then an unregistered guardian goes at once, a registered one only
// after exiting, and a released one only with its quiescent proof.
bool retirable(const Registry::Guardian& g) {
    return g.eof && (!g.registered || (g.exited && (!g.released || g.quiescent)));
}

}  // namespace

Registry::Guardian::Guardian(int fd, Kqueue& kq) : fd(fd), output(fd, kq, false) {}

// Any failure closes the socket and removes the directory made so far before rethrowing.
Registry::Registry(Kqueue& kq, const std::string& within) : kq(&kq) {
    try {
        directory = makeDirectory(within);
        endpoint = directory + "/" + platform::registrySocketName;
        token = makeToken();
        listenFd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (listenFd < 0) fail("owner registry socket");
        fdFlags(listenFd, true);
        sockaddr_un address = endpointAddress(endpoint);
        if (::bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) < 0 ||
            ::listen(listenFd, static_cast<int>(tableLimit)) < 0)
            fail("owner registry listen");
        change(kq, listenFd, EVFILT_READ, EV_ADD, 0, 0);
    } catch (...) {
        if (listenFd >= 0) ::close(listenFd);
        if (!directory.empty()) removeDirectory(directory);
        throw;
    }
}

Registry::~Registry() {
    // Guardian descriptors are the table's keys, so every connection is closed before the
    // directory holding the socket goes.
    for (auto& entry : guardians) ::close(entry.first);
    if (listenFd >= 0) ::close(listenFd);
    if (!directory.empty()) removeDirectory(directory);
}

void Registry::acceptOne() {
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        fail("registry accept");
    }
    // The peer sees end of file at once, with no reply.
    if (guardians.size() >= tableLimit || terminating) {
        ::close(fd);
        return;
    }
    try {
        auto g = std::make_unique<Guardian>(fd, *kq);
        // The pid comes from the socket's peer credentials, not from anything the peer says; 0 or
        // less is refused.
        g->pid = platform::peerPid(fd);
        if (g->pid <= 0) throw std::runtime_error("registry peer identity");
        change(*kq, fd, EVFILT_READ, EV_ADD, 0, 0);
        guardians.emplace(fd, std::move(g));
    } catch (...) {
        ::close(fd);
        throw;
    }
}

void Registry::read(Guardian& g) {
    if (g.eof) return;
    char bytes[readSize];
    ssize_t got = ::read(g.fd, bytes, sizeof bytes);
    // A peer that closes with our replies still unread makes the kernel report a reset once,
    // after every byte it sent; that is its end of file.
    if (got < 0 && errno != ECONNRESET) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
        fail("registry read");
    }
    // Zero bytes, or the reset above, marks end of file and drops the read event so the loop stops
    // waking for this descriptor.
    if (got <= 0) {
        g.eof = true;
        removeEvent(*kq, g.fd, EVFILT_READ);
        return;
    }
    g.buffer.append(bytes, static_cast<std::size_t>(got));
    if (g.buffer.size() > frameLimit) throw std::runtime_error("registry frame too large");
    takeLines(*this, g);
}

// Replies are flushed first; an exited guardian's input is read once more per call, since its last
// lines may still be in the socket after its exit was noticed.
void Registry::advance() {
    for (auto& entry : guardians) {
        Guardian& g = *entry.second;
        g.output.flush();
        if (g.exited && !g.eof) read(g);
        if (g.exited && g.eof && g.released && !g.quiescent) {
            // Nothing vouches for what the guardian left in its session any more.
            killSession(g.pid);
            throw std::runtime_error("guardian exited without quiescent proof");
        }
    }
    // Retiring in a second pass keeps the first loop's iteration valid; erase returns the next
    // entry.
    for (auto it = guardians.begin(); it != guardians.end();) {
        if (!retirable(*it->second)) {
            ++it;
            continue;
        }
        ::close(it->first);
        it = guardians.erase(it);
    }
}

void Registry::noticeExits() {
    for (auto& entry : guardians) {
        Guardian& g = *entry.second;
        if (g.registered && !g.exited && hasExited(info(g.pid), g.pidVersion)) g.exited = true;
    }
}

// When the record still shows the same live process the watch is renewed, and a watch that cannot
// be renewed counts as an exit.
void Registry::processExit(int pid) {
    for (auto& entry : guardians) {
        Guardian& g = *entry.second;
        if (!g.registered || g.pid != pid) continue;
        // A process that was reaped between the look and the new subscription is gone too.
        if (hasExited(info(pid), g.pidVersion) || !watch(*kq, pid)) g.exited = true;
    }
}

void Registry::begin() {
    // Set first, so registrations and detaches arriving from now on get terminate; a guardian
    // already at end of file is skipped.
    terminating = true;
    for (auto& entry : guardians)
        if (!entry.second->eof) entry.second->output.emit(terminateBody);
}

std::vector<std::pair<int, const char*>> Registry::blocking() const {
    std::vector<std::pair<int, const char*>> names;
    for (const auto& entry : guardians)
        if (const char* name = blockingName(*entry.second)) names.emplace_back(entry.second->pid, name);
    return names;
}

// True exactly when every entry is one advance would retire, even before it has.
bool Registry::empty() const {
    for (const auto& entry : guardians)
        if (blockingName(*entry.second) != nullptr) return false;
    return true;
}

// The registry endpoint and its line protocol, driven the way the supervision loop drives
// it, against real sockets and real guardian processes running the real client.

#include "registry/registry.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <memory>

#include "registry/helpers.h"
#include "scope/scope.h"

namespace {

namespace fs = std::filesystem;
using namespace registry_test;

// The exact framed terminate event, so received bytes can be compared whole rather than parsed;
// the after-begin test expects this string three times over.
const std::string terminateLine = owner_protocol::frame("\"event\":\"terminate\"");

// Serves one event as the supervision loop does.
void serve(Registry& registry, const platform::Event& event) {
    // A process event carries a pid in ident, not a descriptor, so it goes to processExit and must
    // never reach the descriptor lookup below.
    if (event.filter == EVFILT_PROC) {
        registry.processExit(static_cast<int>(event.ident));
        return;
    }
    // Only read readiness matters beyond process events; any other filter is dropped.
    if (event.filter != EVFILT_READ) return;
    // Readiness on the listening socket means a pending connection; one acceptOne call is made per
    // event served.
    if (event.ident == registry.listenFd) {
        registry.acceptOne();
        return;
    }
    // Any other read event is looked up by connection descriptor, which is the key of guardians;
    // an event for a descriptor already retired finds nothing and is ignored.
    auto entry = registry.guardians.find(static_cast<int>(event.ident));
    if (entry != registry.guardians.end()) registry.read(*entry->second);
}

// Runs the loop's share of the registry until done() holds. The registry's errors pass
// through; a stall beyond the budget fails the test.
void pump(Registry& registry, Kqueue& kq, const std::function<bool()>& done) {
    // The budget is taken once for the whole pump. The first advance runs even when done() already
    // holds, so work the registry queued before the pump is not skipped.
    int64_t end = deadline();
    registry.advance();
    while (!done()) {
        if (now() > end) throw std::runtime_error("test pump budget exhausted");
        // Polling the kqueue descriptor with a 10 ms timeout keeps the loop waking to recheck
        // done() and the budget when nothing arrives, and wait is only called once poll reports
        // something ready, so it does not block the test.
        pollfd ready{kq.descriptor(), POLLIN, 0};
        platform::Event event;
        if (::poll(&ready, 1, 10) > 0 && kq.wait(event) == 0) serve(registry, event);
        // advance runs after every event and every idle timeout, so done() always sees the
        // registry after its own flushing and draining step.
        registry.advance();
    }
}

// Every byte that has arrived on a non-blocking client descriptor so far.
void collect(int fd, std::string& into) {
    // recv with MSG_DONTWAIT stops at the first would-block, end of stream or error without
    // reporting which, so callers call this repeatedly inside a pump until enough has arrived.
    char bytes[4096];
    ssize_t n;
    while ((n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT)) > 0) into.append(bytes, static_cast<std::size_t>(n));
}

// Counts newline bytes; the waits use it to tell when enough complete framed lines have arrived.
std::size_t lineCount(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

class RegistryTest : public ::testing::Test {
protected:
    // With SIGPIPE ignored, a write to a connection the registry has already closed fails with an
    // error instead of killing the test process.
    void SetUp() override { ::signal(SIGPIPE, SIG_IGN); }

    // The registry is destroyed first so its directory should be gone; the scan then fails the
    // test for any solkari-owner- entry left under tmp. The error_code form makes an unreadable
    // tree end the iteration instead of throwing.
    void TearDown() override {
        registry.reset();
        std::error_code ignored;
        for (const auto& entry : fs::recursive_directory_iterator(tmp.path(), ignored))
            EXPECT_EQ(entry.path().filename().string().rfind("solkari-owner-", 0), std::string::npos) << entry.path();
    }

    // Errors from the registry propagate out of run and fail the calling test.
    void run(const std::function<bool()>& done) { pump(*registry, kq, done); }

    // Returns the registry's error message, or an empty string when done() was reached; with a
    // done() that never holds, only an error or the exhausted budget can end the pump.
    std::string failure(const std::function<bool()>& done) {
        return errorOf([&] { pump(*registry, kq, done); });
    }

    // Accepts the test's own connection and returns its client end.
    fixtures::Fd connectSelf() {
        // Waiting for the count to grow proves the registry has accepted this connection; the new
        // entry's pid is the test process itself.
        std::size_t before = registry->guardians.size();
        fixtures::Fd client(connectTo(registry->endpoint));
        run([&] { return registry->guardians.size() > before; });
        return client;
    }

    // guardians is keyed by descriptor, so finding an entry by pid needs a linear scan; nullptr
    // when no entry has that pid.
    Registry::Guardian* entryOf(int pid) {
        for (auto& entry : registry->guardians)
            if (entry.second->pid == pid) return entry.second.get();
        return nullptr;
    }

    // False both when no entry exists for pid and when the entry fails state.
    bool hasEntry(int pid, const std::function<bool(const Registry::Guardian&)>& state) {
        Registry::Guardian* g = entryOf(pid);
        return g != nullptr && state(*g);
    }

    // A guardian helper in group that registers with the real client and then acts.
    std::unique_ptr<Forked> guardian(int group, const std::function<void(const Child&, int)>& after,
                                     bool pty = false) {
        // Endpoint and token are copied into locals captured by value, so the child's lambda does
        // not go through the registry pointer, which several tests replace between cases.
        std::string endpoint = registry->endpoint, token = registry->token;
        return std::make_unique<Forked>(group, [=](const Child& child) {
            int master = -1, slave = -1;
            uint32_t device = 0;
            int fd = -1;
            try {
                // The registration runs through the real client; a failure is reported as the
                // child's result and the child stays alive, so the test reads the message through
                // reported() and result().
                fd = registerAsGuardian(endpoint, token, guardianOptions(pty), master, slave, device, deadline());
            } catch (const std::exception& error) {
                child.report(error.what());
                child.linger();
                return;
            }
            // after receives the registered connection's descriptor and decides what the guardian
            // does next.
            after(child, fd);
        });
    }

    // A helper in group that registers by hand (no session change) and then acts.
    std::unique_ptr<Forked> registrant(int group, const std::function<void(const Child&, int)>& after) {
        // Unlike guardian, this sends the register line itself and never changes session, so the
        // helper stays in group and its entry ends registered but not released.
        std::string endpoint = registry->endpoint, token = registry->token;
        return std::make_unique<Forked>(group, [=](const Child& child) {
            int fd = connectTo(endpoint);
            sendBody(fd, registerBody("command", token));
            // A reply other than registered ends the helper with an exception instead of running
            // after.
            if (nextEvent(fd) != "registered") throw std::runtime_error("not registered");
            after(child, fd);
        });
    }

    // Declared in this order so tmp exists before the registry is built in its initializer and
    // outlives it; kq likewise outlives the registry, which holds a reference to it.
    fixtures::TempDir tmp{true};
    Kqueue kq;
    // Held by pointer so tests can destroy it early to check cleanup, or replace it with a fresh
    // one for each case.
    std::unique_ptr<Registry> registry = std::make_unique<Registry>(kq);
};

// Ignores the connection, reports ready and stays alive, which keeps its connection open for as
// long as the test needs it.
void reportAndLinger(const Child& child, int) {
    child.report("ready");
    child.linger();
}

// A group for the root of the scope the registry guards.
fixtures::ChildGroup rootProcess() {
    // The child only waits, so its pid stays valid for the whole test and serves as the root group
    // id given to the registry.
    return fixtures::ChildGroup([] {
        ::pause();
        return 0;
    });
}

// ---- endpoint -------------------------------------------------------------------------------

TEST_F(RegistryTest, EndpointHasPrivateDirectorySocketAndHexToken) {
    // The name is 20 bytes: 14 for solkari-owner- plus a six-character suffix, the same XXXXXX
    // width the length test assumes.
    fs::path directory(registry->directory);
    EXPECT_EQ(directory.parent_path(), fs::path(tmp.path()));
    std::string name = directory.filename().string();
    EXPECT_EQ(name.size(), 20u);
    EXPECT_EQ(name.rfind("solkari-owner-", 0), 0u);
    struct stat info {};
    ASSERT_EQ(::stat(registry->directory.c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(registry->endpoint, registry->directory + "/control");
    ASSERT_EQ(::lstat(registry->endpoint.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The token is 64 lowercase hex digits, which the register tests below rely on when they
    // change its case or its last digit.
    EXPECT_EQ(registry->token.size(), 64u);
    EXPECT_EQ(registry->token.find_first_not_of("0123456789abcdef"), std::string::npos);

    // A second registry on the same kqueue must get its own directory and its own token.
    Registry second(kq);
    EXPECT_NE(second.directory, registry->directory);
    EXPECT_NE(second.token, registry->token);

    // Destroying the registry removes its directory entirely.
    registry.reset();
    EXPECT_FALSE(fs::exists(directory));
}

TEST_F(RegistryTest, DestructorLeavesADirectoryThatHoldsSomethingElse) {
    fs::path directory(registry->directory);
    // A file the registry did not create makes its directory non-empty, so the destructor removes
    // only the control socket and leaves the directory.
    fixtures::Fd stray(::open((directory / "stray").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    registry.reset();
    EXPECT_FALSE(fs::exists(directory / "control"));
    EXPECT_TRUE(fs::exists(directory / "stray"));
    // Removed here so the TearDown scan does not report the leftover directory.
    fs::remove_all(directory);
}

TEST_F(RegistryTest, TemporaryDirectoryGetsExactlyOneSeparator) {
    // With or without a trailing slash on the variable, the directory must sit directly under tmp
    // with a single separator between them.
    for (const char* suffix : {"", "/"}) {
        SCOPED_TRACE(suffix);
        ::setenv("TMPDIR", (tmp.path() + suffix).c_str(), 1);
        Registry other(kq);
        EXPECT_EQ(other.directory.rfind(tmp.path() + "/solkari-owner-", 0), 0u) << other.directory;
        EXPECT_EQ(other.directory.find("//"), std::string::npos) << other.directory;
    }
}

// A temporary directory that is not there is refused with the variable that named it; an
// empty TMPDIR counts as unset.
TEST_F(RegistryTest, TemporaryDirectoryVariableNamingNoDirectoryIsRefusedByName) {
    // A regular file, to exercise a variable that names something existing but not a directory.
    std::string file = tmp.path() + "/plain";
    fixtures::Fd made(::open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
    struct Case {
        const char* name;
        std::string value;
        std::string error;
    };
    const Case cases[] = {
        {"TMPDIR", tmp.path() + "/missing", "TMPDIR is not a directory: " + tmp.path() + "/missing"},
        {"TMPDIR", file, "TMPDIR is not a directory: " + file},
        {"TMP", file, "TMP is not a directory: " + file},
    };
    // TMPDIR is set empty before each case; in the first two cases c.name overwrites it, and in
    // the third an empty TMPDIR counts as unset, so TMP is the one consulted and the one named in
    // the error.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        ::setenv("TMPDIR", "", 1);
        ::setenv(c.name, c.value.c_str(), 1);
        std::unique_ptr<Registry> other;
        EXPECT_EQ(errorOf([&] { other = std::make_unique<Registry>(kq); }), c.error);
        ::unsetenv("TMP");
    }
    ::setenv("TMPDIR", "", 1);
    ::setenv("TMP", tmp.path().c_str(), 1);
    Registry other(kq);
    EXPECT_EQ(other.directory.rfind(tmp.path() + "/solkari-owner-", 0), 0u) << other.directory;
    ::unsetenv("TMP");
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
}

TEST_F(RegistryTest, EndpointLengthIsBoundBySocketAddress) {
    const std::size_t limit = platform::socketPathLimit();
    // 29 bytes: a slash, the 14-byte prefix, the six-character suffix and /control.
    const std::size_t added = std::string("/solkari-owner-XXXXXX/control").size();
    struct Case {
        std::size_t endpointLength;
        const char* error;
    };
    for (Case c : {Case{limit, ""}, Case{limit + 1, "owner endpoint too long"}}) {
        SCOPED_TRACE(c.endpointLength);
        // The base is sized so that base plus the added 29 bytes is exactly endpointLength: if the
        // limit were 104 and tmp were 20 bytes long, 54 'd's give a 75-byte base and a 104-byte
        // endpoint.
        std::string base = tmp.path() + "/" + std::string(c.endpointLength - added - tmp.path().size() - 1, 'd');
        ASSERT_TRUE(fs::create_directory(base));
        ::setenv("TMPDIR", base.c_str(), 1);
        std::unique_ptr<Registry> other;
        // An empty error means construction succeeded; one byte past the limit is refused.
        EXPECT_EQ(errorOf([&] { other = std::make_unique<Registry>(kq); }), c.error);
        if (other) {
            EXPECT_EQ(other->endpoint.size(), c.endpointLength);
        }
        other.reset();
        // In both cases the base must end up empty, so a refused construction leaves no directory
        // behind.
        EXPECT_TRUE(fs::is_empty(base));
        fs::remove(base);
    }
}

TEST_F(RegistryTest, SixtyFifthConnectionIsClosedUntilAnEntryRetires) {
    // The 64 kept connections show the cap: the 65th is closed at once while the count stays at
    // 64.
    registry->acceptOne();  // nothing pending: changes nothing
    EXPECT_TRUE(registry->guardians.empty());

    std::vector<fixtures::Fd> clients;
    for (int i = 0; i < 64; ++i) clients.push_back(connectSelf());
    fixtures::Fd extra(connectTo(registry->endpoint));
    run([&] { return peerClosed(extra.get()); });
    EXPECT_EQ(registry->guardians.size(), 64u);

    // Closing one client gives that entry end of stream; it retires, and the freed place is enough
    // for a new connection to be accepted and kept open.
    clients[10].reset();
    run([&] { return registry->guardians.size() == 63; });
    fixtures::Fd next = connectSelf();
    EXPECT_EQ(registry->guardians.size(), 64u);
    EXPECT_FALSE(peerClosed(next.get()));
}

TEST_F(RegistryTest, AfterBeginConnectionsAreClosedAndStrangersTerminated) {
    // Connected before begin, so it is an entry when begin runs; the late connection after begin
    // is closed instead.
    fixtures::Fd early = connectSelf();
    registry->begin();
    // After begin, neither a bad token nor an unknown event is fatal: the early connection
    // receives nothing but terminate lines, exactly three of them.
    std::string lines = owner_protocol::frame(registerBody("command", "bad")) +
                        owner_protocol::frame("\"event\":\"anything\"");
    ASSERT_EQ(::write(early.get(), lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    std::string received;
    run([&] {
        collect(early.get(), received);
        return lineCount(received) >= 3;
    });
    EXPECT_EQ(received, terminateLine + terminateLine + terminateLine);

    fixtures::Fd late(connectTo(registry->endpoint));
    run([&] { return peerClosed(late.get()); });
    EXPECT_EQ(registry->guardians.size(), 1u);
}

// ---- registration ---------------------------------------------------------------------------

TEST_F(RegistryTest, RegisterLinesThatAreRefused) {
    // upper changes case only; wrong flips the last hex digit between 0 and 1, so the token
    // differs in exactly one byte.
    auto upper = [](std::string token) {
        for (char& c : token) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return token;
    };
    auto wrong = [](std::string token) {
        token[63] = token[63] == '0' ? '1' : '0';
        return token;
    };
    struct Case {
        const char* name;
        std::function<std::string(const std::string&)> body;
    };
    const Case cases[] = {
        {"wrong token", [&](const std::string& t) { return registerBody("command", wrong(t)); }},
        {"token differing only in case", [&](const std::string& t) { return registerBody("command", upper(t)); }},
        {"token with one byte more", [](const std::string& t) { return registerBody("command", t + "0"); }},
        {"token one byte short", [](const std::string& t) { return registerBody("command", t.substr(1)); }},
        {"empty token", [](const std::string&) { return registerBody("command", ""); }},
        {"unknown kind", [](const std::string& t) { return registerBody("shell", t); }},
        {"no kind", [](const std::string& t) { return "\"event\":\"register\",\"token\":\"" + t + "\""; }},
        {"detached first", [](const std::string&) { return std::string("\"event\":\"detached\""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        registry = std::make_unique<Registry>(kq);
        // If a token happened to hold only digits, its upper-case form would equal it and the
        // case-only variant would be a valid token, so the test stops.
        ASSERT_NE(upper(registry->token), registry->token);
        // The test process's own group is set as root, so it is in scope and only the line decides
        // the outcome.
        registry->rootGroup = ::getpgrp();  // only the line makes the difference
        fixtures::Fd client = connectSelf();
        sendBody(client.get(), c.body(registry->token));
        EXPECT_EQ(failure([] { return false; }), "registry registration refused");
    }
    // The same process with a valid line is accepted.
    registry = std::make_unique<Registry>(kq);
    registry->rootGroup = ::getpgrp();
    fixtures::Fd client = connectSelf();
    // Waiting for the output to drain ensures the registered reply has been written before it is
    // read from the client.
    sendBody(client.get(), registerBody("pty", registry->token));
    run([&] { return registry->guardians.begin()->second->registered && registry->guardians.begin()->second->output.empty(); });
    EXPECT_EQ(nextEvent(client.get()), "registered");
}

TEST_F(RegistryTest, ScopeCheckByProcessGroup) {
    fixtures::ChildGroup root = rootProcess();
    registry->rootGroup = root.pid();
    struct Case {
        const char* name;
        int group;
        const char* error;
    };
    // Registering from outside the root group is refused with the detach error, not a registration
    // error.
    for (Case c : {Case{"inside", root.pid(), ""}, Case{"outside", ownGroup, "guardian must register before detach"}}) {
        SCOPED_TRACE(c.name);
        registry = std::make_unique<Registry>(kq);
        registry->rootGroup = root.pid();
        auto helper = guardian(c.group, reportAndLinger);
        EXPECT_EQ(failure([&] { return helper->reported(); }), c.error);
        if (*c.error == '\0') {
            EXPECT_EQ(helper->result(), "ready");
            // Through the real client, an in-scope guardian ends both registered and released.
            EXPECT_TRUE(hasEntry(helper->pid(), [](const auto& g) { return g.registered && g.released; }));
        }
    }
}

TEST_F(RegistryTest, ScopeCheckByTerminal) {
    int master = -1, slave = -1;
    // The slave's device number becomes ttyDevice, so the terminal itself defines the scope.
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    fixtures::Fd masterFd(master), slaveFd(slave);
    struct stat device {};
    ASSERT_EQ(::fstat(slave, &device), 0);
    fixtures::ChildGroup root = rootProcess();
    std::string endpoint, token;

    // A session that holds the terminal, and inside it (not leading it) the guardian.
    auto onTerminal = [&](const Child& child) {
        ::setsid();
        if (::ioctl(slave, TIOCSCTTY, 0) < 0) throw std::runtime_error("no terminal");
        pid_t inner = ::fork();
        if (inner == 0) {
            child.enlist();
            try {
                int m = -1, s = -1;
                uint32_t d = 0;
                registerAsGuardian(endpoint, token, guardianOptions(true), m, s, d, deadline());
                child.report("released");
            } catch (const std::exception& error) {
                child.report(error.what());
            }
            child.linger();
            ::_exit(0);
        }
        child.linger();
    };
    // In the root group but without the terminal; with ttyScope set, the group match alone is
    // refused.
    auto inGroupOnly = [&](const Child& child) {
        int m = -1, s = -1;
        uint32_t d = 0;
        registerAsGuardian(endpoint, token, guardianOptions(false), m, s, d, deadline());
        child.report("released");
        child.linger();
    };
    struct Case {
        const char* name;
        int group;
        std::function<void(const Child&)> body;
        const char* error;
    };
    const Case cases[] = {
        {"on the terminal", sameGroup, onTerminal, ""},
        {"in the root group, not on the terminal", root.pid(), inGroupOnly, "guardian must register before detach"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        registry = std::make_unique<Registry>(kq);
        registry->rootGroup = root.pid();
        registry->ttyScope = true;
        registry->ttyDevice = static_cast<uint32_t>(device.st_rdev);
        endpoint = registry->endpoint;
        token = registry->token;
        Forked helper(c.group, c.body, {slave});
        EXPECT_EQ(failure([&] { return helper.reported(); }), c.error);
        if (*c.error == '\0') {
            EXPECT_EQ(helper.result(), "released");
            ASSERT_EQ(registry->guardians.size(), 1u);
            EXPECT_TRUE(registry->guardians.begin()->second->released);
        }
    }
}

// ---- detach ---------------------------------------------------------------------------------

TEST_F(RegistryTest, DetachFromAnyoneButTheRegisteredSessionLeaderIsFatal) {
    fixtures::ChildGroup root = rootProcess();
    // Three ways of sending detached that must each be fatal: from the registered process while it
    // is not a session leader, from a group leader of a new group that is still not a session
    // leader, and from a forked child that has become a session leader but is not the registered
    // pid.
    auto withoutSetsid = [](const Child& child, int fd) {
        sendBody(fd, "\"event\":\"detached\"");
        child.linger();
    };
    auto groupLeaderOnly = [](const Child& child, int fd) {
        ::setpgid(0, 0);
        sendBody(fd, "\"event\":\"detached\"");
        child.linger();
    };
    auto fromAnotherProcess = [](const Child& child, int fd) {
        if (::fork() == 0) {
            child.enlist();
            ::setsid();
            sendBody(fd, "\"event\":\"detached\"");
            child.linger();
            ::_exit(0);
        }
        child.linger();
    };
    struct Case {
        const char* name;
        std::function<void(const Child&, int)> after;
    };
    for (const Case& c : {Case{"same process without setsid", withoutSetsid},
                          Case{"own group but not own session", groupLeaderOnly},
                          Case{"another process after setsid", fromAnotherProcess}}) {
        SCOPED_TRACE(c.name);
        registry = std::make_unique<Registry>(kq);
        registry->rootGroup = root.pid();
        auto helper = registrant(root.pid(), c.after);
        EXPECT_EQ(failure([] { return false; }), "guardian detach identity");
    }
}

TEST_F(RegistryTest, DetachAfterBeginIsAnsweredWithTerminate) {
    fixtures::ChildGroup root = rootProcess();
    registry->rootGroup = root.pid();
    // After setsid the detach comes from the registered process as its session leader, yet after
    // begin both events it reads back are terminate.
    auto helper = registrant(root.pid(), [](const Child& child, int fd) {
        ::setsid();
        sendBody(fd, "\"event\":\"detached\"");
        std::string first = nextEvent(fd);
        child.report(first + " " + nextEvent(fd));
        child.linger();
    });
    // The registered reply is flushed by the advance that ends this pump, before any
    // detached line can have been read.
    run([&] { return hasEntry(helper->pid(), [](const auto& g) { return g.registered && g.output.empty(); }); });
    registry->begin();
    run([&] { return helper->reported(); });
    EXPECT_EQ(helper->result(), "terminate terminate");
    // The entry stays registered but is never released.
    EXPECT_TRUE(hasEntry(helper->pid(), [](const auto& g) { return g.registered && !g.released; }));
}

// ---- the end of a guardian ------------------------------------------------------------------

TEST_F(RegistryTest, EndOfAGuardianConnection) {
    fixtures::ChildGroup root = rootProcess();
    // quiescent is the last thing sent before the helper exits, so the proof arrives in the final
    // bytes read before end of stream.
    auto proofThenExit = [](const Child&, int fd) { sendBody(fd, "\"event\":\"quiescent\""); };
    auto exitAtOnce = [](const Child&, int) {};
    struct Case {
        const char* name;
        bool release;
        std::function<void(const Child&, int)> after;
        const char* error;
    };
    // Only a released guardian owes quiescent proof; an entry that only registered may end at once
    // without error.
    const Case cases[] = {
        {"released, proof in the last bytes", true, proofThenExit, ""},
        {"released, no proof", true, exitAtOnce, "guardian exited without quiescent proof"},
        {"registered only, no proof needed", false, exitAtOnce, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        registry = std::make_unique<Registry>(kq);
        registry->rootGroup = root.pid();
        auto helper = c.release ? guardian(root.pid(), c.after) : registrant(root.pid(), c.after);
        EXPECT_EQ(failure([&] { return registry->guardians.empty() && helper->reported(); }), c.error);
    }
}

TEST_F(RegistryTest, AdvanceAloneDrainsAGuardianNoticedExited) {
    fixtures::ChildGroup root = rootProcess();
    registry->rootGroup = root.pid();
    auto helper = guardian(root.pid(), [](const Child& child, int fd) {
        sendBody(fd, "\"event\":\"quiescent\"");
        child.report("proven");
    });
    run([&] { return helper->reported(); });
    EXPECT_EQ(helper->result(), "proven");
    // Waiting for the zombie state makes sure the exit has happened before noticeExits looks at
    // the records.
    ASSERT_TRUE(fixtures::eventually([&] { return info(helper->pid()).pbi_status == SZOMB; }));
    // No event is served from here on: once a decision has looked at the records, the reads
    // of advance do the rest.
    registry->noticeExits();
    int64_t end = deadline();
    while (!registry->guardians.empty() && now() < end) registry->advance();
    // On failure the message lists the remaining entry's flags and buffered bytes.
    ASSERT_TRUE(registry->guardians.empty()) << [&] {
        const Registry::Guardian& g = *registry->guardians.begin()->second;
        return "registered=" + std::to_string(g.registered) + " released=" + std::to_string(g.released) +
               " quiescent=" + std::to_string(g.quiescent) + " exited=" + std::to_string(g.exited) +
               " eof=" + std::to_string(g.eof) + " buffer=" + g.buffer;
    }();
}

// The helper sends register and exits at once; once it is a zombie, its register line is refused
// as out of scope.
TEST_F(RegistryTest, ZombieThatSentRegisterIsOutOfScope) {
    fixtures::ChildGroup root = rootProcess();
    registry->rootGroup = root.pid();
    std::string endpoint = registry->endpoint, token = registry->token;
    Forked helper(root.pid(), [&](const Child&) {
        int fd = connectTo(endpoint);
        sendBody(fd, registerBody("command", token));
    });
    ASSERT_TRUE(fixtures::eventually([&] { return info(helper.pid()).pbi_status == SZOMB; }));
    EXPECT_EQ(failure([] { return false; }), "guardian must register before detach");
}

TEST_F(RegistryTest, GuardianKilledWithTerminateUnreadIsRetired) {
    fixtures::ChildGroup root = rootProcess();
    registry->rootGroup = root.pid();
    auto helper = registrant(root.pid(), reportAndLinger);
    run([&] { return helper->reported(); });
    registry->begin();
    // An empty output buffer means the terminate reply has been written, though the helper never
    // reads it.
    run([&] { return hasEntry(helper->pid(), [](const auto& g) { return g.output.empty(); }); });
    helper->kill();
    // Killing the helper must retire its entry without any registry error.
    EXPECT_EQ(failure([&] { return registry->guardians.empty(); }), "");
}

TEST_F(RegistryTest, ExitOrExecEventLooksAtTheProcessAgain) {
    fixtures::ChildGroup root = rootProcess();
    registry->rootGroup = root.pid();
    auto helper = registrant(root.pid(), reportAndLinger);
    run([&] { return helper->reported(); });
    Registry::Guardian* g = entryOf(helper->pid());
    ASSERT_NE(g, nullptr);
    // processExit rechecks the live process rather than trusting the event, so a process that is
    // still running keeps exited false.
    registry->processExit(helper->pid());  // still the same process, as after an exec
    EXPECT_FALSE(g->exited);
    ::kill(helper->pid(), SIGKILL);
    ASSERT_TRUE(fixtures::eventually([&] { return info(helper->pid()).pbi_status == SZOMB; }));
    // Only once the process is really a zombie does the same call mark the entry exited.
    registry->processExit(helper->pid());
    EXPECT_TRUE(g->exited);
}

TEST_F(RegistryTest, BlockingNamesInDescriptorOrder) {
    // A fresh registry is empty and names nothing as blocking.
    EXPECT_TRUE(registry->empty());
    EXPECT_TRUE(registry->blocking().empty());
    fixtures::ChildGroup root = rootProcess();
    registry->rootGroup = root.pid();
    std::map<int, std::string> expected;

    // The test's own connection never registers, so it is blocked waiting for end of stream.
    fixtures::Fd unregistered = connectSelf();
    expected[::getpid()] = "eof_pending";

    auto released = guardian(root.pid(), reportAndLinger);
    run([&] { return released->reported(); });
    expected[released->pid()] = "not_quiescent";

    auto running = registrant(root.pid(), reportAndLinger);
    run([&] { return running->reported(); });
    expected[running->pid()] = "running";

    auto exited = registrant(root.pid(), [](const Child& child, int) {
        // The grandchild keeps the connection open, so the entry sees the exit without end of
        // stream.
        if (::fork() == 0) {  // keeps the connection open after the registrant is gone
            child.enlist();
            child.report("holding");
            child.linger();
            ::_exit(0);
        }
    });
    run([&] { return exited->reported(); });
    EXPECT_EQ(exited->result(), "holding");  // enlisted, so that it is killed with the helper
    run([&] { return hasEntry(exited->pid(), [](const auto& g) { return g.exited; }); });
    expected[exited->pid()] = "exited_no_eof";

    // guardians is ordered by descriptor, so want lists the four expected pids in descriptor order
    // and blocking() must follow the same order.
    std::vector<std::pair<int, std::string>> want;
    for (const auto& entry : registry->guardians) want.emplace_back(entry.second->pid, expected[entry.second->pid]);
    std::vector<std::pair<int, std::string>> got;
    for (const auto& [pid, name] : registry->blocking()) got.emplace_back(pid, name);
    EXPECT_EQ(got, want);
    EXPECT_EQ(got.size(), 4u);
    EXPECT_FALSE(registry->empty());
}

// ---- framing --------------------------------------------------------------------------------

TEST_F(RegistryTest, UnprocessedBytesAreLimitedTo65536) {
    struct Case {
        std::size_t size;
        const char* error;
    };
    // 65536 unframed bytes may be held; one byte more is fatal.
    for (Case c : {Case{65536, ""}, Case{65537, "registry frame too large"}}) {
        SCOPED_TRACE(c.size);
        registry = std::make_unique<Registry>(kq);
        fixtures::Fd client = connectSelf();
        // The client is set non-blocking, so each pump iteration writes only what fits and the
        // registry can drain the socket between writes instead of the test stalling on a full
        // buffer.
        fdFlags(client.get(), true);
        Registry::Guardian& g = *registry->guardians.begin()->second;
        std::string bytes(c.size, 'x');
        std::size_t sent = 0;
        EXPECT_EQ(failure([&] {
                      ssize_t n = ::write(client.get(), bytes.data() + sent, bytes.size() - sent);
                      if (n > 0) sent += static_cast<std::size_t>(n);
                      // Done only once every byte is sent and all of them sit in the entry's
                      // buffer without a newline.
                      return sent == bytes.size() && g.buffer.size() == c.size;
                  }),
                  c.error);
    }
}

TEST_F(RegistryTest, LineSplitOverTwoReadsIsHandledOnce) {
    registry->rootGroup = ::getpgrp();
    fixtures::Fd client = connectSelf();
    Registry::Guardian& g = *registry->guardians.begin()->second;
    std::string line = owner_protocol::frame(registerBody("command", registry->token));
    // Splitting at byte 30 falls inside the token, which alone is 64 bytes, so neither half is a
    // complete line.
    std::string head = line.substr(0, 30), tail = line.substr(30);
    ASSERT_EQ(::write(client.get(), head.data(), head.size()), static_cast<ssize_t>(head.size()));
    // The first half stays buffered and registers nothing.
    run([&] { return g.buffer == head; });
    EXPECT_FALSE(g.registered);
    ASSERT_EQ(::write(client.get(), tail.data(), tail.size()), static_cast<ssize_t>(tail.size()));
    std::string received;
    run([&] {
        collect(client.get(), received);
        return g.registered && g.output.empty() && !received.empty();
    });
    // Once the tail completes the line, it is handled exactly once, the buffer empties and the
    // only reply is one registered frame.
    EXPECT_TRUE(g.buffer.empty());
    EXPECT_EQ(received, owner_protocol::frame("\"event\":\"registered\""));
}

TEST_F(RegistryTest, EmptyLineIsFatalThroughParse) {
    fixtures::Fd client = connectSelf();
    // A lone newline is an empty line handed to the parser, whose error passes through unchanged.
    ASSERT_EQ(::write(client.get(), "\n", 1), 1);
    EXPECT_EQ(failure([] { return false; }), "JSON object");
}

}  // namespace

// A guardian that ends right after its detached line (for instance because a stop answered
// its registration with terminate) forked nothing of its own: it retires without failing.
TEST_F(RegistryTest, GuardianThatEndsBeforeItsReleaseRetiresQuietly) {
    fixtures::ChildGroup root = rootProcess();
    registry->rootGroup = root.pid();
    // The helper sends detached as its session leader and exits at once, having forked nothing.
    auto helper = registrant(root.pid(), [](const Child&, int fd) {
        ::setsid();
        sendBody(fd, "\"event\":\"detached\"");
    });
    run([&] { return hasEntry(helper->pid(), [](const auto& g) { return g.registered && g.output.empty(); }); });
    // The detached line is read only once its sender is a zombie.
    ASSERT_TRUE(fixtures::eventually([&] { return info(helper->pid()).pbi_status == SZOMB; }));
    // The entry retires without an error, leaving the registry empty.
    EXPECT_NO_THROW(run([&] { return registry->guardians.empty(); }));
    EXPECT_TRUE(registry->empty());
}

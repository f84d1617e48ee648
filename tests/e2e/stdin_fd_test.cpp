// An inherited standard input: the root reads the descriptor its parent handed over, as if
// it had been started on it, and never the shutdown line.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "e2e/harness.h"

namespace {

// What the root reports: its input to end of file, then whether the handed-over number is
// still open in it.
std::vector<std::string> reader(int fd) {
    std::string n = std::to_string(fd);
    return {"/bin/sh", "-c", "cat; if [ -e /proc/$$/fd/" + n + " ]; then echo fd-open; else echo fd-closed; fi"};
}

struct Source {
    std::string name;
    bool pipe;
};

void PrintTo(const Source& c, std::ostream* os) { *os << c.name; }

class StdinFd : public ::testing::TestWithParam<Source> {};

TEST_P(StdinFd, TheRootReadsTheHandedOverDescriptor) {
    e2e::Supervisor owner;
    const std::string text = "first line\nsecond line\n";
    fixtures::Pipe pipe;
    fixtures::Fd handed;
    if (GetParam().pipe) {
        handed.reset(::fcntl(pipe.read.get(), F_DUPFD, 40));
        pipe.read.reset();
    } else {
        std::string path = owner.dir() + "/input";
        std::ofstream(path) << text;
        fixtures::Fd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        handed.reset(::fcntl(file.get(), F_DUPFD, 40));
    }
    ASSERT_GE(handed.get(), 40);
    std::vector<std::string> args{"--stdin-fd", std::to_string(handed.get())};
    for (auto& word : e2e::ownerArgs(reader(handed.get()))) args.push_back(word);
    owner.start(args);
    handed.reset();
    if (GetParam().pipe) {
        ASSERT_EQ(::write(pipe.write.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
        pipe.write.reset();
    }
    owner.events().waitFor("started");
    owner.send("ready");
    EXPECT_EQ(owner.finish(), 0);
    EXPECT_EQ(e2e::decodedOutput(owner.events().lines(), "stdout"), text + "fd-closed\n");
}

INSTANTIATE_TEST_SUITE_P(Owner, StdinFd, ::testing::Values(Source{"pipe", true}, Source{"file", false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace

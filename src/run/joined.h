// A command whose standard output and error are one file for the runner gets one stream for
// both, so that their order survives the supervisor, which reads the two on separate pipes.
// The runner itself, started with joinedWord first, makes standard error a copy of standard
// output and becomes the command.
#pragma once

#include <string>

constexpr const char* joinedWord = "--exec-with-stderr-on-stdout";

// Whether this program's standard output and error are the same open file.
bool sameOutput();

// The path this program runs from, to start it again as the joiner.
std::string ownPath();

// For argv = {runner, joinedWord, command, args...}: joins the streams and execs the command;
// returns only when the exec failed, with the status to exit with.
int execJoined(char** argv);

// The program's spine: start-up, root launch, supervision, and the top-level handler.
#pragma once

#include <string>

// What a program that runs the supervisor in a child of its own, instead of executing it,
// settles beyond the command line.
struct Embedding {
    std::string helper;       // the executable the root is told starts guardians
                              // (SOLKARI_NATIVE_OWNER_HELPER); empty: this process's own
    bool joinErrors = false;  // the root's standard error is its standard output (pipes only)
};

// Runs the whole program and returns its exit status.
int run(int argc, char** argv, const Embedding& embedding = {});

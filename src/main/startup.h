// The program's spine: start-up, root launch, supervision, and the top-level handler.
#pragma once

#include <string>

// Runs the whole program and returns its exit status. helper is the executable that the root
// is told starts guardians (SOLKARI_NATIVE_OWNER_HELPER); empty, it is this process's own.
int run(int argc, char** argv, const std::string& helper = {});

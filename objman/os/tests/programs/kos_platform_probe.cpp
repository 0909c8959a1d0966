// A child program for the platform identification tests: prints this
// build's platform id as the ini file named on its command line
// ("ini=<file>") decides it, in a fresh process (the hybrid-mode setting is
// read once per process).
#include <cstdio>

#include "kos_platform.h"

int main() {
    std::printf("%d\n", int(KomOs::OSIdentification::getMyId()));
    return 0;
}

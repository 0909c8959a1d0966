// The other process of the named-event tests.
//   event_peer signal <name>     attach and signal; exit 0, 1 when attach failed
//   event_peer wait <name> <ms>  attach and wait; exit 0 signalled, 2 timed out
//   event_peer hold <name>       create and wait until killed; exit 1 when create failed
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "event.h"

int main(int argc, char** argv) {
    if (argc < 3) return 3;
    const char* action = argv[1];
    ProcessEvent event(argv[2], false);
    if (std::strcmp(action, "hold") == 0) {
        if (event.create()) return 1;
        for (;;)
            pause();
    }
    if (event.attach()) return 1;
    if (std::strcmp(action, "signal") == 0) return event.cause() ? 0 : 4;
    if (std::strcmp(action, "wait") == 0 && argc > 3) {
        uint32_t ms = uint32_t(std::strtoul(argv[3], nullptr, 10));
        return event.wait(ms) ? 0 : 2;
    }
    return 3;
}

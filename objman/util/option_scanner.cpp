#include "option_scanner.h"

#include <cstdio>
#include <cstring>

namespace komutil {

char* optarg = nullptr;
int optind = 1;
int opterr = 1;
int optopt = 0;

namespace {
int position = 1; // of the next option letter inside arguments[optind]

void report(char** arguments, const char* what, int c) {
    if (opterr) std::fprintf(stderr, "%s: %s -- %c\n", arguments[0] ? arguments[0] : "", what, c);
}

// Moves to the next letter, or to the next argument after the last one.
void advance(char** arguments) {
    if (arguments[optind][++position] == '\0') {
        ++optind;
        position = 1;
    }
}
} // namespace

int getopt(int count, char** arguments, const char* letters) {
    // A caller that moved optind in the middle of an argument restarts there.
    if (position > 1 && (optind >= count || position >= int(std::strlen(arguments[optind]))))
        position = 1;
    if (position == 1) {
        if (optind >= count || arguments[optind][0] != '-' || arguments[optind][1] == '\0')
            return -1;
        if (std::strcmp(arguments[optind], "--") == 0) {
            ++optind;
            return -1;
        }
    }
    const int c = optopt = static_cast<unsigned char>(arguments[optind][position]);
    const char* spec = c == ':' ? nullptr : std::strchr(letters, c);
    if (spec == nullptr) {
        report(arguments, "illegal option", c);
        advance(arguments);
        return '?';
    }
    if (spec[1] != ':') {
        advance(arguments);
        optarg = nullptr;
        return c;
    }
    if (arguments[optind][position + 1] != '\0') {
        optarg = &arguments[optind++][position + 1];
    } else if (++optind >= count) {
        report(arguments, "option requires an argument", c);
        position = 1;
        return '?';
    } else {
        optarg = arguments[optind++];
    }
    position = 1;
    return c;
}

} // namespace komutil

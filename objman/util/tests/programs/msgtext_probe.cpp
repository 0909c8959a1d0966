// Child program of the message-text tests: looks up every argument that is a
// number (words holding "=" are command-line settings) through the process's
// message table and prints "<number>\t<result>\t<text>" per number, then
// "boxes\t<count>\t<last box text>". Message boxes are counted, not shown.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "kos_services.h"
#include "message_text.h"

namespace {
int boxes = 0;
std::string lastBox;

int countBox(const char* caption, const char* text, uint32_t) {
    ++boxes;
    lastBox = std::string(caption ? caption : "") + "|" + (text ? text : "");
    return KOS_IDOK;
}
} // namespace

int main(int argc, char** argv) {
    pKosMsgBoxCallBack = countBox;
    for (int i = 1; i < argc; ++i) {
        if (std::strchr(argv[i], '=')) continue;
        int number = std::atoi(argv[i]);
        char text[KomMessageTextSize];
        int result = komGetMessageText(number, text, sizeof text);
        std::printf("%d\t%d\t%s\n", number, result, text);
    }
    std::printf("boxes\t%d\t%s\n", boxes, lastBox.c_str());
    return 0;
}

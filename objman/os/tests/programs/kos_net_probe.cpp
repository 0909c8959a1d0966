// A child program for the HTTP wrapper tests, run from a folder of its own
// (with a copy of komos) where the internet client library is missing or a
// stand-in: prints what the wrappers answer, and the process log's name.
#include <cstdio>

#include "kom_log.h"
#include "kos_net.h"

int main() {
    KosInternetHandle session = nullptr;
    std::printf("open1=%d\n", kosInternetOpen(&session, "probe", 0, nullptr, nullptr, 0));
    KosInternetHandle again = nullptr;
    std::printf("open2=%d\n", kosInternetOpen(&again, "probe", 0, nullptr, nullptr, 0));
    std::printf("send=%d\n", kosHttpSendRequest(session, nullptr, 0, nullptr, 0));
    std::printf("read=%d\n", kosInternetReadFile(session, nullptr, 0, nullptr));
    std::printf("close=%d\n", kosInternetCloseHandle(session));
    char log[1024] = {};
    komLogFileName(log, sizeof log);
    std::printf("log=%s\n", log);
    return 0;
}

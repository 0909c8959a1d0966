// A child program for the file layer's start-up: the ini file comes from its
// command line (ini=...), and file=<path> names a scratch file. Several
// threads make their first file objects at the same moment; then a direct
// file writes with the I/O threads held, which completes at once only when
// the write ran on the calling thread. Prints:
//   async=<0|1> for each file object made (random-access and direct)
//   supports=<0|1>      KOSFile::getSupportsAsyncIO
//   completedAtOnce=<0|1>
//   result=<n>          the write's result once the I/O threads ran
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "kos_config.h"
#include "kos_direct_file.h"
#include "kos_file.h"

namespace {

std::string option(const char* key) {
    char value[1024];
    getIniFileStringParam(getIniFileName(), "KelpCommandLine", key, "", false, value, sizeof value);
    return value;
}

} // namespace

int main() {
    constexpr int Threads = 4;
    std::vector<int> async(2 * Threads, -1);
    {
        std::vector<std::thread> threads;
        for (int i = 0; i < Threads; ++i)
            threads.emplace_back([i, &async] {
                KOSRandomFile random;
                KOSDirectFile direct;
                async[2 * i] = random.isAsyncIO();
                async[2 * i + 1] = direct.isAsyncIO();
            });
        for (std::thread& t : threads)
            t.join();
    }
    for (int a : async)
        std::printf("async=%d\n", a);
    std::printf("supports=%d\n", KOSFile::getSupportsAsyncIO() ? 1 : 0);

    KOSDirectFile file;
    int err = file.open(option("file").c_str(), KOSFile::ModeReadWrite, KOSFile::ShareAll,
                        KOSFile::AccessNormal, KOSFile::OpenAlways);
    if (err != 0) {
        std::printf("open=%d\n", err);
        return 1;
    }
    DirectBuffer buffer;
    if (buffer.changeSize(4096) != 0 || file.attachBuffer(&buffer) != 0) return 1;
    buffer.putData("probe", 0, 5);
    KOSDirectFile::pauseTransfersForTests(true);
    err = buffer.startWrite(&file, 0, 4096);
    std::printf("completedAtOnce=%d\n", err == 0 && buffer.isIoComplete() ? 1 : 0);
    KOSDirectFile::pauseTransfersForTests(false);
    buffer.waitForIo();
    std::printf("result=%d\n", err != 0 ? err : buffer.getIoResult());
    file.detachBuffer(&buffer);
    file.close();
    std::fflush(stdout);
    return 0;
}

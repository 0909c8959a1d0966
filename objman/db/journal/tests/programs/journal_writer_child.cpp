// Test helper: eight threads append records of random sizes (some spanning
// write buffers) to journal 1 in a directory and sync each under group
// commit; every sync that returned is reported on a pipe as a line
// "<seed> <offset> <length>\n" before the thread goes on. Runs until
// killed, or ends after its record budget. Arguments:
// <directory> <pipe fd> <random seed> <group commit time>.
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <thread>
#include <vector>

#include "journal/tests/journal_write_support.h"
#include "journal/write_journal.h"

int main(int argc, char** argv) {
    if (argc < 5) return 1;
    const char* directory = argv[1];
    const int fd = std::atoi(argv[2]);
    const unsigned seed = unsigned(std::strtoul(argv[3], nullptr, 10));
    const int groupCommitTime = std::atoi(argv[4]);

    zev::WriteJournal journal(nullptr);
    journal.setNumber(1);
    journal.setBlockSize(65536);
    journal.setBuffers(4);
    journal.setBuffersLimit(16);
    journal.setInitialSize(8 << 20); // preallocated: the unwritten tail reads as zeros
    journal.setGroupCommitTime(groupCommitTime);
    if (journal.open(directory, "db0000000001.log",
                     zev::WriteJournal::OpenCreate | zev::WriteJournal::OpenReplace) != 0)
        return 2;
    // Tell the parent the journal exists before any record is acknowledged.
    if (::write(fd, "open\n", 5) != 5) return 3;

    constexpr int Threads = 8;
    constexpr int Budget = 6000;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 random(seed * 31 + unsigned(t));
            for (;;) {
                int n = next.fetch_add(1);
                if (n >= Budget || failed.load()) return;
                uint32_t length =
                    (random() % 23 == 0) ? 66000 + random() % 140000 : 71 + random() % 4000;
                zev::KomLSN lsn;
                if (journaltest::writePattern(journal, length, uint32_t(n), lsn) != 0) {
                    failed.store(true);
                    return;
                }
                zev::KomLSN end = journaltest::lastByteOf(lsn, length);
                if (journal.sync(&end, true) != 0) {
                    failed.store(true);
                    return;
                }
                char line[64];
                int size = std::snprintf(line, sizeof line, "%d %u %u\n", n, lsn.offset, length);
                if (::write(fd, line, size_t(size)) != size) {
                    failed.store(true);
                    return;
                }
            }
        });
    }
    for (auto& t : threads)
        t.join();
    if (failed.load()) return 4;
    return journal.close() == 0 ? 0 : 5;
}

// Journal commits: commits per second and durable syncs per commit with 1,
// 4, 16 and 64 committers sharing one journal (group commit), beside a
// plain write + fdatasync loop on the same file system in the same run.
//
// A commit is one 200-byte record written and synced. The journal runs in
// its two durability modes: write-through (O_DSYNC writes; the durable
// operations are the writer's forced writes) and write-through suppressed
// (the writer's fdatasync calls), the latter also with a 2 ms group commit
// wait. Files go to a fresh directory below the
// current directory (KELP_BENCH_DIR overrides the parent directory).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "journal/journal_records.h"
#include "journal/write_journal.h"

namespace {

constexpr uint32_t RecordLength = 200;
constexpr int CommitsPerCommitter = 64;

std::string benchDirectory() {
    const char* parent = std::getenv("KELP_BENCH_DIR");
    std::string pattern = std::string(parent ? parent : ".") + "/journal-bench-XXXXXX";
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (!::mkdtemp(text.data())) std::abort();
    return text.data();
}

void removeDirectory(const std::string& dir) {
    for (const char* name : {"db0000000001.log", "plain.dat"})
        ::unlink((dir + "/" + name).c_str());
    ::rmdir(dir.c_str());
}

void fillRecord(const zev::JournalRecordPart& part, const zev::JournalDataRecord& record,
                zev::JournalFillProgress& progress) {
    std::memset(part.position, 0x5A, part.available);
    if (part.first) {
        zev::buildControlRecord(part.position, zev::CTL_TRAN_COMMIT, 1);
        zev::AuditRecord::at(part.position)->setLength(record.length);
        zev::AuditWriterFields f{part.timestamp, part.serialNumber, *part.thisLSN, *part.nextLSN};
        zev::setWriterFields(part.position, f);
    }
    progress.first += part.available;
}

void commitBench(benchmark::State& state, bool suppressWriteThrough, int groupCommitTime) {
    const int committers = int(state.range(0));
    const std::string dir = benchDirectory();
    zev::WriteJournal journal(nullptr);
    journal.setNumber(1);
    journal.setBlockSize(65536);
    journal.setBuffers(4);
    journal.setBuffersLimit(100);
    journal.setInitialSize(64 << 20);
    journal.setGroupCommitTime(groupCommitTime);
    journal.setSuppressFFWriteThrough(suppressWriteThrough);
    if (journal.open(dir.c_str(), "db0000000001.log",
                     zev::WriteJournal::OpenCreate | zev::WriteJournal::OpenReplace) != 0) {
        state.SkipWithError("cannot open the journal");
        return;
    }
    std::atomic<int> failures{0};
    uint64_t commits = 0;
    const uint32_t forcedBefore = journal.getForcedWrites();
    const uint32_t syncsBefore = journal.getDataSyncs();
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < committers; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < CommitsPerCommitter; ++i) {
                    uint64_t stamp = 0;
                    zev::KomLSN lsn;
                    zev::JournalDataRecord record;
                    record.formatter = fillRecord;
                    record.length = RecordLength;
                    if (journal.write(record, stamp, &lsn) != 0) {
                        ++failures;
                        return;
                    }
                    zev::KomLSN end(lsn.number,
                                    lsn.offset + zev::auditRecordExtent(RecordLength) - 1);
                    if (journal.sync(&end, false) != 0) ++failures;
                }
            });
        }
        for (auto& t : threads)
            t.join();
        commits += uint64_t(committers) * CommitsPerCommitter;
    }
    const double durable = suppressWriteThrough ? double(journal.getDataSyncs() - syncsBefore)
                                                : double(journal.getForcedWrites() - forcedBefore);
    state.counters["commits_per_s"] =
        benchmark::Counter(double(commits), benchmark::Counter::kIsRate);
    state.counters["durable_syncs_per_commit"] = commits ? durable / double(commits) : 0;
    state.counters["fdatasync_per_commit"] =
        suppressWriteThrough && commits
            ? double(journal.getDataSyncs() - syncsBefore) / double(commits)
            : 0;
    if (failures.load() != 0) state.SkipWithError("a commit failed");
    journal.close();
    removeDirectory(dir);
}

// Group commit time -1 (no wait: commits share a write only when they meet)
// and 2 ms (the syncing commit waits for others to join).
void BM_JournalCommitWriteThrough(benchmark::State& state) {
    commitBench(state, false, -1);
}
void BM_JournalCommitFdatasync(benchmark::State& state) {
    commitBench(state, true, -1);
}
void BM_JournalCommitFdatasyncWait2ms(benchmark::State& state) {
    commitBench(state, true, 2);
}

// The file system's own pace: one write and one fdatasync per "commit".
void BM_PlainFdatasyncLoop(benchmark::State& state) {
    const std::string dir = benchDirectory();
    const std::string path = dir + "/plain.dat";
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) {
        state.SkipWithError("cannot open the file");
        return;
    }
    char block[512];
    std::memset(block, 0x5A, sizeof block);
    uint64_t offset = 0;
    uint64_t syncs = 0;
    for (auto _ : state) {
        if (::pwrite(fd, block, sizeof block, off_t(offset)) != ssize_t(sizeof block) ||
            ::fdatasync(fd) != 0) {
            state.SkipWithError("write or fdatasync failed");
            break;
        }
        offset += sizeof block;
        ++syncs;
    }
    state.counters["commits_per_s"] =
        benchmark::Counter(double(syncs), benchmark::Counter::kIsRate);
    state.counters["fdatasync_per_commit"] = 1;
    ::close(fd);
    removeDirectory(dir);
}

} // namespace

BENCHMARK(BM_PlainFdatasyncLoop)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_JournalCommitWriteThrough)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->UseRealTime()
    ->MinTime(1.0);
BENCHMARK(BM_JournalCommitFdatasync)->Arg(1)->Arg(4)->Arg(16)->Arg(64)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_JournalCommitFdatasyncWait2ms)
    ->Arg(1)
    ->Arg(4)
    ->Arg(16)
    ->Arg(64)
    ->UseRealTime()
    ->MinTime(1.0);

BENCHMARK_MAIN();

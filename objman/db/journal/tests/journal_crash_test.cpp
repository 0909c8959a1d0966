// Crash safety of group commit: a child process (journal_writer_child) has
// eight threads append and sync records; it is killed with SIGKILL after a
// random number of acknowledged syncs. Afterwards every acknowledged record
// is in the journal, intact, serial numbers run without a gap from 1, the
// stream ends in a trailer, zeros, or the torn next record, and the journal
// reader reads the same records and ends at the trailer or with 3135.
//
// KELP_JOURNAL_KILLS sets the number of runs (default 20); the soak script
// scripts/soak-journal runs thousands.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <random>
#include <string>

#include "journal/read_journal.h"
#include "journal/tests/journal_write_support.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "tests/support/journal_walk.h"

KELPTEST_OWN_INI_FILE();

namespace {

struct Ack {
    uint32_t offset;
    uint32_t length;
};

// Reads the journal forward with the journal reader: the records read and
// the result that ended the walk (0 at the trailer).
struct ReaderWalk {
    size_t records = 0;
    int end = -1;
};
ReaderWalk readForwardAll(const std::string& dir) {
    ReaderWalk walk;
    zev::ReadJournal reader(nullptr);
    walk.end = reader.open(dir.c_str(), "db0000000001.log", 0);
    if (walk.end != 0) return walk;
    zev::ReadBufferPool* pool = nullptr;
    if (reader.allocateReadPool(pool) != 0 || reader.attachReadPool(pool) != 0) {
        walk.end = -2;
        return walk;
    }
    uint32_t offset = zev::LogHeaderRecord::Size;
    for (;;) {
        zev::AuditRecord* record = nullptr;
        int rc = reader.readForward(pool, record, offset);
        if (rc != 0 || record->isTrailer()) {
            walk.end = rc;
            break;
        }
        ++walk.records;
        offset = record->getNextLSN().offset;
    }
    reader.detachReadPool(pool);
    zev::ReadBufferPool::deallocate(pool);
    reader.close();
    return walk;
}

// Reads "<seed> <offset> <length>" lines; stops after `limit` acks (0: none).
class AckReader {
public:
    explicit AckReader(int fd) : _file(fdopen(fd, "r")) {}
    ~AckReader() {
        if (_file) std::fclose(_file);
    }
    // False at the end of the pipe.
    bool next() {
        char line[128];
        if (!std::fgets(line, sizeof line, _file)) return false;
        int seed;
        unsigned offset, length;
        if (std::sscanf(line, "%d %u %u", &seed, &offset, &length) == 3)
            acks[seed] = Ack{offset, length};
        return true;
    }
    std::map<int, Ack> acks;

private:
    FILE* _file;
};

int runs() {
    const char* text = std::getenv("KELP_JOURNAL_KILLS");
    int n = text ? std::atoi(text) : 20;
    return n > 0 ? n : 20;
}

TEST(JournalCrashTest, EveryAcknowledgedRecordSurvivesAKill) {
    std::mt19937 random(std::random_device{}());
    const int total = runs();
    for (int run = 0; run < total; ++run) {
        const unsigned seed = unsigned(random());
        const int groupCommitTime = (run % 3 == 0) ? -1 : (run % 3 == 1 ? 0 : 2);
        const size_t killAfter = 1 + random() % 600;
        SCOPED_TRACE(::testing::Message() << "run " << run << " seed " << seed << " kill after "
                                          << killAfter << " group commit " << groupCommitTime);
        kelptest::TempDir dir;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
        kelptest::Child child = kelptest::Child::spawn(
            {kelptest::program("journal_writer_child"), dir.path(), std::to_string(fds[1]),
             std::to_string(seed), std::to_string(groupCommitTime)});
        ::close(fds[1]);
        AckReader reader(fds[0]);
        ASSERT_TRUE(reader.next()) << "the child did not open its journal";
        while (reader.acks.size() < killAfter && reader.next()) {
        }
        child.kill();
        while (reader.next()) {
        }
        EXPECT_TRUE(child.status() == -SIGKILL || child.status() == 0) << child.status();

        auto walk = journaltest::walkJournal(dir.file("db0000000001.log"));
        std::map<uint32_t, const zev::AuditRecord*> byOffset;
        for (size_t i = 0; i < walk.records.size(); ++i) {
            const zev::AuditRecord* r = walk.records[i].record();
            ASSERT_EQ(r->getSerialNumber(), i + 1) << "serial numbers must run without a gap";
            byOffset[walk.records[i].offset] = r;
        }
        for (const auto& [seedNumber, ack] : reader.acks) {
            auto it = byOffset.find(ack.offset);
            ASSERT_NE(it, byOffset.end())
                << "acknowledged record " << seedNumber << " at " << ack.offset << " is missing";
            EXPECT_EQ(it->second->getLength(), ack.length);
            EXPECT_EQ(journaltest::recordSeed(it->second), uint32_t(seedNumber));
            EXPECT_TRUE(journaltest::bodyMatches(it->second, uint32_t(seedNumber)));
        }
        // The journal reader reads the same records and ends at the trailer
        // or at a partial record (3135), never at "corruption".
        ReaderWalk read = readForwardAll(dir.path());
        EXPECT_EQ(read.records, walk.records.size());
        EXPECT_TRUE(read.end == 0 || read.end == 3135) << read.end;
        switch (walk.end) {
        case journaltest::StreamEnd::Trailer:
        case journaltest::StreamEnd::Zeros:
            break;
        case journaltest::StreamEnd::Damaged: {
            // Only the record being written when the child died: the next
            // serial number, failing its frame or checksum.
            const uint8_t* at = walk.file.data() + walk.endOffset;
            if (walk.endOffset + zev::AuditHeaderLength <= walk.file.size() &&
                zev::isRecordStart(at)) {
                EXPECT_EQ(zev::AuditRecord::at(at)->getSerialNumber(), walk.records.size() + 1);
            }
            EXPECT_TRUE(walk.damage == 3098 || walk.damage == 3065) << walk.damage;
            break;
        }
        case journaltest::StreamEnd::FileEnd:
            ADD_FAILURE() << "the stream runs to the end of the file";
            break;
        }
    }
}

} // namespace

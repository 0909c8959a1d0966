// Test helper: walks a journal file's record stream from offset 128 with the
// format's own checks (verifyRecord), the way a reader would, and tells how
// the stream ends.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "journal/journal_file.h"
#include "journal/journal_records.h"
#include "kelp_test_support.h"

namespace journaltest {

enum class StreamEnd { Trailer, Zeros, Damaged, FileEnd };

struct WalkedRecord {
    uint32_t offset;
    std::vector<uint8_t> bytes; // the record's length bytes
    const zev::AuditRecord* record() const { return zev::AuditRecord::at(bytes.data()); }
};

struct JournalWalk {
    zev::LogHeaderRecord header;
    std::vector<WalkedRecord> records;
    StreamEnd end = StreamEnd::FileEnd;
    uint32_t endOffset = 0;
    int damage = 0;           // verifyRecord's result at a damaged end
    uint32_t trailerLast = 0; // the trailer's last-record offset
    std::vector<uint8_t> file;
};

inline bool allZero(const std::vector<uint8_t>& bytes, size_t from, size_t to) {
    for (size_t i = from; i < to && i < bytes.size(); ++i)
        if (bytes[i] != 0) return false;
    return true;
}

inline JournalWalk walkJournal(const std::string& path) {
    JournalWalk walk;
    std::string text = kelptest::readFile(path);
    walk.file.assign(text.begin(), text.end());
    if (walk.file.size() < zev::LogHeaderRecord::Size) return walk;
    std::memcpy(walk.header.bytes, walk.file.data(), zev::LogHeaderRecord::Size);
    const uint32_t number = walk.header.getJournalNumber();
    uint32_t offset = zev::LogHeaderRecord::Size;
    const size_t size = walk.file.size();
    for (;;) {
        walk.endOffset = offset;
        if (offset + 5 > size) {
            walk.end = StreamEnd::FileEnd;
            return walk;
        }
        const uint8_t* at = walk.file.data() + offset;
        if (zev::isTrailer(at)) {
            walk.end = StreamEnd::Trailer;
            if (offset + zev::AuditTrailerLength <= size)
                walk.trailerLast = zev::le::getU32(at + zev::TrailerOffset::LastRecord);
            return walk;
        }
        if (allZero(walk.file, offset, std::min<size_t>(size, offset + 512))) {
            walk.end = StreamEnd::Zeros;
            return walk;
        }
        int rc = zev::verifyRecord(at, uint32_t(size - offset), offset, number, true);
        if (rc != 0) {
            walk.end = StreamEnd::Damaged;
            walk.damage = rc;
            return walk;
        }
        const zev::AuditRecord* r = zev::AuditRecord::at(at);
        walk.records.push_back({offset, std::vector<uint8_t>(at, at + r->getLength())});
        offset = r->getNextLSN().offset;
    }
}

} // namespace journaltest

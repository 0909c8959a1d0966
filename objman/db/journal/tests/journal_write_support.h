// Test helper: records with a recognisable body, written through the data
// form of WriteJournal::write, and a writer opened on a fresh journal.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "journal/journal_records.h"
#include "journal/write_journal.h"

namespace journaltest {

// A record image of the given length whose body after the subtype is a
// pattern derived from seed; the writer's fields are left zero.
inline std::vector<uint8_t> patternRecord(uint32_t length, uint32_t seed) {
    std::vector<uint8_t> image(length, 0);
    zev::AuditRecord* r = zev::AuditRecord::at(image.data());
    r->setSyncWord();
    r->setType(zev::LOG_MISC);
    r->setLength(length);
    image[zev::AuditOffset::Subtype] = zev::MISC_EMBEDDED_FILE_CHUNK;
    zev::le::putU32(image.data() + zev::AuditOffset::Subtype + 1, seed);
    for (uint32_t i = zev::AuditOffset::Subtype + 5; i < length; ++i)
        image[i] = uint8_t((seed * 131u + i * 7u) >> 3);
    return image;
}

inline bool bodyMatches(const zev::AuditRecord* r, uint32_t seed) {
    std::vector<uint8_t> expected = patternRecord(r->getLength(), seed);
    return std::memcmp(r->bytes() + zev::AuditOffset::Body,
                       expected.data() + zev::AuditOffset::Body,
                       r->getLength() - zev::AuditOffset::Body) == 0;
}

inline uint32_t recordSeed(const zev::AuditRecord* r) {
    return zev::le::getU32(r->bytes() + zev::AuditOffset::Subtype + 1);
}

// Copies the image in the writer's chunks and stamps the writer's fields.
inline void copyImage(const zev::JournalRecordPart& part, const zev::JournalDataRecord& record,
                      zev::JournalFillProgress& progress) {
    std::memcpy(part.position, static_cast<const uint8_t*>(record.data1) + progress.first,
                part.available);
    if (part.first) {
        zev::AuditWriterFields f;
        f.timestamp = part.timestamp;
        f.serialNumber = part.serialNumber;
        f.thisLSN = *part.thisLSN;
        f.nextLSN = *part.nextLSN;
        zev::setWriterFields(part.position, f);
    }
    progress.first += part.available;
}

// Fills a switch record (the control formatter of writeAndSwitch).
inline void fillSwitch(const zev::JournalRecordPart& part, uint32_t, void*) {
    std::memset(part.position, 0, part.available);
    zev::buildControlRecord(part.position, zev::CTL_AUDIT_SWITCH, 0);
    zev::AuditWriterFields f;
    f.timestamp = part.timestamp;
    f.serialNumber = part.serialNumber;
    f.thisLSN = *part.thisLSN;
    f.nextLSN = *part.nextLSN;
    zev::setWriterFields(part.position, f);
}

// Writes a pattern record; returns the writer's result.
inline int writePattern(zev::WriteJournal& journal, uint32_t length, uint32_t seed,
                        zev::KomLSN& lsn) {
    std::vector<uint8_t> image = patternRecord(length, seed);
    uint64_t timestamp = 0;
    zev::JournalDataRecord record;
    record.formatter = copyImage;
    record.length = length;
    record.data1 = image.data();
    record.length1 = length;
    return journal.write(record, timestamp, &lsn);
}

// The last byte of a record's extent (record + checksum word).
inline zev::KomLSN lastByteOf(const zev::KomLSN& lsn, uint32_t length) {
    return zev::KomLSN(lsn.number, lsn.offset + zev::auditRecordExtent(length) - 1);
}

} // namespace journaltest

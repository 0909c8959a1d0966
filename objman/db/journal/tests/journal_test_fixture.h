// Test helpers for journal files: records built into byte vectors, a
// journal image assembled record by record (header, records with their
// checksum words, fill, trailer) and written to a real file, and a minimal
// JournalFile that opens a journal for reading.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "files/base_file.h"
#include "journal/journal_file.h"
#include "journal/journal_records.h"
#include "kelp_test_support.h"

namespace jtest {

using Bytes = std::vector<uint8_t>;

// Runs a record builder twice: once for the length, once to fill.
template <class Build> Bytes record(Build build) {
    uint32_t length = build(nullptr);
    Bytes bytes(length);
    uint32_t written = build(bytes.data());
    EXPECT_EQ(written, length);
    return bytes;
}

// A journal file in memory.
class JournalImage {
public:
    static constexpr uint32_t Sector = 512;
    static constexpr uint64_t CreateTime = 133000000000000000ull;

    explicit JournalImage(uint32_t number, int utcBias = 0) : number_(number) {
        bytes_.resize(zev::LogHeaderRecord::Size);
        header_.formatNew(number, 65536, CreateTime, utcBias, 0);
    }

    // Appends a record: the writer's header fields, then its checksum word
    // (unless withChecksum is false), then fill bytes 0xEF. Returns its offset.
    uint32_t append(Bytes record, uint32_t fill = 0, bool withChecksum = true) {
        uint32_t offset = uint32_t(bytes_.size());
        uint32_t extent = uint32_t(record.size()) + (withChecksum ? zev::AuditChecksumLength : 0);
        zev::AuditWriterFields fields;
        fields.timestamp = CreateTime + serial_ + 1;
        fields.serialNumber = ++serial_;
        fields.thisLSN = zev::KomLSN(number_, offset);
        fields.nextLSN = zev::KomLSN(number_, offset + extent + fill);
        zev::setWriterFields(record.data(), fields);
        if (withChecksum) record.resize(record.size() + zev::AuditChecksumLength);
        if (withChecksum) zev::setAuditChecksum(record.data());
        bytes_.insert(bytes_.end(), record.begin(), record.end());
        bytes_.insert(bytes_.end(), fill, zev::AUDIT_FILL_BYTE);
        lastRecord_ = offset;
        return offset;
    }

    // The trailer at the end of the stream, fill to the end of its sector,
    // the header's end of file and checksum; then zeros up to padTo bytes.
    void finish(uint32_t padTo = 0) {
        uint32_t end = uint32_t(bytes_.size());
        bytes_.resize(end + zev::AuditTrailerLength);
        zev::putTrailer(bytes_.data() + end, lastRecord_);
        size_t sectorEnd = (bytes_.size() + Sector - 1) / Sector * Sector;
        bytes_.resize(sectorEnd, zev::AUDIT_FILL_BYTE);
        if (padTo > bytes_.size()) bytes_.resize(padTo, 0);
        header_.setEndOfFile(end);
        header_.storeChecksum();
        std::memcpy(bytes_.data(), header_.bytes, zev::LogHeaderRecord::Size);
        end_ = end;
    }

    void write(const std::string& path) const {
        kelptest::writeFile(path, std::string(bytes_.begin(), bytes_.end()));
    }

    Bytes& bytes() { return bytes_; }
    zev::LogHeaderRecord& header() { return header_; }
    uint32_t end() const { return end_; }
    uint64_t serial() const { return serial_; }

private:
    uint32_t number_;
    Bytes bytes_;
    zev::LogHeaderRecord header_;
    uint64_t serial_ = 0;
    uint32_t lastRecord_ = 0;
    uint32_t end_ = 0;
};

// A journal opened for reading, with the base's header checks.
class TestJournal : public zev::JournalFile {
public:
    explicit TestJournal(zev::EngineContext* context = nullptr)
        : JournalFile(context, "TestJournal Lock") {}
    ~TestJournal() override { close(); }

    int open(const char* directory, const char* fileName, unsigned) override {
        takeLock();
        int rc = _openFile(directory, fileName, KOSFile::ModeRead, KOSFile::ShareAll,
                           KOSFile::OpenUnbuffered | KOSFile::OpenQuiet);
        dropLock();
        if (rc != 0) return zev::BaseFile::mapIOError(rc);
        return _initialiseOnOpen ? initialise() : 0;
    }
    int initialise() override {
        takeLock();
        int rc = _readHeader();
        if (rc == 0 && _header.hasLevel(zev::LogHeaderRecord::Level60)) {
            _convertHeader();
            rc = 3097;
        } else if (rc == 0) {
            rc = _checkHeaderChecksum();
        }
        if (rc == 0 || rc == 3097) _number = _header.getJournalNumber();
        dropLock();
        return rc;
    }
    int close() override {
        takeLock();
        int rc = _closeFile();
        dropLock();
        return rc;
    }
    // Exposes the protected header check.
    int checkHeader() { return _checkHeaderChecksum(); }
};

} // namespace jtest

// Journal files made byte by byte for the reader's tests: the header, records
// built with the record builders and framed as a writer frames them (writer
// fields, checksum word, optional fill), and the trailer. Keeps where every
// record lies so that tests can compare what a reader returns.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "journal/journal_file.h"
#include "journal/journal_records.h"

namespace journaltest {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t JournalNumber = 42;
// The trailer's sector is filled to this unit, which every sector size divides.
constexpr uint32_t FillUnit = 4096;
constexpr uint32_t BlockSize = 128 * 1024;

struct PlacedRecord {
    uint32_t offset = 0;
    uint32_t length = 0;
    uint32_t extent = 0; // to the next record: length, checksum word, fill
    uint64_t serial = 0;
};

class JournalImage {
public:
    // format60: the previous format (6.0 header, records without checksums).
    explicit JournalImage(bool format60 = false, uint32_t number = JournalNumber, uint32_t seed = 7)
        : format60_(format60), number_(number), rng_(seed) {
        bytes.assign(zev::LogHeaderRecord::Size, 0);
        if (!format60) {
            zev::LogHeaderRecord header;
            header.formatNew(number, 65536, 133000000000000000ull, -60, 0);
            std::memcpy(bytes.data(), header.bytes, zev::LogHeaderRecord::Size);
        } else {
            using O = zev::LogHeaderRecord::Offset60;
            bytes[O::Tag] = zev::LogHeaderRecord::Tag;
            zev::le::putU32(&bytes[O::Length], zev::LogHeaderRecord::Size);
            std::memcpy(&bytes[O::Level], "06.00", 6);
            zev::le::putU32(&bytes[O::Number], number);
            zev::le::putU32(&bytes[O::CreateTime], 1000);
            zev::le::putU32(&bytes[O::UpdateTime], 2000);
            zev::le::putU32(&bytes[O::EndOfFile], 128);
        }
    }

    bool format60() const { return format60_; }
    uint32_t size() const { return uint32_t(bytes.size()); }

    // Frames one record as the writer does and appends it, followed by fill
    // bytes 0xEF (a write buffer closed after it).
    const PlacedRecord& append(Bytes record, uint32_t fill = 0) {
        const uint32_t offset = size();
        const uint32_t length = uint32_t(record.size());
        const uint32_t extent = length + (format60_ ? 0 : zev::AuditChecksumLength) + fill;
        zev::AuditWriterFields fields;
        fields.timestamp = 133000000000000000ull + serial_;
        fields.serialNumber = ++serial_;
        fields.thisLSN = zev::KomLSN(number_, offset);
        fields.nextLSN = zev::KomLSN(number_, offset + extent);
        zev::setWriterFields(record.data(), fields);
        if (!format60_) {
            // The journal's own checksum word, right after the record.
            record.resize(length + zev::AuditChecksumLength);
            zev::setAuditChecksum(record.data());
        }
        bytes.insert(bytes.end(), record.begin(), record.end());
        bytes.insert(bytes.end(), fill, zev::AUDIT_FILL_BYTE);
        records.push_back({offset, length, extent, serial_});
        return records.back();
    }

    // An after-image update record with dataLength random data bytes.
    const PlacedRecord& appendUpdate(uint32_t dataLength, uint32_t fill = 0) {
        Bytes data(dataLength);
        for (auto& b : data)
            b = uint8_t(rng_());
        zev::UpdateFields fields;
        fields.subtype = zev::UPD_AFTER;
        fields.kind = 1;
        fields.fileNumber = 11;
        fields.fileAddress = 0x1000 + size();
        fields.priorLength = dataLength;
        uint32_t length = zev::buildUpdateRecord(nullptr, zev::LOG_UPDATE, fields, data.data(),
                                                 dataLength, nullptr, 0);
        Bytes record(length);
        zev::buildUpdateRecord(record.data(), zev::LOG_UPDATE, fields, data.data(), dataLength,
                               nullptr, 0);
        return append(std::move(record), fill);
    }

    const PlacedRecord& appendControl(uint8_t subtype, uint32_t fill = 0) {
        Bytes record(zev::ControlRecordLength);
        zev::buildControlRecord(record.data(), subtype, 3);
        return append(std::move(record), fill);
    }

    // Appends updates so that the next record begins exactly at target.
    void landAt(uint32_t target) {
        const uint32_t overhead = zev::UpdateHeaderLength + (format60_ ? 0 : 4);
        while (target - size() > 4000 + 2 * overhead)
            appendUpdate(4000);
        appendUpdate(target - size() - overhead);
    }

    // A mix of control records, small updates and updates larger than a
    // 128 KB block, some followed by fill.
    void appendRandom(int count) {
        for (int i = 0; i < count; ++i) {
            uint32_t pick = rng_() % 100;
            uint32_t fill = rng_() % 100 < 10 ? rng_() % 400 : 0;
            if (pick < 8)
                appendUpdate(100000 + rng_() % 200000, fill);
            else if (pick < 25)
                appendControl(uint8_t('1' + rng_() % 8), fill);
            else
                appendUpdate(1 + rng_() % 4000, fill);
        }
    }

    // A block boundary at least 5000 bytes ahead.
    uint32_t nextBoundary() const {
        uint32_t boundary = (size() / BlockSize + 1) * BlockSize;
        return boundary - size() < 5000 ? boundary + BlockSize : boundary;
    }

    // The trailer after the last record, then fill to the end of its unit.
    void finish() {
        trailerOffset = size();
        uint8_t trailer[zev::AuditTrailerLength];
        zev::putTrailer(trailer, records.empty() ? 0 : records.back().offset);
        bytes.insert(bytes.end(), trailer, trailer + sizeof trailer);
        while (bytes.size() % FillUnit)
            bytes.push_back(zev::AUDIT_FILL_BYTE);
    }

    void write(const std::string& path) const {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    }

    // Whether the record's bytes [offset, offset + length) equal these.
    bool same(const PlacedRecord& placed, const zev::AuditRecord* record) const {
        return record && record->getLength() == placed.length &&
               std::memcmp(record->bytes(), bytes.data() + placed.offset, placed.length) == 0;
    }

    Bytes bytes;
    std::vector<PlacedRecord> records;
    uint32_t trailerOffset = 0;

private:
    bool format60_;
    uint32_t number_;
    uint64_t serial_ = 0;
    std::mt19937 rng_;
};

// The standard test journal: random records, a record header and a record
// split by block boundaries, and a trailer split by one.
inline JournalImage standardJournal(uint32_t seed = 7) {
    JournalImage journal(false, JournalNumber, seed);
    journal.appendRandom(40);
    journal.landAt(journal.nextBoundary() - 30); // a header split
    journal.appendUpdate(3000);
    journal.appendRandom(40);
    journal.landAt(journal.nextBoundary() - 2 - (zev::UpdateHeaderLength + 500));
    journal.appendUpdate(500); // its checksum word split
    journal.appendRandom(20);
    journal.landAt(journal.nextBoundary() - 4); // the trailer split
    journal.finish();
    return journal;
}

} // namespace journaltest

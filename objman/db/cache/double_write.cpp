// The side file of torn-write protection (see double_write.h).
#include "cache/double_write.h"

#include <cstring>

#include "db_errors.h"
#include "files/base_file.h"
#include "files/db_record.h"
#include "journal/journal_records.h"

namespace zev {

namespace {

constexpr uint8_t HeaderMagic[4] = {'K', 'D', 'W', 'H'};
constexpr uint8_t BatchMagic[4] = {'K', 'D', 'W', 'B'};
constexpr uint32_t Version = 2;
constexpr uint32_t Version1HeaderSize = 32;

uint32_t batchHeaderSize(uint32_t version) {
    return version == 1 ? Version1HeaderSize : DoubleWrite::BatchHeaderSize;
}

bool readWhole(KOSRandomFile& file, void* buffer, uint64_t offset, uint32_t length) {
    unsigned got = length;
    return file.read(buffer, offset, &got) == 0 && got == length;
}

uint32_t crc(const void* data, uint32_t length) {
    return foldAuditChecksum(0xFFFFFFFFu, data, length) ^ 0xFFFFFFFFu;
}

// A batch header read back: valid when its magic and CRC match.
struct BatchHeader {
    uint64_t generation = 0;
    uint32_t sequence = 0;
    uint32_t count = 0;
    uint32_t payloadLength = 0;
    uint32_t payloadCrc = 0;
    KomLSN durable;

    void store(uint8_t* p) const {
        std::memcpy(p, BatchMagic, 4);
        le::putU64(p + 4, generation);
        le::putU32(p + 12, sequence);
        le::putU32(p + 16, count);
        le::putU32(p + 20, payloadLength);
        le::putU32(p + 24, payloadCrc);
        le::putU32(p + 28, durable.number);
        le::putU32(p + 32, durable.offset);
        le::putU32(p + 36, crc(p, 36));
    }
    bool load(const uint8_t* p, uint32_t version) {
        const uint32_t at = batchHeaderSize(version) - 4;
        if (std::memcmp(p, BatchMagic, 4) != 0 || le::getU32(p + at) != crc(p, at)) return false;
        generation = le::getU64(p + 4);
        sequence = le::getU32(p + 12);
        count = le::getU32(p + 16);
        payloadLength = le::getU32(p + 20);
        payloadCrc = le::getU32(p + 24);
        if (version != 1) durable = KomLSN(le::getU32(p + 28), le::getU32(p + 32));
        return true;
    }
};

// The generation and version of the file's header; false when it is not a
// whole header of a known version.
bool readFileHeader(KOSRandomFile& file, uint64_t& generation, uint32_t& version) {
    uint8_t header[20] = {};
    if (!readWhole(file, header, 0, sizeof header) || std::memcmp(header, HeaderMagic, 4) != 0 ||
        le::getU32(header + 16) != crc(header, 16))
        return false;
    version = le::getU32(header + 4);
    generation = le::getU64(header + 8);
    return version == 1 || version == Version;
}

} // namespace

DoubleWrite::~DoubleWrite() {
    close();
}

int DoubleWrite::open(const std::string& directory) {
    close();
    const std::string path = directory + FileName;
    int rc = _file.open(path.c_str(), KOSFile::ModeReadWrite, KOSFile::ShareExclusive,
                        KOSFile::AccessNormal, KOSFile::OpenAlways | KOSFile::OpenQuiet);
    if (rc != 0) return BaseFile::mapIOError(rc);
    _open = true;
    _generation = 0;
    _version = Version;
    if (!readFileHeader(_file, _generation, _version)) {
        _generation = 0;
        _version = Version;
    }
    // Nothing is appended before reset() fixes where the batches go.
    _sequence = 0;
    _end = 0;
    _touched.clear();
    return 0;
}

void DoubleWrite::close() {
    if (!_open) return;
    _file.close();
    _open = false;
    _staging.clear();
    _staging.shrink_to_fit();
}

int DoubleWrite::writeHeader() {
    uint8_t header[20] = {};
    std::memcpy(header, HeaderMagic, 4);
    le::putU32(header + 4, Version);
    le::putU64(header + 8, _generation);
    le::putU32(header + 16, crc(header, 16));
    int rc = _file.write(header, 0, sizeof header);
    if (rc == 0) rc = _file.commit();
    return rc == 0 ? 0 : BaseFile::mapIOError(rc);
}

int DoubleWrite::reset() {
    if (!_open) return DB_ERR_FILE_NOT_OPEN;
    ++_generation;
    if (int rc = writeHeader(); rc != 0) {
        _end = 0; // no appends on an unknown generation
        return rc;
    }
    _version = Version;
    _sequence = 0;
    _end = HeaderArea;
    _touched.clear();
    return 0;
}

int DoubleWrite::append(const std::vector<Image>& images, const KomLSN& durable) {
    if (!_open || _end < HeaderArea) return DB_ERR_FILE_NOT_OPEN;
    if (images.empty()) return 0;
    uint64_t payload = 0;
    for (const Image& image : images)
        payload += ImageHeaderSize + image.length;
    if (payload > 0xFFFFFFFFu - BatchHeaderSize) return DB_ERR_NO_MEMORY;
    _staging.resize(BatchHeaderSize + size_t(payload));
    uint8_t* p = _staging.data() + BatchHeaderSize;
    for (const Image& image : images) {
        le::putU16(p, image.fileNumber);
        le::putU16(p + 2, 0);
        le::putU32(p + 4, image.length);
        le::putU64(p + 8, image.offset);
        std::memcpy(p + ImageHeaderSize, image.bytes, image.length);
        p += ImageHeaderSize + image.length;
    }
    BatchHeader h;
    h.generation = _generation;
    h.sequence = _sequence;
    h.count = uint32_t(images.size());
    h.payloadLength = uint32_t(payload);
    h.payloadCrc = crc(_staging.data() + BatchHeaderSize, h.payloadLength);
    h.durable = durable;
    h.store(_staging.data());
    int rc = _file.write(_staging.data(), _end, unsigned(_staging.size()));
    if (rc == 0) rc = _file.commit();
    if (rc != 0) return BaseFile::mapIOError(rc);
    _end += _staging.size();
    ++_sequence;
    for (const Image& image : images)
        _touched.insert(image.fileNumber);
    return 0;
}

int DoubleWrite::replay(const Sink& sink, uint32_t& count) {
    count = 0;
    if (!_open) return DB_ERR_FILE_NOT_OPEN;
    uint64_t at = HeaderArea;
    std::vector<uint8_t> payload;
    const uint32_t headerSize = batchHeaderSize(_version);
    for (uint32_t sequence = 0;; ++sequence) {
        uint8_t raw[BatchHeaderSize];
        if (!readWhole(_file, raw, at, headerSize)) break;
        BatchHeader h;
        if (!h.load(raw, _version) || h.generation != _generation || h.sequence != sequence ||
            h.payloadLength > MaxBatchPayload)
            break;
        payload.resize(h.payloadLength);
        if (h.payloadLength != 0 &&
            !readWhole(_file, payload.data(), at + headerSize, h.payloadLength))
            break;
        if (crc(payload.data(), h.payloadLength) != h.payloadCrc) break;
        // A whole batch: its images are checked against the payload bounds
        // before any is handed over.
        bool sound = true;
        uint64_t p = 0;
        for (uint32_t i = 0; i < h.count && sound; ++i) {
            if (p + ImageHeaderSize > h.payloadLength) {
                sound = false;
                break;
            }
            const uint32_t length = le::getU32(payload.data() + p + 4);
            if (length > h.payloadLength - p - ImageHeaderSize) sound = false;
            p += ImageHeaderSize + uint64_t(length);
        }
        if (!sound || p != h.payloadLength) break;
        p = 0;
        for (uint32_t i = 0; i < h.count; ++i) {
            const uint8_t* e = payload.data() + p;
            const uint32_t length = le::getU32(e + 4);
            if (int rc = sink(le::getU16(e), le::getU64(e + 8), e + ImageHeaderSize, length);
                rc != 0)
                return rc;
            ++count;
            p += ImageHeaderSize + uint64_t(length);
        }
        at += headerSize + h.payloadLength;
    }
    return 0;
}

int DoubleWrite::durablePositionIn(const std::string& directory, KomLSN& durable) {
    durable = KomLSN();
    KOSRandomFile file;
    const std::string path = directory + FileName;
    int rc = file.open(path.c_str(), KOSFile::ModeRead, KOSFile::ShareAll, KOSFile::AccessNormal,
                       KOSFile::OpenQuiet);
    if (rc != 0) return BaseFile::mapIOError(rc);
    uint64_t generation = 0;
    uint32_t version = 0;
    if (readFileHeader(file, generation, version)) {
        const uint32_t headerSize = batchHeaderSize(version);
        uint64_t at = HeaderArea;
        for (uint32_t sequence = 0;; ++sequence) {
            uint8_t raw[BatchHeaderSize];
            BatchHeader h;
            if (!readWhole(file, raw, at, headerSize) || !h.load(raw, version) ||
                h.generation != generation || h.sequence != sequence ||
                h.payloadLength > MaxBatchPayload)
                break;
            if (durable < h.durable) durable = h.durable;
            at += headerSize + h.payloadLength;
        }
    }
    file.close();
    return 0;
}

} // namespace zev

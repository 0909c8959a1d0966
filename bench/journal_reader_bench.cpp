// Journal reading: a journal reader session's nextRecord without filters
// (every record returned, its facts decoded) beside the journal reader's
// own forward read (readForward from record to record) over the same
// 64 MiB journal, in the same run and the same open mode (unbuffered, as
// the tools and sessions read).
//
// The journal is built once, record by record, as a database writes it:
// transactions of a begin, object updates as before-image deltas of
// 200-byte objects, an object create and a commit, and every twentieth
// transaction a 16 KB blob segment update. Files go to a fresh directory
// below the current directory (KELP_BENCH_DIR overrides the parent).
// Counters: records_per_s and MiB_per_s.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/db_names.h"
#include "files/db_record.h"
#include "journal/delta_image.h"
#include "journal/read_journal.h"
#include "kji_session.h"
#include "tests/support/journal_test_image.h"

namespace {

using journaltest::Bytes;

constexpr uint32_t JournalBytes = 64u << 20;
constexpr unsigned OpenMode = 0x100; // unbuffered, no prompt

std::string benchDirectory() {
    const char* parent = std::getenv("KELP_BENCH_DIR");
    std::string pattern = std::string(parent ? parent : ".") + "/journal-reader-bench-XXXXXX";
    std::vector<char> text(pattern.begin(), pattern.end());
    text.push_back('\0');
    if (!::mkdtemp(text.data())) std::abort();
    return text.data();
}

Bytes storedImage(uint8_t type, uint32_t oidAt, const DskObjectId& oid, uint32_t length,
                  uint8_t seed) {
    Bytes image(length, 0);
    zev::setRecordTag(image.data(), type, length);
    for (uint32_t i = oidAt + zev::DskObjectIdLength; i + 5 < length; ++i)
        image[i] = uint8_t(seed + i * 3);
    zev::le::putDskObjectId(image.data() + oidAt, oid);
    zev::setRecordChecksum(image.data());
    return image;
}

// A before-image delta update record changing `before` into `after`.
Bytes biDeltaRecord(const Bytes& before, const Bytes& after, uint8_t kind, uint32_t oidAt,
                    uint64_t tranId) {
    const uint32_t newLength = uint32_t(after.size()) - zev::RecordOverhead;
    const uint32_t size = uint32_t(before.size()) + newLength + 24;
    Bytes data(zev::DeltaPrefixLength + size, 0);
    zev::DeltaHeader header;
    zev::buildBiDelta(data.data() + zev::DeltaPrefixLength, size, header, before.data(),
                      uint32_t(before.size()), nullptr, 0, after.data() + zev::RecordTagSize,
                      newLength);
    header.encode(data.data());
    std::memcpy(data.data() + zev::DeltaPrefixOidOffset, before.data() + oidAt,
                zev::DskObjectIdLength);
    data.resize(zev::DeltaPrefixLength + header.length);
    zev::UpdateFields fields{zev::UPD_BI_DELTA, kind, 11, 4096, uint32_t(before.size())};
    Bytes record(zev::buildUpdateRecord(nullptr, zev::LOG_UPDATE, fields, data.data(),
                                        uint32_t(data.size()), nullptr, 0));
    zev::buildUpdateRecord(record.data(), zev::LOG_UPDATE, fields, data.data(),
                           uint32_t(data.size()), nullptr, 0);
    zev::AuditRecord::at(record.data())->setTranId(tranId);
    return record;
}

Bytes createRecord(const Bytes& image, uint64_t tranId) {
    const uint8_t option = 0;
    zev::UpdateFields fields{zev::UPD_CREATE, 1, 11, 8192, uint32_t(image.size())};
    Bytes record(zev::buildUpdateRecord(nullptr, zev::LOG_UPDATE, fields, &option, 1,
                                        image.data(), uint32_t(image.size())));
    zev::buildUpdateRecord(record.data(), zev::LOG_UPDATE, fields, &option, 1, image.data(),
                           uint32_t(image.size()));
    zev::AuditRecord::at(record.data())->setTranId(tranId);
    return record;
}

Bytes controlRecord(uint8_t subtype, uint64_t tranId) {
    Bytes record(zev::ControlRecordLength);
    zev::buildControlRecord(record.data(), subtype, 3);
    zev::AuditRecord::at(record.data())->setTranId(tranId);
    return record;
}

struct BenchJournal {
    std::string dir;
    std::string path;
    uint64_t records = 0;
    uint64_t bytes = 0;
};

BenchJournal* madeJournal = nullptr;

// The journal, made on first use and removed at exit.
const BenchJournal& benchJournal() {
    if (!madeJournal) {
        auto* j = new BenchJournal;
        j->dir = benchDirectory();
        char name[zev::JournalFileNameSize];
        j->path = j->dir + "/" + zev::formatJournalFileName(journaltest::JournalNumber, name, false);
        journaltest::JournalImage image;
        constexpr uint32_t ObjectOid = zev::recoff::ObjectOid;
        constexpr uint32_t SegmentOid = zev::recoff::SegmentOid;
        for (uint64_t tran = 1; image.size() < JournalBytes; ++tran) {
            image.append(controlRecord(zev::CTL_TRAN_BEGIN, tran));
            for (uint32_t k = 0; k < 3; ++k) {
                const DskObjectId before{2100, uint32_t(tran * 3 + k), 0, 0, 0, 1};
                DskObjectId after = before;
                after.edition = 2;
                Bytes b = storedImage(1, ObjectOid, before, 200, uint8_t(k));
                Bytes a = b;
                zev::le::putDskObjectId(a.data() + ObjectOid, after);
                a[60] ^= 0x55;
                a[150] ^= 0x55;
                zev::setRecordChecksum(a.data());
                image.append(biDeltaRecord(b, a, 1, ObjectOid, tran));
            }
            image.append(createRecord(
                storedImage(1, ObjectOid, DskObjectId{2300, uint32_t(tran), 0, 0, 0, 1}, 200, 7),
                tran));
            if (tran % 20 == 0) {
                const DskObjectId blob{0, uint32_t(tran), 2100, 1, 1, 1};
                Bytes b = storedImage(3, SegmentOid, blob, 16384 + 32, 1);
                Bytes a = b;
                for (uint32_t i = 100; i < 16000; i += 1000)
                    a[i] ^= 0x33;
                zev::setRecordChecksum(a.data());
                image.append(biDeltaRecord(b, a, 3, SegmentOid, tran));
            }
            image.append(controlRecord(zev::CTL_TRAN_COMMIT, tran));
        }
        image.finish();
        image.write(j->path);
        j->records = image.records.size();
        j->bytes = image.size();
        madeJournal = j;
    }
    return *madeJournal;
}

void setCounters(benchmark::State& state, uint64_t records, uint64_t journalBytes) {
    state.counters["records_per_s"] =
        benchmark::Counter(double(records), benchmark::Counter::kIsRate);
    state.counters["MiB_per_s"] =
        benchmark::Counter(double(journalBytes) * double(state.iterations()) / 1048576.0,
                           benchmark::Counter::kIsRate);
}

void BM_ReadJournalForward(benchmark::State& state) {
    const BenchJournal& j = benchJournal();
    uint64_t records = 0;
    for (auto _ : state) {
        zev::ReadJournal reader(nullptr);
        char name[zev::JournalFileNameSize];
        zev::formatJournalFileName(journaltest::JournalNumber, name, false);
        if (reader.open((j.dir + "/").c_str(), name, OpenMode) != 0) {
            state.SkipWithError("cannot open the journal");
            return;
        }
        zev::ReadBufferPool* pool = nullptr;
        reader.allocateReadPool(pool);
        reader.attachReadPool(pool);
        uint32_t offset = zev::JournalFile::getHeaderSize();
        uint64_t read = 0;
        for (;;) {
            zev::AuditRecord* record = nullptr;
            if (reader.readForward(pool, record, offset) != 0 || record->isTrailer()) break;
            benchmark::DoNotOptimize(record->getSerialNumber());
            offset = record->getNextLSN().offset;
            ++read;
        }
        reader.detachReadPool(pool);
        zev::ReadBufferPool::deallocate(pool);
        reader.close();
        if (read != j.records) state.SkipWithError("not every record was read");
        records += read;
    }
    setCounters(state, records, j.bytes);
}

void BM_SessionNextRecord(benchmark::State& state) {
    const BenchJournal& j = benchJournal();
    uint64_t records = 0;
    for (auto _ : state) {
        KJISession session;
        session.setJournalAccessMode(4); // no record skipped
        uint32_t position = 0;
        uint64_t time = 0;
        if (session.openJournal(KelpTextString(j.dir.c_str()), journaltest::JournalNumber,
                                position, time) != 0) {
            state.SkipWithError("cannot open the journal");
            return;
        }
        uint64_t read = 0;
        int type = 0, operation = 0;
        uint32_t offset = 0;
        uint64_t serial = 0, tranId = 0;
        DskObjectId object{};
        while (session.nextRecord(type, operation, offset, time, serial, tranId, object) == 0) {
            benchmark::DoNotOptimize(object);
            ++read;
        }
        if (read != j.records) state.SkipWithError("not every record was read");
        records += read;
    }
    setCounters(state, records, j.bytes);
}

struct RemoveAtExit {
    ~RemoveAtExit() {
        if (!madeJournal) return;
        ::unlink(madeJournal->path.c_str());
        ::rmdir(madeJournal->dir.c_str());
    }
} removeAtExit;

} // namespace

BENCHMARK(BM_ReadJournalForward)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SessionNextRecord)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();

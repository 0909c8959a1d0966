// The journal record formatter: a fixture journal holding every record type
// and subtype is read back record by record and formatted, with record
// images, to the golden text tests/golden/journal_formatter.golden; the
// record checks; and the edge cases of the text forms.
//
// To rewrite the golden text after an intended change of the format, run
// the test with KELP_UPDATE_GOLDEN=1 and review the difference.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "files/db_record.h"
#include "journal/delta_image.h"
#include "journal/journal_formatter.h"
#include "journal/tests/journal_test_fixture.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using jtest::Bytes;
using jtest::JournalImage;
using jtest::record;
using jtest::TestJournal;

const std::string GoldenFile = kelptest::sourceDir() + "/golden/journal_formatter.golden";

// ---- images and bodies -------------------------------------------------------------

OidKey key(uint16_t classId, uint32_t inst, uint16_t parent = 0, uint8_t level = 0,
           uint8_t sub = 0) {
    return OidKey{classId, inst, parent, level, sub};
}

// An Object record image (type 1) with a checksum trailer.
Bytes objectImage(const OidKey& oid, uint32_t edition, uint32_t dataLength) {
    Bytes image(39 + dataLength + 5);
    setRecordTag(image.data(), 1, uint32_t(image.size()));
    le::putOidKey(image.data() + 25, oid);
    le::putU32(image.data() + 35, edition);
    for (uint32_t i = 0; i < dataLength; ++i) image[39 + i] = uint8_t(0x30 + i % 40);
    setRecordChecksum(static_cast<void*>(image.data()));
    return image;
}

// A CollectionBlock record image (type 5): its oid at 7, the owner at 22.
Bytes collectionBlockImage(const OidKey& oid, uint32_t edition, const OidKey& owner,
                           uint32_t dataLength) {
    Bytes image(32 + dataLength + 5);
    setRecordTag(image.data(), 5, uint32_t(image.size()));
    le::putOidKey(image.data() + 7, oid);
    le::putU32(image.data() + 17, edition);
    le::putOidKey(image.data() + 22, owner);
    for (uint32_t i = 0; i < dataLength; ++i) image[32 + i] = uint8_t(i);
    setRecordChecksum(static_cast<void*>(image.data()));
    return image;
}

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}
Bytes u32s(std::initializer_list<uint32_t> values) {
    Bytes b;
    for (uint32_t v : values) {
        uint8_t w[4];
        le::putU32(w, v);
        b.insert(b.end(), w, w + 4);
    }
    return b;
}
Bytes u64s(std::initializer_list<uint64_t> values) {
    Bytes b;
    for (uint64_t v : values) {
        uint8_t w[8];
        le::putU64(w, v);
        b.insert(b.end(), w, w + 8);
    }
    return b;
}
Bytes text(const char* s) { return Bytes(s, s + std::strlen(s) + 1); }
Bytes oidBytes(const OidKey& k) {
    Bytes b(10);
    le::putOidKey(b.data(), k);
    return b;
}
Bytes dskOidBytes(const OidKey& k, uint32_t edition) { return concat({oidBytes(k), u32s({edition})}); }

// Index entries: object index (22 bytes), sub-object (26), free space (20).
Bytes objectEntry(uint16_t classId, uint32_t inst, uint64_t a, uint64_t b) {
    Bytes e(6);
    le::putU16(e.data(), classId);
    le::putU32(e.data() + 2, inst);
    return concat({e, u64s({a, b})});
}
Bytes subobjectEntry(const OidKey& k, uint64_t a, uint64_t b) {
    return concat({oidBytes(k), u64s({a, b})});
}
Bytes freeSpaceEntry(uint32_t length, uint64_t offset, uint64_t b) {
    return concat({u32s({length}), u64s({offset, b})});
}

// Full delta data: 16-byte header, identifier, entries.
Bytes fullDeltaData(const Bytes& beforeImage, const Bytes& newData, Bytes ids) {
    Bytes buffer(beforeImage.size() + newData.size() + deltaOverhead());
    DeltaHeader h;
    buildDelta(buffer.data(), uint32_t(buffer.size()), h, beforeImage.data(),
               uint32_t(beforeImage.size()), newData.data(), uint32_t(newData.size()));
    buffer.resize(h.length);
    Bytes header(DeltaHeader::StoredSize);
    h.encode(header.data());
    return concat({header, ids, buffer});
}
Bytes biDeltaData(const Bytes& beforeImage, const Bytes& newHeader, const Bytes& newBody,
                  Bytes ids) {
    Bytes buffer(beforeImage.size() + newHeader.size() + newBody.size() + 24);
    DeltaHeader h;
    buildBiDelta(buffer.data(), uint32_t(buffer.size()), h, beforeImage.data(),
                 uint32_t(beforeImage.size()), newHeader.data(), uint32_t(newHeader.size()),
                 newBody.data(), uint32_t(newBody.size()));
    buffer.resize(h.length);
    Bytes header(DeltaHeader::StoredSize);
    h.encode(header.data());
    return concat({header, ids, buffer});
}

struct Header {
    uint8_t flags = 0;
    uint64_t tranId = 0;
    KomLSN prior;
    KomLSN undo;
};

Bytes withHeader(Bytes rec, const Header& h) {
    AuditRecord* r = AuditRecord::at(rec.data());
    r->setFlags(h.flags);
    r->setTranId(h.tranId);
    r->setPriorLSN(h.prior);
    r->setUndoLSN(h.undo);
    return rec;
}

Bytes update(uint8_t type, uint8_t subtype, uint32_t kind, uint16_t file, uint64_t address,
             uint32_t priorLength, const Bytes& data, const Header& h) {
    UpdateFields f{subtype, kind, file, address, priorLength};
    return withHeader(record([&](uint8_t* o) {
                          return buildUpdateRecord(o, type, f, data.data(), uint32_t(data.size()),
                                                   nullptr, 0);
                      }),
                      h);
}

// Every record type and subtype, in journal order.
std::vector<Bytes> fixtureRecords() {
    std::vector<Bytes> r;
    const Header tran{AUDIT_REDO | AUDIT_UNDO, 1001, KomLSN(3, 128), KomLSN()};
    const Header redo{AUDIT_REDO, 1001, KomLSN(3, 300), KomLSN()};
    const Header undo{AUDIT_UNDO, 1001, KomLSN(3, 300), KomLSN(3, 256)};
    const Header comp{AUDIT_REDO, 1001, KomLSN(3, 900), KomLSN(3, 700)};
    const OidKey obj = key(2112, 7);
    const OidKey sub = key(0, 9, 2112, 1, 3);
    const OidKey block = key(2113, 44, 2112, 0, 0);
    const OidKey owner = key(2112, 7);
    const Bytes image = objectImage(obj, 5, 60);
    const Bytes blockImage = collectionBlockImage(block, 2, owner, 12);
    auto control = [](uint8_t subtype, uint32_t user, const Header& h) {
        return withHeader(record([=](uint8_t* o) { return buildControlRecord(o, subtype, user); }), h);
    };

    // Control records.
    r.push_back(control(CTL_DB_OPEN, 0, {}));
    r.push_back(control(CTL_TRAN_BEGIN, 4, {0, 1001, KomLSN(), KomLSN()}));

    // Update records, subtype by subtype.
    const uint8_t option = 1;
    r.push_back(update(LOG_UPDATE, UPD_CREATE, 1, 41, 8192, uint32_t(image.size()),
                       concat({Bytes{option}, image}), {AUDIT_REDO | AUDIT_UNDO | AUDIT_REPLACE, 1001, KomLSN(3, 128), KomLSN()}));
    r.push_back(update(LOG_UPDATE, UPD_CREATE, 5, 41, 12288, uint32_t(blockImage.size()),
                       concat({Bytes{0}, blockImage}), tran));
    r.push_back(update(LOG_UPDATE, UPD_DELETE, 1, 41, 8192, uint32_t(image.size()),
                       concat({oidBytes(obj), image}), tran));
    r.push_back(update(LOG_UPDATE, UPD_DELETE, 5, 41, 12288, uint32_t(blockImage.size()),
                       concat({oidBytes(block), blockImage}), tran));
    r.push_back(update(LOG_UPDATE, UPD_AFTER, 1, 41, 8192, uint32_t(image.size()), image, redo));
    r.push_back(update(LOG_UPDATE, UPD_BEFORE, 5, 41, 12288, uint32_t(blockImage.size()), blockImage, undo));
    r.push_back(update(LOG_UPDATE, UPD_UNDELETE, 1, 41, 8192, uint32_t(image.size()),
                       concat({oidBytes(obj), image}), redo));
    Bytes allocate(AllocateDataLength, 0);
    allocate[0] = 1;
    r.push_back(update(LOG_UPDATE, UPD_ALLOCATE, 1, 41, 16384, 0, allocate, {AUDIT_UNDO, 1001, KomLSN(3, 300), KomLSN()}));

    // Deltas: a blob segment's next link, an object with many changes, a
    // before-image delta, a collection-block delta; and their compensations.
    Bytes segment(18, 0);
    setRecordTag(segment.data(), 3, 18);
    Bytes nextLink = u64s({0x12000});
    Bytes linkDelta = fullDeltaData(segment, nextLink, dskOidBytes(key(0, 77, 2112, 0, 0), 1));
    r.push_back(update(LOG_UPDATE, UPD_DELTA, 3, 41, 20480, 18, linkDelta, tran));
    Bytes changed(image.begin() + 5, image.end() - 5);
    for (int k = 0; k < 6; ++k) changed[36 + k * 10] ^= 0xFF; // six separate entries
    changed.resize(changed.size() - 3);                      // and a tail
    Bytes manyDelta = fullDeltaData(image, changed, dskOidBytes(obj, 5));
    r.push_back(update(LOG_UPDATE, UPD_DELTA, 1, 41, 8192, uint32_t(image.size()), manyDelta, tran));
    r.push_back(update(LOG_COMPENSATION, UPD_R_DELTA, 1, 41, 8192, uint32_t(image.size()), manyDelta, comp));
    Bytes newHeader(image.begin() + 5, image.begin() + 25);
    newHeader[3] = 0x99;
    Bytes newBody(image.begin() + 25, image.end() - 5);
    newBody[20] = 0x01;
    newBody.insert(newBody.end(), {0xA1, 0xA2});
    Bytes bi = biDeltaData(image, newHeader, newBody, dskOidBytes(obj, 5));
    r.push_back(update(LOG_UPDATE, UPD_BI_DELTA, 1, 41, 8192, uint32_t(image.size()), bi, tran));
    r.push_back(update(LOG_COMPENSATION, UPD_BIR_DELTA, 1, 41, 8192, uint32_t(image.size()), bi, comp));
    Bytes newBlock(blockImage.begin() + 5, blockImage.end() - 5);
    newBlock[30] = 0x77;
    Bytes cb = fullDeltaData(blockImage, newBlock, concat({dskOidBytes(block, 2), oidBytes(owner)}));
    r.push_back(update(LOG_UPDATE, UPD_CB_DELTA, 5, 41, 12288, uint32_t(blockImage.size()), cb, tran));
    r.push_back(update(LOG_COMPENSATION, UPD_CBR_DELTA, 5, 41, 12288, uint32_t(blockImage.size()), cb, comp));

    // Index records.
    r.push_back(update(LOG_UPDATE, UPD_INDEX_DELETE, 16, 41, 2048, 0, u64s({4096}), {}));
    r.push_back(update(LOG_UPDATE, UPD_INDEX_UNDELETE, 16, 41, 2048, 0, u64s({0}), {}));
    const Header keyOp{AUDIT_UNDO | AUDIT_INDEX_REQUEST, 1001, KomLSN(3, 400), KomLSN(3, 350)};
    r.push_back(update(LOG_UPDATE, UPD_INDEX_KEY_OP, 16, 41, 2048, 0,
                       concat({u32s({1}), objectEntry(2112, 7, 8192, 0)}), keyOp));
    r.push_back(update(LOG_UPDATE, UPD_INDEX_KEY_OP, 17, 41, 2560, 0,
                       concat({u32s({2}), subobjectEntry(sub, 9000, 0)}), keyOp));
    r.push_back(update(LOG_UPDATE, UPD_INDEX_KEY_OP, 19, 41, 3072, 0,
                       concat({u32s({3}), freeSpaceEntry(512, 65536, 0)}), keyOp));
    r.push_back(update(LOG_UPDATE, UPD_INDEX_KEY_OP, 16, 41, 2048, 0,
                       concat({u32s({9}), objectEntry(2112, 8, 1, 2)}), keyOp));
    r.push_back(update(LOG_UPDATE, UPD_INDEX_KEY_OP, 20, 41, 2048, 0, u32s({1}), keyOp));
    const Header blockOp{AUDIT_REDO | AUDIT_UNDO, 1001, KomLSN(3, 400), KomLSN()};
    const Bytes e16 = objectEntry(2112, 7, 8192, 0);
    const Bytes e16b = objectEntry(2112, 9, 9216, 0);
    auto op = [&](uint32_t code, KomLSN lsn, Bytes rest, uint32_t kind = 16) {
        return update(LOG_UPDATE, UPD_INDEX_BLOCK_CHANGE, kind, 41, 2048, 0,
                      concat({u32s({code, lsn.number, lsn.offset}), rest}), blockOp);
    };
    r.push_back(op(1, KomLSN(), u64s({0})));
    r.push_back(op(2, KomLSN(), u64s({0})));
    r.push_back(op(3, KomLSN(3, 500), concat({u32s({2}), e16})));
    r.push_back(op(4, KomLSN(3, 500), concat({u32s({3}), e16})));
    r.push_back(op(5, KomLSN(3, 500), concat({u32s({0}), freeSpaceEntry(4096, 1u << 20, 7)}), 19));
    r.push_back(op(6, KomLSN(3, 500), concat({u32s({1}), e16, e16b})));
    r.push_back(op(7, KomLSN(3, 500), concat({u32s({0xFFFFFFFFu}), e16})));
    Bytes move = concat({u32s({4, 2}), Bytes{42, 0}, u64s({6144}), u32s({3, 600}), e16, e16b});
    r.push_back(op(8, KomLSN(3, 500), move));
    r.push_back(op(8, KomLSN(3, 500), concat({u32s({4, 0}), Bytes{42, 0}, u64s({6144}), u32s({0, 0})})));
    r.push_back(op(9, KomLSN(3, 500), u64s({2048, 4096})));
    r.push_back(op(10, KomLSN(3, 500), u64s({8192})));
    r.push_back(op(11, KomLSN(3, 500), u64s({8192})));
    r.push_back(op(12, KomLSN(3, 500), u64s({0})));
    r.push_back(op(13, KomLSN(), u64s({0})));
    r.push_back(op(14, KomLSN(3, 500), u64s({0})));
    r.push_back(op(3, KomLSN(3, 500), concat({u32s({2}), e16}), 20));

    // File-level records.
    const Header fileRec{AUDIT_REDO | AUDIT_UNDO, 1002, KomLSN(3, 128), KomLSN()};
    r.push_back(update(LOG_UPDATE, UPD_FILE_CREATE, AUDIT_KIND_FILE, 45, 0, 0,
                       concat({text("/data/db/"), text("orders.dat")}), fileRec));
    r.push_back(update(LOG_UPDATE, UPD_FILE_DELETE, AUDIT_KIND_FILE, 45, 0, 0,
                       concat({text(""), text("orders.dat")}), fileRec));
    r.push_back(update(LOG_UPDATE, UPD_FILE_RENAME, AUDIT_KIND_FILE, 45, 0, 0,
                       concat({text("/data/db/"), text("orders.dat"), text("/data/new/"), text("sales.dat")}), fileRec));
    r.push_back(update(LOG_UPDATE, UPD_FILE_SPACE_OP, AUDIT_KIND_FILE, 41, 0, 0,
                       concat({u32s({4}), u64s({0, 4096})}), fileRec));
    r.push_back(update(LOG_UPDATE, UPD_FILE_SPACE_OP, AUDIT_KIND_FILE, 41, 0, 0,
                       concat({u32s({5}), u64s({8192, 0})}), fileRec));
    r.push_back(update(LOG_UPDATE, UPD_FILE_SPACE_OP, AUDIT_KIND_FILE, 41, 0, 0,
                       concat({u32s({6}), u64s({1, 2})}), fileRec));
    r.push_back(update(LOG_UPDATE, UPD_FILE_STATUS, AUDIT_KIND_FILE, 45, 0, 0, u32s({0, 1}), fileRec));
    r.push_back(update(LOG_UPDATE, UPD_CF_UPGRADE_VERSION, AUDIT_KIND_FILE, 1, 0, 0, u32s({0x61000000, 0x61100001}), fileRec));
    r.push_back(update(LOG_UPDATE, UPD_CF_DESCRIPTION_TS, AUDIT_KIND_FILE, 1, 0, 0,
                       u64s({0, 133000000000000000ull}), fileRec));
    r.push_back(update(LOG_UPDATE, UPD_FILE_STATE, AUDIT_KIND_FILE, 45, 0, 0, u32s({0xF0, 0xFE}), fileRec));
    r.push_back(update(LOG_UPDATE, 13, 1, 41, 0, 0, Bytes(4, 0), {}));
    r.push_back(update(LOG_UPDATE, UPD_AFTER, 77, 41, 8192, 0, Bytes(), redo));
    r.push_back(update(LOG_COMPENSATION, UPD_DELETE, 1, 41, 8192, uint32_t(image.size()), oidBytes(obj), comp));

    // The rest of the control records.
    r.push_back(control(CTL_TRAN_BEGIN_COMMIT, 4, {0, 1001, KomLSN(3, 900), KomLSN()}));
    r.push_back(control(CTL_TRAN_COMMIT, 4, {0, 1001, KomLSN(3, 950), KomLSN()}));
    r.push_back(control(CTL_TRAN_ABORT, 0, {0, 1002, KomLSN(3, 128), KomLSN()}));
    r.push_back(control(CTL_CP_BEGIN, 0, {}));
    r.push_back(control('9', 0, {}));

    // Transaction information and checkpoint end.
    r.push_back(record([](uint8_t* o) { return buildTranInfoRecord(o, false, 0, nullptr); }));
    TranInfoEntry entries[2];
    entries[0] = {1001, KomLSN(3, 128), KomLSN(3, 950), KomLSN(3, 900), 4};
    entries[1] = {0x1'00000002ull, KomLSN(2, 4096), KomLSN(3, 200), KomLSN(), 0};
    r.push_back(record([&](uint8_t* o) { return buildTranInfoRecord(o, true, 2, entries); }));

    // Misc records.
    r.push_back(record([](uint8_t* o) { return buildDiscontinuityRecord(o, MISC_NO_AUDIT_DISCONTINUITY); }));
    r.push_back(record([](uint8_t* o) { return buildDiscontinuityRecord(o, MISC_REORG_DISCONTINUITY); }));
    r.push_back(record([](uint8_t* o) { return buildSetVolatilityRecord(o, 3, 41, "orders.dat"); }));
    Bytes chunk(40);
    for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint8_t(i);
    r.push_back(record([&](uint8_t* o) {
        return buildEmbeddedFileChunkRecord(o, "kelp.des", "<logroot>", 0, chunk.data(), 40);
    }));
    Bytes bigChunk(300, 0x5A);
    r.push_back(record([&](uint8_t* o) {
        return buildEmbeddedFileChunkRecord(o, "kelp.des", "<logroot>", 40, bigChunk.data(), 300);
    }));
    r.push_back(record([](uint8_t* o) { return buildEmbeddedFileMD5Record(o, "kelp.des", "<logroot>", nullptr); }));
    const uint8_t digest[16] = {0xd4, 0x1d, 0x8c, 0xd9, 0x8f, 0x00, 0xb2, 0x04,
                                0xe9, 0x80, 0x09, 0x98, 0xec, 0xf8, 0x42, 0x7e};
    r.push_back(record([&](uint8_t* o) { return buildEmbeddedFileMD5Record(o, "kelp.des", "<logroot>", digest); }));

    // Reorganisation records.
    r.push_back(record([](uint8_t* o) { return buildStartReorgRecord(o, false, false, false, 0, nullptr); }));
    ReorgFileEntry files[2];
    files[0].fileOp = 0;
    files[0].fileNumber = 41;
    std::strcpy(files[0].fileName, "orders.dat");
    files[0].indexBlockSize = 2048;
    files[0].indexLoadFactor = 95;
    files[0].spaceReuse = 1;
    files[1].fileOp = 7;
    files[1].fileNumber = 42;
    std::strcpy(files[1].fileName, "parts.dat");
    files[1].indexBlockSize = 4096;
    files[1].indexLoadFactor = 80;
    files[1].classNumber = 2113;
    files[1].removeVersionInfo = 1;
    r.push_back(record([&](uint8_t* o) { return buildStartReorgRecord(o, true, true, true, 2, files); }));
    r.push_back(record([](uint8_t* o) { return buildAddMapsRecord(o, 41, 0, nullptr, 0); }));
    // Two class entries: five part lengths, then the parts; the first part
    // holds the map count, sizes and class number.
    auto classEntry = [](uint16_t cls, uint32_t maps, uint32_t oldSize, uint32_t newSize) {
        Bytes part1(36, 0);
        le::putU32(part1.data() + 4, maps);
        le::putU32(part1.data() + 16, oldSize);
        le::putU32(part1.data() + 20, newSize);
        le::putU16(part1.data() + 32, cls);
        return concat({u32s({36, 4, 0, 8, 2}), part1, Bytes(4, 1), Bytes(8, 2), Bytes(2, 3)});
    };
    Bytes maps = concat({classEntry(2112, 3, 40, 48), classEntry(2113, 1, 100, 90)});
    r.push_back(record([&](uint8_t* o) { return buildAddMapsRecord(o, 41, 2, maps.data(), uint32_t(maps.size())); }));
    r.push_back(record([](uint8_t* o) { return buildReorgRecord(o, REORG_REORG_FILES); }));
    r.push_back(record([](uint8_t* o) { return buildSyncFileOldRecord(o, 41); }));
    r.push_back(record([](uint8_t* o) { return buildReorgRecord(o, REORG_INSTALL_FILES); }));
    r.push_back(record([](uint8_t* o) { return buildReorgFlagRecord(o, REORG_END_REORG, true); }));
    r.push_back(record([](uint8_t* o) { return buildReorgFlagRecord(o, REORG_END_REORG, false); }));
    r.push_back(record([](uint8_t* o) { return buildRpsMappingCheckRecord(o, "schema 7"); }));
    r.push_back(record([](uint8_t* o) { return buildReorgFlagRecord(o, REORG_START, true); }));
    r.push_back(record([](uint8_t* o) { return buildReorgFlagRecord(o, REORG_END, false); }));
    r.push_back(record([](uint8_t* o) { return buildSyncFileRecord(o, 41, 1048576); }));
    r.push_back(record([](uint8_t* o) { return buildReorgRecord(o, 'Z'); }));

    // Event records.
    r.push_back(record([](uint8_t* o) { return buildUserSignRecord(o, true, 4, "alice"); }));
    r.push_back(record([](uint8_t* o) { return buildUserSignRecord(o, false, 4, "alice"); }));
    const DskObjectId target{2112, 7, 0, 0, 0, 6};
    const DskObjectId subTarget{0, 9, 2112, 1, 3, 2};
    r.push_back(withHeader(record([&](uint8_t* o) { return buildCauseEventRecord(o, target, 16, chunk.data(), 12); }),
                           {0, 1001, KomLSN(), KomLSN()}));
    r.push_back(withHeader(record([&](uint8_t* o) { return buildCauseEventRecord(o, subTarget, 17, nullptr, 0); }),
                           {0, 1001, KomLSN(), KomLSN()}));
    r.push_back(record([](uint8_t* o) { return buildChangeUserRecord(o, 4, "alice", 1, "admin"); }));
    r.push_back(record([](uint8_t* o) { return buildDiscontinuityRecord(o, 0x63); }));

    // Synchronisation records.
    r.push_back(record([](uint8_t* o) { return buildChangePrimaryRecord(o, 2, "node-b"); }));
    r.push_back(record([](uint8_t* o) { return buildStopTrackingRecord(o, 2, 3); }));
    r.push_back(withHeader(record([](uint8_t* o) { return buildRpsActionRecord(o, 1); }), {0, 1003, KomLSN(), KomLSN()}));
    r.push_back(record([](uint8_t* o) { return buildRpsActionRecord(o, 2); }));

    // Custom records.
    const uint8_t param[5] = {1, 2, 3, 4, 0xff};
    r.push_back(record([&](uint8_t* o) { return buildCustomDataRecord(o, CUSTOM_VERSION_CHECK, "kommod", "checkVersion", param, 5); }));
    Bytes bigParam(600, 0xC3);
    r.push_back(record([&](uint8_t* o) {
        return buildCustomDataRecord(o, CUSTOM_PARASITIC_DATA, "kommod", "carry", bigParam.data(), 600);
    }));
    r.push_back(record([](uint8_t* o) { return buildCallbackPayloadRecord(o, CUSTOM_KOM_CALLBACK, 12, "refresh"); }));
    r.push_back(record([](uint8_t* o) { return buildCallbackPayloadRecord(o, CUSTOM_RPS_CALLBACK, 13, ""); }));

    // An unknown type, then the journal switch.
    Bytes unknown = control(CTL_DB_OPEN, 0, {});
    unknown[AuditOffset::Type] = 2;
    r.push_back(unknown);
    r.push_back(control(CTL_AUDIT_SWITCH, 0, {}));
    r.push_back(control(CTL_DB_CLOSE, 0, {}));
    return r;
}

// The dump's view: "<offset> (" and the record's text, the image text after
// it, and the check's message when the record fails it.
std::string formatJournal(const std::string& directory, const char* name) {
    TestJournal journal;
    EXPECT_EQ(journal.open(directory.c_str(), name, 0), 0);
    DirectBuffer* buffer = nullptr;
    EXPECT_EQ(journal.allocatePhysicalBuffer(buffer), 0);
    std::ostringstream out;
    uint32_t offset = journal.getHeaderLength();
    for (;;) {
        AuditRecord* rec = nullptr;
        int rc = journal.readRandom(buffer, rec, offset);
        EXPECT_EQ(rc, 0) << "at " << offset;
        if (rc != 0) break;
        if (rec->isTrailer()) {
            out << "trailer at " << offset << ", last record " << rec->getTrailerLastRecord() << '\n';
            break;
        }
        std::ostringstream images;
        out << offset << " (";
        formatAuditRecord(rec, out, &images);
        out << '\n' << images.str();
        std::ostringstream check;
        if (!validateAuditRecord(rec, check)) out << "check: " << check.str() << '\n';
        offset = rec->getNextLSN().offset;
    }
    journal.deallocatePhysicalBuffer(buffer);
    return out.str();
}

TEST(JournalFormatter, FixtureJournalMatchesTheGoldenText) {
    kelptest::TempDir dir;
    JournalImage image(3);
    for (Bytes& rec : fixtureRecords()) image.append(rec, rec.size() % 3 == 0 ? 17 : 0);
    image.finish();
    image.write(dir.file("db0000000003.log"));
    const std::string text = formatJournal(dir.path(), "db0000000003.log");

    if (std::getenv("KELP_UPDATE_GOLDEN")) {
        std::ofstream(GoldenFile, std::ios::binary) << text;
        GTEST_SKIP() << "golden text rewritten: " << GoldenFile;
    }
    ASSERT_TRUE(kelptest::fileExists(GoldenFile)) << GoldenFile;
    const std::string golden = kelptest::readFile(GoldenFile);
    // Line by line, so a failure names the first differing line.
    std::istringstream a(text), b(golden);
    std::string got, want;
    int line = 0;
    while (true) {
        bool moreA = bool(std::getline(a, got)), moreB = bool(std::getline(b, want));
        ++line;
        if (!moreA && !moreB) break;
        ASSERT_EQ(got, want) << "line " << line;
    }
}

// The golden text only proves something for the kinds the fixture holds:
// every valid subtype of every record type must be among them.
TEST(JournalFormatter, FixtureHoldsEveryTypeAndSubtype) {
    std::set<std::pair<int, int>> held;
    for (const Bytes& rec : fixtureRecords())
        held.insert({rec[AuditOffset::Type], rec[AuditOffset::Subtype]});
    struct Kind {
        int type;
        std::vector<int> subtypes;
    };
    // Update subtypes under type 1, except those written only as
    // compensations (the undo of a delta), which type 5 carries.
    std::vector<int> update;
    for (int s = 0; s < 256; ++s)
        if (isValidUpdateSubtype(uint8_t(s)) && s != UPD_R_DELTA && s != UPD_BIR_DELTA &&
            s != UPD_CBR_DELTA)
            update.push_back(s);
    const std::vector<Kind> kinds = {
        {LOG_UPDATE, update},
        {LOG_COMPENSATION, {UPD_DELETE, UPD_R_DELTA, UPD_BIR_DELTA, UPD_CBR_DELTA}},
        {LOG_CONTROL, {'1', '2', '3', '4', '5', '6', '7', '8'}},
        {LOG_MISC, {0x40, 'A', 'B', 'C', 'D'}},
        {LOG_REORG, {'P', 'Q', 'R', 'S', 'T', 'U', 'V', 'W', 'X', 'Y'}},
        {LOG_EVENT, {0x60, 'a', 'b'}},
        {LOG_SDS, {'p', 'q', 'r'}},
        {LOG_TRANINFO, {0, 1}},
        {LOG_CUSTOM, {128, 129, 130, 131}},
    };
    for (const Kind& kind : kinds)
        for (int subtype : kind.subtypes)
            EXPECT_TRUE(held.count({kind.type, subtype}))
                << "type " << kind.type << " subtype " << subtype << " missing from the fixture";
}

// ---- edge cases of the text --------------------------------------------------------

std::string textOf(const Bytes& rec, std::string* images = nullptr) {
    std::ostringstream out, img;
    formatAuditRecord(AuditRecord::at(rec.data()), out, images ? &img : nullptr);
    if (images) *images = img.str();
    return out.str();
}

TEST(JournalFormatter, HeaderPartAndUndoPositions) {
    Bytes rec = update(LOG_UPDATE, UPD_ALLOCATE, 1, 41, 16, 0, Bytes(41, 0), {0x03, 0, KomLSN(2, 700), KomLSN()});
    AuditRecord::at(rec.data())->setSerialNumber(17);
    AuditRecord::at(rec.data())->setThisLSN(KomLSN(3, 1000));
    EXPECT_EQ(textOf(rec), "17)(3,1000) ru |Obj|.<allocate>, faddr=(41,16), unLSN=(2,700)");

    Bytes flagged = withHeader(rec, {0x06, 88, KomLSN(2, 700), KomLSN(2, 650)});
    EXPECT_EQ(textOf(flagged), "17)(3,1000) Ru, tid=88 |Obj|.<allocate>, faddr=(41,16), unLSN=(2,650)");

    Bytes all = withHeader(rec, {0x0F, 1, KomLSN(), KomLSN()});
    EXPECT_EQ(textOf(all).substr(0, 17), "17)(3,1000) rRux,");
}

TEST(JournalFormatter, SizedHexTexts) {
    struct Case {
        uint32_t length;
        const char* intro;
    } chunks[] = {{256, " chunk=0x"}, {300, " first 256 bytes of chunk=0x"}, {1, " chunk=0x"}};
    for (const Case& c : chunks) {
        Bytes data(c.length, 0xAB);
        std::string t = textOf(record([&](uint8_t* o) {
            return buildEmbeddedFileChunkRecord(o, "f", "d", 0, data.data(), c.length);
        }));
        size_t at = t.find(c.intro);
        ASSERT_NE(at, std::string::npos) << t;
        EXPECT_EQ(t.size() - at - std::strlen(c.intro), 2 * std::min(c.length, 256u));
    }
    Bytes none = record([](uint8_t* o) { return buildEmbeddedFileChunkRecord(o, "f", "", 0, nullptr, 0); });
    EXPECT_EQ(textOf(none).find("chunk=0x"), std::string::npos);

    for (uint32_t length : {512u, 513u}) {
        Bytes param(length, 1);
        std::string t = textOf(record([&](uint8_t* o) {
            return buildCustomDataRecord(o, CUSTOM_VERSION_CHECK, "m", "e", param.data(), length);
        }));
        const char* intro = length <= 512 ? " parameter=0x" : " first 512 bytes of parameter=0x";
        size_t at = t.find(intro);
        ASSERT_NE(at, std::string::npos);
        EXPECT_EQ(t.size() - at - std::strlen(intro), 1024u);
    }
}

TEST(JournalFormatter, ImageLinesAreCutAt144Characters) {
    std::ostringstream images;
    writeImageLines(images, std::string(300, 'a'));
    EXPECT_EQ(images.str(), "\t\t" + std::string(144, 'a') + "\n\t\t" + std::string(144, 'a') +
                                "\n\t\t" + std::string(12, 'a') + "\n");
}

TEST(JournalFormatter, TruncatedRecordsAreNeverReadPastTheirEnd) {
    // A chunk record whose lengths announce more than the record holds.
    Bytes rec = record([](uint8_t* o) { return buildEmbeddedFileChunkRecord(o, "f", "d", 0, nullptr, 0); });
    le::putU32(rec.data() + EmbeddedChunkOffset::ChunkLength, 100000);
    rec.resize(rec.size() - 2); // the directory's NUL and more are gone
    le::putU32(rec.data() + AuditOffset::Length, uint32_t(rec.size()));
    std::string t = textOf(rec);
    EXPECT_NE(t.find(" *** truncated record ***"), std::string::npos) << t;

    Bytes move = update(LOG_UPDATE, UPD_INDEX_BLOCK_CHANGE, 16, 41, 2048, 0,
                        concat({u32s({8, 3, 500, 0, 1000}), Bytes{42, 0}, u64s({6144}), u32s({3, 600}),
                                objectEntry(1, 1, 1, 1)}),
                        {});
    t = textOf(move);
    EXPECT_NE(t.find("<move> 1000 from: 0 to addr=(42,6144) blockLSN=(3,600) ->[1.1](1)(1)** error formatting entries **"),
              std::string::npos)
        << t;
}

// ---- checks ----------------------------------------------------------------------------

TEST(JournalFormatter, ChecksOfTypesSubtypesAndImages) {
    const Bytes image = objectImage(key(2112, 7), 5, 20);
    Bytes badImage = image;
    badImage[45] ^= 1;
    Bytes indexEntry = objectEntry(2112, 7, 1, 2);
    auto control = [](uint8_t subtype) { return record([=](uint8_t* o) { return buildControlRecord(o, subtype, 0); }); };
    auto typed = [&](uint8_t type, uint8_t subtype) {
        Bytes r = control('1');
        r[AuditOffset::Type] = type;
        r[AuditOffset::Subtype] = subtype;
        return r;
    };
    struct Case {
        const char* what;
        Bytes rec;
        const char* message; // null: valid
    } cases[] = {
        {"create", update(1, UPD_CREATE, 1, 41, 0, uint32_t(image.size()), concat({Bytes{1}, image}), {}), nullptr},
        {"after with a bad image", update(1, UPD_AFTER, 1, 41, 0, uint32_t(badImage.size()), badImage, {}),
         "*** Checksum error in Object image: stored crc=0x"},
        {"before image without a checksum trailer", [&] {
             Bytes plain = image;
             setClosingTag(plain.data());
             plain[10] ^= 1;
             return update(1, UPD_BEFORE, 1, 41, 0, uint32_t(plain.size()), plain, {});
         }(), nullptr},
        {"update subtype 13", update(1, 13, 1, 41, 0, 0, {}, {}), "*** Invalid audit update subtype: 0xd"},
        {"compensation subtype 0", update(5, 0, 1, 41, 0, 0, {}, {}), "*** Invalid audit update subtype: 0x0"},
        {"update subtype 45", update(1, 45, 1, 41, 0, 0, {}, {}), "*** Invalid audit update subtype: 0x2d"},
        {"key op kind", update(1, UPD_INDEX_KEY_OP, 20, 41, 0, 0, concat({u32s({1}), indexEntry}), {}),
         "*** Error: Invalid BTree type = 0x14 ***"},
        {"key op", update(1, UPD_INDEX_KEY_OP, 16, 41, 0, 0, concat({u32s({4}), indexEntry}), {}),
         "*** Error: Invalid BTree OP = 0x4 ***"},
        {"block op", update(1, UPD_INDEX_BLOCK_CHANGE, 17, 41, 0, 0, u32s({14, 0, 0}), {}),
         "*** Error: Invalid BTree Block op = 0xe ***"},
        {"block op 13", update(1, UPD_INDEX_BLOCK_CHANGE, 19, 41, 0, 0, u32s({13, 0, 0, 0, 0}), {}), nullptr},
        {"space op", update(1, UPD_FILE_SPACE_OP, 144, 41, 0, 0, concat({u32s({6}), u64s({0, 0})}), {}),
         "*** Invalid index op: 0x6"},
        {"control '8'", control('8'), nullptr},
        {"control '0'", control('0'), "*** Invalid control subtype: 0x30"},
        {"misc 0x45", typed(LOG_MISC, 0x45), "*** Invalid misc subtype: 0x45"},
        {"reorg 'O'", typed(LOG_REORG, 'O'), "*** Invalid audit reorg subtype: 0x4f"},
        {"reorg 'Y'", typed(LOG_REORG, 'Y'), nullptr},
        {"event 0x5f", typed(LOG_EVENT, 0x5f), "*** Invalid audit event subtype: 0x5f"},
        {"sds 's'", typed(LOG_SDS, 's'), "*** Invalid audit sds subtype: 0x73"},
        {"tran info, any subtype", typed(LOG_TRANINFO, 0x99), nullptr},
        {"custom 132", typed(LOG_CUSTOM, 132), "*** Invalid audit custom subtype: 0x84"},
        {"custom 128", typed(LOG_CUSTOM, 128), nullptr},
        {"type 2", typed(2, '1'), "*** Invalid audit type: 0x2"},
        {"type 18", typed(18, '1'), "*** Invalid audit type: 0x12"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ostringstream out;
        bool valid = validateAuditRecord(AuditRecord::at(c.rec.data()), out);
        if (!c.message) {
            EXPECT_TRUE(valid) << out.str();
            EXPECT_EQ(out.str(), "");
        } else {
            EXPECT_FALSE(valid);
            EXPECT_EQ(out.str().rfind(c.message, 0), 0u) << out.str();
        }
    }
}

} // namespace

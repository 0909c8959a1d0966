// Text forms of index entries and blocks, and the key-order check of a block.
#include "index/index_diagnostics.h"

#include <cinttypes>
#include <cstring>
#include <ostream>
#include <sstream>
#include <string>

#include "base/db_msg_log.h"
#include "index/btree.h"
#include "journal/journal_records.h"
#include "kos_assert.h"
#include "oid_formatter.h"

namespace zev {

namespace {

constexpr uint32_t EntriesPerDumpLine = 10;

// The largest key of the kinds the key-order check takes.
constexpr uint32_t MaxCheckedKey = SubObjectIndexEntry::KeySize;

// Entries a block can hold by its length, whatever its header says.
uint32_t entriesInBlock(const uint8_t* block, uint32_t entrySize) {
    const int16_t stated = int16_t(le::getU16(block + IndexBlockOffset::Entries));
    const uint32_t length = le::getU32(block + IndexBlockOffset::Length);
    const uint32_t room =
        length > IndexBlockOverhead ? (length - IndexBlockOverhead) / entrySize : 0;
    if (stated <= 0) return 0;
    return uint32_t(stated) < room ? uint32_t(stated) : room;
}

} // namespace

uint32_t indexKindEntrySize(uint32_t kind) {
    switch (kind) {
    case 16:
        return 22;
    case 17:
        return 26;
    case 19:
        return 20;
    case 20:
        return 36;
    case 21:
        return 42;
    default:
        return 0;
    }
}

bool writeIndexKeyText(uint32_t kind, const uint8_t* e, std::ostream& out) {
    OidFormatter f;
    switch (kind) {
    case 16:
        out << f.formatOid(ShortDskObjectId{le::getU16(e), le::getU32(e + 2)});
        return true;
    case 17:
        out << f.formatOid(le::getOidKey(e));
        return true;
    case 19:
        out << '[' << le::getU32(e) << ',' << le::getU64(e + 4) << ']';
        return true;
    case 20: {
        out << f.formatOid(le::getOidKey(e));
        OidFormatter second;
        out << second.formatOid(le::getOidKey(e + OidKeyLength));
        return true;
    }
    case 21:
        out << f.formatOid(le::getDskObjectId(e));
        return true;
    default:
        return false;
    }
}

bool writeIndexEntryText(uint32_t kind, const uint8_t* e, std::ostream& out) {
    const uint32_t size = indexKindEntrySize(kind);
    if (!writeIndexKeyText(kind, e, out)) return false;
    if (kind == 21) {
        out << '(' << int32_t(le::getU32(e + 14)) << ", 0x" << std::hex << le::getU32(e + 18)
            << std::dec << ", " << le::getU32(e + 22) << ", " << le::getU64(e + 26) << ")("
            << le::getU64(e + 34) << ')';
        return true;
    }
    out << '(' << le::getU64(e + size - 16) << ")(" << le::getU64(e + size - 8) << ')';
    return true;
}

int dumpIndexBlock(uint32_t kind, const uint8_t* block, DbMsgLog& log) {
    const uint32_t size = indexKindEntrySize(kind);
    log.logLocal("entries=%d, left block=%" PRIu64 ", audit lsn=(%u, %u)",
                 int(int16_t(le::getU16(block + IndexBlockOffset::Entries))),
                 le::getU64(block + IndexBlockOffset::LeftBlock),
                 unsigned(le::getU32(block + IndexBlockOffset::AuditNumber)),
                 unsigned(le::getU32(block + IndexBlockOffset::AuditOffset)));
    // A kind without entry texts gives the first line only.
    const uint32_t entries = size != 0 ? entriesInBlock(block, size) : 0;
    for (uint32_t first = 0; first < entries; first += EntriesPerDumpLine) {
        std::ostringstream line;
        for (uint32_t i = first; i < entries && i < first + EntriesPerDumpLine; ++i)
            writeIndexKeyText(kind, block + IndexBlockOffset::FirstEntry + i * size, line);
        log.logLocal("%s", line.str().c_str());
    }
    return 0;
}

uint32_t checkIndexBlockKeys(uint32_t kind, const uint8_t* block) {
    KOS_PRECONDITION(kind == ObjectIndexEntry::Kind || kind == SubObjectIndexEntry::Kind);
    const IndexEntryKind& d = kind == ObjectIndexEntry::Kind ? ObjectIndexEntry::descriptor()
                                                             : SubObjectIndexEntry::descriptor();
    const uint32_t entries = entriesInBlock(block, d.size);
    uint8_t previous[MaxCheckedKey] = {};
    uint32_t outOfSequence = 0;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* e = block + IndexBlockOffset::FirstEntry + i * d.size;
        if (d.keyCompare(previous, e) >= 0) {
            ++outOfSequence;
            std::ostringstream text;
            writeIndexKeyText(kind, e, text);
            DbMsgLog::getThreadLog()->logMessage("*** key out of sequence at entry %u, value: %s",
                                                 i, text.str().c_str());
        }
        std::memcpy(previous, e, d.keySize);
    }
    return outOfSequence;
}

} // namespace zev

#include "journal/journal_formatter.h"

#include <cstring>
#include <sstream>
#include <vector>

#include "base/db_names.h"
#include "date_text.h"
#include "dsk_object_id.h"
#include "files/db_record.h"
#include "index/index_diagnostics.h"
#include "journal/delta_image.h"
#include "kos_date.h"
#include "oid_formatter.h"
#include "shared_settings.h"

namespace zev {

namespace {

// Bounded field access to one record: a read past the record's length gives
// zeros and marks the record truncated.
class Fields {
public:
    explicit Fields(const AuditRecord* record)
        : bytes_(record->bytes()), length_(record->getLength()) {}

    bool has(uint64_t offset, uint64_t n) {
        if (offset + n <= length_) return true;
        truncated_ = true;
        return false;
    }
    uint8_t u8(uint64_t o) { return has(o, 1) ? bytes_[o] : 0; }
    uint16_t u16(uint64_t o) { return has(o, 2) ? le::getU16(bytes_ + o) : 0; }
    uint32_t u32(uint64_t o) { return has(o, 4) ? le::getU32(bytes_ + o) : 0; }
    int32_t i32(uint64_t o) { return int32_t(u32(o)); }
    uint64_t u64(uint64_t o) { return has(o, 8) ? le::getU64(bytes_ + o) : 0; }
    KomLSN lsn(uint64_t o) { return KomLSN(u32(o), u32(o + 4)); }
    OidKey oidKey(uint64_t o) { return has(o, OidKeyLength) ? le::getOidKey(bytes_ + o) : OidKey{}; }
    DskObjectId oid(uint64_t o) {
        return has(o, DskObjectIdLength) ? le::getDskObjectId(bytes_ + o) : DskObjectId{};
    }
    // The NUL-terminated text at o, within the record; next receives the
    // offset after its NUL.
    std::string text(uint64_t o, uint64_t* next = nullptr) {
        std::string s;
        uint64_t i = o;
        while (i < length_ && bytes_[i] != 0) s += char(bytes_[i++]);
        if (i >= length_) truncated_ = true;
        if (next) *next = i + 1;
        return s;
    }
    // A fixed NUL-padded field of width bytes.
    std::string name(uint64_t o, uint32_t width) {
        if (!has(o, width)) return std::string();
        uint32_t n = 0;
        while (n < width && bytes_[o + n] != 0) ++n;
        return std::string(reinterpret_cast<const char*>(bytes_ + o), n);
    }
    const uint8_t* at(uint64_t o, uint64_t n) { return has(o, n) ? bytes_ + o : nullptr; }
    uint32_t length() const { return length_; }
    bool truncated() const { return truncated_; }

private:
    const uint8_t* bytes_;
    uint32_t length_;
    bool truncated_ = false;
};

struct Hex {
    uint64_t value;
};
std::ostream& operator<<(std::ostream& out, Hex h) { return out << std::hex << h.value << std::dec; }

std::ostream& operator<<(std::ostream& out, const KomLSN& lsn) {
    return out << lsn.number << ',' << lsn.offset;
}

std::string hexBytes(const uint8_t* p, uint64_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(size_t(n) * 2);
    for (uint64_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return s;
}

// Short form of an OidKey.
std::string shortForm(const OidKey& k) {
    std::ostringstream s;
    s << classNumberOf(k.classId) << '.' << k.instId;
    if ((k.parClassId & 0xFF) != 0) s << '.' << classNumberOf(k.parClassId);
    if (k.subLevel != 0) s << '.' << unsigned(k.subLevel) << '.' << unsigned(k.subId);
    return s.str();
}

// Long form of a DskObjectId.
std::string longForm(const DskObjectId& o) {
    std::ostringstream s;
    s << classNumberOf(o.classId) << '.' << o.instId;
    if ((o.parClassId & 0xFF) != 0)
        s << '.' << classNumberOf(o.parClassId) << '.' << unsigned(o.subLevel) << '.'
          << unsigned(o.subId);
    s << ':' << o.edition;
    return s.str();
}

// Date and time text of an OS time, without conversion.
std::string timeText(uint64_t time) {
    DskTimeStamp stamp;
    kosKosToKelpTime(time, &stamp);
    char buffer[DateTextSize];
    formatTimeStamp(stamp, buffer);
    return buffer;
}

const char* kindName(uint32_t kind) {
    switch (kind) {
    case 1: return "Obj";
    case 2: return "Blob";
    case 3: return "Blob Seg";
    case 4: return "Coll Hdr";
    case 5: return "Coll Blk";
    case 16: return "Obj Index";
    case 17: return "Subobj Index";
    case 18: return "Ver Index";
    case 19: return "FS Index";
    case 20: return "Lock Index";
    case AUDIT_KIND_FILE: return "File";
    case 193: return "Avail Index";
    default: return nullptr;
    }
}

constexpr uint32_t Data = UpdateOffset::Data;
constexpr uint32_t CollectionOwnerOffset = recoff::CollBlockOwnerKey;

// ---- index records (key and block operations) ----------------------------------

uint32_t indexEntrySize(uint32_t kind) {
    switch (kind) {
    case 16: return 22;
    case 17: return 26;
    case 19: return 20;
    default: return 0;
    }
}

// The key text and "(u64)(u64)" of an entry of an index kind; false when
// the entry does not lie within the record.
bool entryFullText(Fields& f, uint32_t kind, uint64_t o, std::ostream& out) {
    uint32_t e = indexEntrySize(kind);
    if (e == 0 || !f.has(o, e)) return false;
    return writeIndexEntryText(kind, f.at(o, e), out);
}

void keyOpText(Fields& f, uint32_t kind, std::ostream& out) {
    if (indexEntrySize(kind) == 0) {
        out << "*** Invalid BTree type: 0x" << Hex{kind} << " ***";
        return;
    }
    uint32_t op = f.u32(Data);
    switch (op) {
    case 1: out << "<Insert> {"; break;
    case 2: out << "<Remove> {"; break;
    case 3: out << "<Replace> {"; break;
    default: out << "*** Invalid BTree OP: 0x" << Hex{op} << " ***"; break;
    }
    entryFullText(f, kind, Data + 4, out);
    out << '}';
}

void blockOpText(Fields& f, uint32_t kind, std::ostream& out) {
    const uint64_t b = Data; // BlockOp
    uint32_t op = f.u32(b);
    if (op < 1 || op > 13) {
        out << "*** Invalid BTree Block op: 0x" << Hex{op} << " ***";
        return;
    }
    const uint32_t e = indexEntrySize(kind);
    const bool entryOp = op >= 3 && op <= 8;
    if (entryOp && e == 0) {
        out << "*** Invalid BTree type: 0x" << Hex{kind} << " ***";
    } else {
        switch (op) {
        case 1: out << "<new root>"; break;
        case 2: out << "<new block> lb=" << f.u64(b + 12); break;
        case 3:
        case 4:
        case 5:
        case 7: {
            static const char* const labels[] = {"<rem> {", "<app> {", "<ins> {", "", "<pop> {"};
            out << labels[op - 3];
            entryFullText(f, kind, b + 16, out);
            out << "} @" << f.i32(b + 12);
            break;
        }
        case 6:
            out << "<rep> {";
            entryFullText(f, kind, b + 16, out);
            out << "} @" << f.i32(b + 12) << " with: {";
            entryFullText(f, kind, b + 16 + e, out);
            out << '}';
            break;
        case 8: {
            int32_t position = f.i32(b + 12);
            int32_t count = f.i32(b + 16);
            KomLSN dest = f.lsn(b + 30);
            out << "<move> " << count << " from: " << position << " to addr=(" << f.u16(b + 20)
                << ',' << f.u64(b + 22) << ") blockLSN=(" << dest << ") ->";
            for (int32_t i = 0; i < count; ++i) {
                std::ostringstream entry;
                if (!entryFullText(f, kind, b + 38 + uint64_t(i) * e, entry)) {
                    out << "** error formatting entries **";
                    break;
                }
                out << entry.str();
            }
            break;
        }
        case 9: out << "<alter_lb> " << f.u64(b + 12) << " -> " << f.u64(b + 20); break;
        case 10: out << "<delete block>" << " na=" << f.u64(b + 12); break;
        case 11: out << "<delete root>" << " na=" << f.u64(b + 12); break;
        case 12: out << "<undelete block>" << " na=" << f.u64(b + 12); break;
        case 13: out << "<allocate block>"; break;
        }
    }
    if (op >= 2 && op <= 12) out << ", blockLSN=(" << f.lsn(b + 4) << ')';
}

bool validateIndexOp(Fields& f, uint8_t subtype, uint32_t kind, std::ostream& out) {
    if (kind != 16 && kind != 17 && kind != 19) {
        out << "*** Error: Invalid BTree type = 0x" << Hex{kind} << " ***";
        return false;
    }
    uint32_t op = f.u32(Data);
    if (subtype == UPD_INDEX_KEY_OP && (op < 1 || op > 3)) {
        out << "*** Error: Invalid BTree OP = 0x" << Hex{op} << " ***";
        return false;
    }
    if (subtype == UPD_INDEX_BLOCK_CHANGE && (op < 1 || op > 13)) {
        out << "*** Error: Invalid BTree Block op = 0x" << Hex{op} << " ***";
        return false;
    }
    return true;
}

// ---- update records --------------------------------------------------------------

// The identifier key of the image at offset o (by the image's type byte).
OidKey imageOid(Fields& f, uint64_t o) {
    uint8_t type = f.u8(o);
    return f.oidKey(o + getRecordOidOffset(type));
}

void addressText(Fields& f, uint8_t subtype, uint32_t kind, std::ostream& out) {
    const bool collectionBlock = kind == 5;
    switch (subtype) {
    case UPD_CREATE:
        out << '=' << shortForm(imageOid(f, Data + 1));
        if (collectionBlock) out << '!' << shortForm(f.oidKey(Data + 1 + CollectionOwnerOffset));
        break;
    case UPD_DELETE:
        out << '=' << shortForm(f.oidKey(Data));
        if (collectionBlock)
            out << '!' << shortForm(f.oidKey(Data + OidKeyLength + CollectionOwnerOffset));
        break;
    case UPD_AFTER:
    case UPD_BEFORE: {
        uint64_t oidAt = Data + getRecordOidOffset(f.u8(Data));
        out << '=' << shortForm(f.oidKey(oidAt)) << ':' << f.u32(oidAt + OidKeyLength);
        if (collectionBlock) out << '!' << shortForm(f.oidKey(Data + CollectionOwnerOffset));
        break;
    }
    case UPD_UNDELETE:
        out << '=' << shortForm(f.oidKey(Data));
        break;
    case UPD_DELTA:
    case UPD_R_DELTA:
    case UPD_BI_DELTA:
    case UPD_BIR_DELTA:
        out << '=' << shortForm(f.oidKey(Data + DeltaPrefixOidOffset)) << ':'
            << f.u32(Data + DeltaPrefixOidOffset + OidKeyLength);
        if (collectionBlock)
            out << '!'
                << shortForm(f.oidKey(Data + DeltaPrefixLength + CollectionOwnerOffset));
        break;
    case UPD_CB_DELTA:
    case UPD_CBR_DELTA:
        out << '=' << shortForm(f.oidKey(Data + DeltaPrefixOidOffset)) << ':'
            << f.u32(Data + DeltaPrefixOidOffset + OidKeyLength) << '!'
            << shortForm(f.oidKey(Data + CbDeltaPrefixCollectionOffset));
        break;
    default:
        break;
    }
}

// Hex of an image's data bytes (between its tags) to the image stream.
void writeImageData(Fields& f, uint64_t image, std::ostream* images) {
    if (!images) return;
    uint32_t length = f.u32(image + 1);
    if (length < ImageOverhead) return;
    const uint8_t* data = f.at(image + ImageTagLength, length - ImageOverhead);
    if (data) writeImageLines(*images, hexBytes(data, length - ImageOverhead));
}

void deltaSummary(const DeltaHeader& h, std::ostream& out) {
    out << " len=" << h.length << ", bi len=" << h.beforeLength << ", ai len=" << h.afterLength
        << ", entries=" << h.count;
}

// Entry separators on the image stream: "; " before every entry but the
// first, and a new line with two tabs before the 5th, 9th, 13th, ...
void entrySeparator(uint32_t i, std::ostream& images) {
    if (i == 0) return;
    images << "; ";
    if (i % 4 == 0) images << "\n\t\t";
}

void deltaText(Fields& f, uint8_t subtype, std::ostream& out, std::ostream* images) {
    const uint8_t* prefix = f.at(Data, DeltaHeader::StoredSize);
    if (!prefix) return;
    DeltaHeader h = DeltaHeader::decode(prefix);
    deltaSummary(h, out);
    if (!images || h.count == 0) return;
    uint64_t o = Data + ((subtype == UPD_CB_DELTA || subtype == UPD_CBR_DELTA) ? CbDeltaPrefixLength
                                                                               : DeltaPrefixLength);
    *images << "\t\t";
    for (uint32_t i = 0; i < h.count; ++i) {
        uint32_t offset = f.u32(o);
        uint32_t count = f.u32(o + 4);
        const uint8_t* bytes = f.at(o + DeltaEntryHeadLength, count);
        if (!bytes) break;
        uint32_t n = count / 2;
        entrySeparator(i, *images);
        *images << "delta at +" << offset << " for " << n << '=' << hexBytes(bytes, n) << "=>"
                << hexBytes(bytes + n, n);
        o += DeltaEntryHeadLength + count;
    }
    *images << '\n';
}

void biDeltaText(Fields& f, std::ostream& out, std::ostream* images) {
    const uint8_t* prefix = f.at(Data, DeltaHeader::StoredSize);
    if (!prefix) return;
    DeltaHeader h = DeltaHeader::decode(prefix);
    deltaSummary(h, out);
    if (!images || h.count == 0) return;
    const uint64_t before = Data + DeltaPrefixLength; // the stored before image
    const uint32_t dataLength = h.beforeLength >= ImageOverhead ? h.beforeLength - ImageOverhead : 0;
    struct Range {
        uint32_t begin, end;
    };
    std::vector<Range> ranges;
    uint64_t o = before + h.beforeLength;
    *images << "\t\t";
    for (uint32_t i = 0; i < h.count; ++i) {
        uint32_t offset = f.u32(o);
        uint32_t count = f.u32(o + 4);
        const uint8_t* bytes = f.at(o + DeltaEntryHeadLength, count);
        if (!bytes) break;
        entrySeparator(i, *images);
        *images << "delta at +" << offset << " for " << count << '=' << hexBytes(bytes, count);
        if (offset < dataLength) {
            uint64_t end = uint64_t(offset) + count;
            ranges.push_back({offset, uint32_t(end < dataLength ? end : dataLength)});
        }
        o += DeltaEntryHeadLength + count;
    }
    *images << '\n';
    // The before image's data, the replaced bytes in "<" and ">", up to the
    // end of the last replaced range.
    uint32_t last = 0;
    for (const Range& r : ranges)
        if (r.end > last) last = r.end;
    const uint8_t* data = f.at(before + ImageTagLength, last);
    if (!data || ranges.empty()) return;
    std::string text;
    for (uint32_t k = 0; k < last; ++k) {
        for (const Range& r : ranges)
            if (r.begin == k) text += '<';
        text += hexBytes(data + k, 1);
        for (const Range& r : ranges)
            if (r.end == k + 1) text += '>';
    }
    writeImageLines(*images, text);
}

void subtypeText(Fields& f, uint8_t subtype, std::ostream& out, std::ostream* images) {
    switch (subtype) {
    case UPD_CREATE:
        out << "|.<create>";
        writeImageData(f, Data + 1, images);
        break;
    case UPD_DELETE:
        out << "|.<delete>";
        writeImageData(f, Data + OidKeyLength, images);
        break;
    case UPD_AFTER: out << "|.<after>"; break;
    case UPD_BEFORE: out << "|.<before>"; break;
    case UPD_UNDELETE: out << "|.<undelete>"; break;
    case UPD_ALLOCATE: out << "|.<allocate>"; break;
    case UPD_DELTA: out << "|.<delta>"; deltaText(f, subtype, out, images); break;
    case UPD_R_DELTA: out << "|.<r-delta>"; deltaText(f, subtype, out, images); break;
    case UPD_CB_DELTA: out << "|.<cb-delta>"; deltaText(f, subtype, out, images); break;
    case UPD_CBR_DELTA: out << "|.<cbr-delta>"; deltaText(f, subtype, out, images); break;
    case UPD_BI_DELTA: out << "|.<bi-delta>"; biDeltaText(f, out, images); break;
    case UPD_BIR_DELTA: out << "|.<bir-delta>"; biDeltaText(f, out, images); break;
    case UPD_INDEX_DELETE:
    case UPD_INDEX_UNDELETE: {
        out << (subtype == UPD_INDEX_DELETE ? "|.<delete>" : "|.<undelete>");
        uint64_t nextAvail = f.u64(Data);
        if (nextAvail != 0) out << " na=" << nextAvail;
        break;
    }
    case UPD_INDEX_KEY_OP:
        out << "|.";
        keyOpText(f, f.u32(UpdateOffset::Kind), out);
        break;
    case UPD_INDEX_BLOCK_CHANGE:
        out << "|.";
        blockOpText(f, f.u32(UpdateOffset::Kind), out);
        break;
    case UPD_FILE_CREATE:
    case UPD_FILE_DELETE: {
        out << (subtype == UPD_FILE_CREATE ? "|.<create>" : "|.<delete>");
        uint64_t next = 0;
        std::string directory = f.text(Data, &next);
        std::string name = f.text(next);
        out << " name=" << name;
        if (!directory.empty()) out << ", dir=" << directory;
        break;
    }
    case UPD_FILE_RENAME: {
        uint64_t next = 0;
        std::string oldFirst = f.text(Data, &next);
        std::string oldSecond = f.text(next, &next);
        std::string newFirst = f.text(next, &next);
        std::string newSecond = f.text(next);
        out << "|.<rename>" << " old: " << oldFirst << oldSecond << " -> new: " << newFirst
            << newSecond;
        break;
    }
    case UPD_FILE_SPACE_OP: {
        uint32_t op = f.u32(Data);
        out << "|.";
        if (op == FILE_SPACE_SET_FIRST_AVAIL || op == FILE_SPACE_SET_LAST_AVAIL)
            out << (op == FILE_SPACE_SET_FIRST_AVAIL ? "<set fa>: " : "<set la>: ")
                << f.u64(Data + 4) << " -> " << f.u64(Data + 12);
        else
            out << "*** Invalid index op: 0x" << Hex{op};
        break;
    }
    case UPD_FILE_STATUS:
        out << "|.<status change>" << ' ' << fileStatusName(f.u32(Data)) << " -> "
            << fileStatusName(f.u32(Data + 4));
        break;
    case UPD_CF_UPGRADE_VERSION:
        out << "|.<cf upgrade version>" << " old: " << f.u32(Data) << " -> new: "
            << f.u32(Data + 4);
        break;
    case UPD_CF_DESCRIPTION_TS:
        out << "|.<cf description timestamp>" << " old: " << timeText(f.u64(Data))
            << " -> new: " << timeText(f.u64(Data + 8));
        break;
    case UPD_FILE_STATE:
        out << "|.<state change>" << ' ' << controlFileFlagName(int32_t(f.u32(Data))) << " -> "
            << controlFileFlagName(int32_t(f.u32(Data + 4)));
        break;
    default:
        out << "|.<unknown subtype: 0x" << Hex{subtype};
        break;
    }
}

void updateText(Fields& f, std::ostream& out, std::ostream* images) {
    uint8_t subtype = f.u8(UpdateOffset::Subtype);
    uint32_t kind = f.u32(UpdateOffset::Kind);
    out << " |";
    if (const char* name = kindName(kind))
        out << name;
    else
        out << "invalid type: 0x" << Hex{kind};
    addressText(f, subtype, kind, out);
    subtypeText(f, subtype, out, images);
    out << ", faddr=(" << f.u16(UpdateOffset::FileNumber) << ','
        << f.u64(UpdateOffset::FileAddress) << ')';
    if (uint32_t priorLength = f.u32(UpdateOffset::PriorLength)) out << ", l=" << priorLength;
}

// ---- the other record types -----------------------------------------------------

void controlText(Fields& f, std::ostream& out) {
    uint8_t subtype = f.u8(ControlOffset::Subtype);
    switch (subtype) {
    case CTL_DB_OPEN: out << " [DB].open"; break;
    case CTL_DB_CLOSE: out << " [DB].close"; break;
    case CTL_TRAN_BEGIN: out << " [Tr].begin"; break;
    case CTL_TRAN_COMMIT: out << " [Tr].commit"; break;
    case CTL_TRAN_ABORT: out << " [Tr].abort"; break;
    case CTL_AUDIT_SWITCH: out << " [Audit].switch"; break;
    case CTL_CP_BEGIN: out << " [CP].begin"; break;
    case CTL_TRAN_BEGIN_COMMIT: out << " [Tr].begin commit"; break;
    default: out << "Unknown subtype: 0x" << Hex{subtype}; return;
    }
    if (subtype == CTL_TRAN_BEGIN || subtype == CTL_TRAN_COMMIT || subtype == CTL_TRAN_ABORT ||
        subtype == CTL_TRAN_BEGIN_COMMIT)
        out << " user[" << f.u32(ControlOffset::UserNumber) << ']';
}

void tranInfoText(Fields& f, std::ostream& out) {
    out << (f.u8(TranInfoOffset::CheckpointEnd) ? " [CP].end" : " [Tr].info");
    uint32_t count = f.u32(TranInfoOffset::Count);
    if (count == 0) {
        out << ", no active transactions";
        return;
    }
    out << ", tranlist:";
    for (uint32_t i = 0; i < count; ++i) {
        const uint8_t* p =
            f.at(TranInfoOffset::Entries + uint64_t(i) * TranInfoEntryLength, TranInfoEntryLength);
        if (!p) break;
        TranInfoEntry e = TranInfoEntry::decode(p);
        if (e.userNumber)
            out << " user" << e.userNumber << "{ ";
        else
            out << " recovery{ ";
        out << e.tranId << " (" << e.firstLSN << ") (" << e.lastLSN << ") (" << e.undoNextLSN
            << ")}";
    }
}

void miscText(Fields& f, std::ostream& out) {
    uint8_t subtype = f.u8(AuditOffset::Subtype);
    switch (subtype) {
    case MISC_NO_AUDIT_DISCONTINUITY: out << "[Misc].No Audit Discontinuity"; break;
    case MISC_REORG_DISCONTINUITY: out << "[Misc].Reorg Discontinuity"; break;
    case MISC_SET_VOLATILITY:
        out << "[Misc].setVolatility" << " file [" << f.u32(SetVolatilityOffset::FileNumber)
            << "] " << f.text(SetVolatilityOffset::Name) << " to "
            << decodeDbVolatility(f.u32(SetVolatilityOffset::Volatility));
        break;
    case MISC_EMBEDDED_FILE_CHUNK: {
        uint64_t next = 0;
        std::string name = f.text(EmbeddedChunkOffset::Name, &next);
        std::string directory = f.text(next, &next);
        uint64_t address = f.u64(EmbeddedChunkOffset::ChunkAddress);
        uint32_t length = f.u32(EmbeddedChunkOffset::ChunkLength);
        out << "[Misc].embeddedFileChunk" << ' ' << name << " in " << directory
            << " chunk: address=" << address << ", length=" << length;
        if (length != 0) {
            uint32_t shown = length <= 256 ? length : 256;
            out << (length <= 256 ? " chunk=0x" : " first 256 bytes of chunk=0x");
            if (const uint8_t* chunk = f.at(next, shown)) out << hexBytes(chunk, shown);
        }
        break;
    }
    case MISC_EMBEDDED_FILE_MD5: {
        uint64_t next = 0;
        std::string name = f.text(EmbeddedMD5Offset::Name, &next);
        std::string directory = f.text(next, &next);
        out << "[Misc].embeddedFileMD5" << ' ' << name << " in " << directory << " MD5: ";
        if (const uint8_t* digest = f.at(next, 16)) {
            static const uint8_t zero[16] = {};
            if (std::memcmp(digest, zero, 16) == 0)
                out << "<null>";
            else
                out << hexBytes(digest, 16);
        }
        break;
    }
    default: out << "Unknown subtype: 0x" << Hex{subtype}; break;
    }
}

const char* fileOpName(uint32_t op) {
    switch (op) {
    case 0: return "reorg";
    case 1: return "compact";
    case 2: return "copy";
    case 3: return "move instances";
    case 4: return "receive instances";
    default: return nullptr;
    }
}

void reorgText(Fields& f, std::ostream& out) {
    uint8_t subtype = f.u8(AuditOffset::Subtype);
    switch (subtype) {
    case REORG_START_REORG: {
        out << " [Reorg].startReorg" << ", ";
        if (f.u8(StartReorgOffset::Updating)) out << "updating ";
        out << (f.u8(StartReorgOffset::Reorganise) ? "reorganise" : "compaction");
        if (f.u8(StartReorgOffset::Restart)) out << ", restart";
        uint32_t count = f.u32(StartReorgOffset::FileCount);
        if (count == 0) {
            out << " *WARNING* file entries=0";
            break;
        }
        out << ", files= " << count << '\n';
        for (uint32_t i = 0; i < count; ++i) {
            const uint8_t* p = f.at(StartReorgOffset::Entries + uint64_t(i) * ReorgFileEntry::Length,
                                    ReorgFileEntry::Length);
            if (!p) break;
            if (i) out << '\n';
            ReorgFileEntry e = ReorgFileEntry::decode(p);
            out << "   ";
            if (const char* op = fileOpName(e.fileOp))
                out << op;
            else
                out << "Unknown fileOp: 0x" << Hex{e.fileOp};
            out << " file [" << e.fileNumber << "] "
                << std::string(e.fileName, strnlen(e.fileName, ReorgFileEntry::NameLength))
                << ", index block size=" << e.indexBlockSize
                << ", index load factor=" << e.indexLoadFactor << ", space reuse "
                << (e.spaceReuse ? "enabled" : "disabled");
            if (e.removeVersionInfo) out << ", removeVersionInfo";
            if (e.classNumber) out << ", class=" << e.classNumber;
        }
        break;
    }
    case REORG_ADD_MAPS: {
        out << " [Reorg].addMaps" << " file [" << f.u32(AddMapsOffset::FileNumber) << "]";
        uint32_t count = f.u32(AddMapsOffset::ClassCount);
        if (count == 0) {
            out << " *WARNING* class entries=0";
            break;
        }
        out << " class entries= " << count << '\n';
        uint64_t o = AddMapsOffset::Entries;
        for (uint32_t i = 0; i < count; ++i) {
            if (!f.has(o, 20)) break;
            uint32_t lengths[5];
            uint64_t total = 20;
            for (int k = 0; k < 5; ++k) {
                lengths[k] = f.u32(o + 4 * k);
                total += lengths[k];
            }
            if (i) out << '\n';
            using namespace AddMapsEntryOffset;
            out << "   class: " << f.u16(o + ClassNumber) << ", size(old,new):"
                << f.u32(o + OldSize) << ',' << f.u32(o + NewSize) << ", maps="
                << f.u32(o + MapCount) << ", lengths:" << lengths[0] << ',' << lengths[1] << ','
                << lengths[2] << ',' << lengths[3] << ',' << lengths[4];
            o += total;
        }
        break;
    }
    case REORG_REORG_FILES: out << " [Reorg].reorgFiles"; break;
    case REORG_SYNC_FILE_OLD: out << " [Reorg].syncFileOld" << " file [" << f.u32(67) << "] "; break;
    case REORG_INSTALL_FILES: out << " [Reorg].installFiles"; break;
    case REORG_END_REORG: out << " [Reorg].endReorg" << (f.u8(67) ? ", abort" : ", commit"); break;
    case REORG_RPS_MAPPING_CHECK:
        out << " [Reorg].rpsMappingCheck schemaInfo='" << f.text(67) << "'";
        break;
    case REORG_START:
    case REORG_END:
        out << (subtype == REORG_START ? " [Reorg].start" : " [Reorg].end")
            << (f.u8(67) ? "ManagedTransition" : "Transition");
        break;
    case REORG_SYNC_FILE:
        out << " [Reorg].syncFile" << " file [" << f.u32(67) << "], logicalEOF=" << f.u64(71);
        break;
    default: out << "Unknown subtype: 0x" << Hex{subtype}; break;
    }
}

void eventText(Fields& f, std::ostream& out) {
    uint8_t subtype = f.u8(AuditOffset::Subtype);
    switch (subtype) {
    case EVENT_USER_SIGN:
        out << " [Event].usersign" << (f.u8(UserSignOffset::SignOn) ? "on" : "off")
            << " index=" << f.u32(UserSignOffset::UserNumber)
            << ", name=" << f.name(UserSignOffset::Name, UserNameFieldLength);
        break;
    case EVENT_CAUSE_EVENT:
        out << " [Event].causeEvent" << " target=" << longForm(f.oid(CauseEventOffset::Target))
            << ", eventType=" << f.u32(CauseEventOffset::EventType)
            << ", dataLen=" << f.u32(CauseEventOffset::DataLength);
        break;
    case EVENT_CHANGE_USER:
        out << " [Event].changeUser" << " index=" << f.u32(ChangeUserOffset::UserNumber)
            << ", name=" << f.name(ChangeUserOffset::Name, UserNameFieldLength)
            << ", changed by index=" << f.u32(ChangeUserOffset::ChangerNumber)
            << ", name=" << f.name(ChangeUserOffset::ChangerName, UserNameFieldLength);
        break;
    default: out << "Unknown subtype: 0x" << Hex{subtype}; break;
    }
}

void sdsText(Fields& f, std::ostream& out) {
    uint8_t subtype = f.u8(AuditOffset::Subtype);
    switch (subtype) {
    case SDS_CHANGE_PRIMARY:
        out << " [SDS].change primary: " << takeoverKindName(f.u8(ChangePrimaryOffset::Kind))
            << ", name=" << f.name(ChangePrimaryOffset::Name, UserNameFieldLength);
        break;
    case SDS_STOP_TRACKING: {
        KelpTextString reason;
        formatStopTrackingReason(reason, f.u32(StopTrackingOffset::Reason));
        out << " [SDS].stop tracking" << ", "
            << databaseSubroleName(int32_t(f.u32(StopTrackingOffset::Subrole))) << ", "
            << reason.c_string();
        break;
    }
    case SDS_RPS_ACTION: {
        uint32_t action = f.u32(RpsActionOffset::Action);
        out << " [RPS].rpsAction";
        if (action == 1)
            out << " [suppress deletes]";
        else
            out << "Unknown rps action: " << action;
        break;
    }
    default: out << "Unknown subtype: 0x" << Hex{subtype}; break;
    }
}

void customText(Fields& f, std::ostream& out) {
    uint8_t subtype = f.u8(AuditOffset::Subtype);
    switch (subtype) {
    case CUSTOM_VERSION_CHECK:
    case CUSTOM_PARASITIC_DATA: {
        out << (subtype == CUSTOM_VERSION_CHECK ? " [Custom].version check"
                                                : " [Custom].parasitic data");
        uint32_t length = f.u32(CustomDataOffset::ParamLength);
        uint64_t next = 0;
        std::string first = f.text(CustomDataOffset::Names, &next);
        std::string second = f.text(next, &next);
        out << " call " << second << " in " << first << " parameter length=" << length;
        if (length != 0) {
            uint32_t shown = length <= 512 ? length : 512;
            out << (length <= 512 ? " parameter=0x" : " first 512 bytes of parameter=0x");
            if (const uint8_t* p = f.at(next, shown)) out << hexBytes(p, shown);
        }
        break;
    }
    case CUSTOM_KOM_CALLBACK:
    case CUSTOM_RPS_CALLBACK:
        out << (subtype == CUSTOM_KOM_CALLBACK ? " [Custom].komCallback" : " [Custom].rpsCallback")
            << " id=" << f.u32(CallbackOffset::Id) << ", payload='"
            << f.text(CallbackOffset::Payload) << "'";
        break;
    default: out << "Unknown subtype: 0x" << Hex{subtype}; break;
    }
}

// ---- validation ------------------------------------------------------------------

bool checkImage(Fields& f, uint64_t image, std::ostream& out) {
    uint32_t length = f.u32(UpdateOffset::PriorLength);
    if (length < 5) return true;
    const uint8_t* p = f.at(image, length);
    if (!p) return true; // the truncation is reported by the caller
    if (p[length - 5] != ChecksumMarker) return true;
    uint32_t computed = computeImageChecksum(p, length - 5);
    uint32_t stored = le::getU32(p + length - 4);
    if (computed == stored) return true;
    out << "*** Checksum error in " << recordTypeName(p[0]) << " image: stored crc=0x"
        << Hex{stored} << ", computed crc=0x" << Hex{computed} << " ***";
    return false;
}

bool validateUpdate(Fields& f, std::ostream& out) {
    uint8_t subtype = f.u8(UpdateOffset::Subtype);
    if (!isValidUpdateSubtype(subtype)) {
        out << "*** Invalid audit update subtype: 0x" << Hex{subtype};
        return false;
    }
    switch (subtype) {
    case UPD_CREATE: return checkImage(f, Data + 1, out);
    case UPD_AFTER:
    case UPD_BEFORE: return checkImage(f, Data, out);
    case UPD_INDEX_KEY_OP:
    case UPD_INDEX_BLOCK_CHANGE:
        return validateIndexOp(f, subtype, f.u32(UpdateOffset::Kind), out);
    case UPD_FILE_SPACE_OP: {
        uint32_t op = f.u32(Data);
        if (op != FILE_SPACE_SET_FIRST_AVAIL && op != FILE_SPACE_SET_LAST_AVAIL) {
            out << "*** Invalid index op: 0x" << Hex{op};
            return false;
        }
        return true;
    }
    default: return true;
    }
}

bool inRange(uint8_t value, uint8_t low, uint8_t high) { return value >= low && value <= high; }

} // namespace

void writeImageLines(std::ostream& images, const std::string& text) {
    constexpr size_t LineLength = 144;
    for (size_t at = 0; at < text.size(); at += LineLength)
        images << "\t\t" << text.substr(at, LineLength) << '\n';
}

void formatAuditRecord(const AuditRecord* record, std::ostream& out, std::ostream* images) {
    Fields f(record);
    // Header part.
    out << f.u64(AuditOffset::Serial) << ")(" << f.lsn(AuditOffset::ThisLSN) << ") ";
    uint8_t flags = f.u8(AuditOffset::Flags);
    if (flags & AUDIT_REDO) out << 'r';
    if (flags & AUDIT_INDEX_REQUEST) out << 'R';
    if (flags & AUDIT_UNDO) out << 'u';
    if (flags & AUDIT_REPLACE) out << 'x';
    if (uint64_t tranId = f.u64(AuditOffset::TranId)) out << ", tid=" << tranId;

    // Type part.
    uint8_t type = f.u8(AuditOffset::Type);
    switch (type) {
    case LOG_UPDATE: {
        updateText(f, out, images);
        KomLSN undo = f.lsn(AuditOffset::UndoLSN);
        if (undo.isNull()) undo = f.lsn(AuditOffset::PriorLSN);
        out << ", unLSN=(" << undo << ')';
        break;
    }
    case LOG_COMPENSATION:
        out << " C";
        updateText(f, out, images);
        out << ", unLSN=(" << f.lsn(AuditOffset::UndoLSN) << ')';
        break;
    case LOG_CONTROL: controlText(f, out); break;
    case LOG_MISC: miscText(f, out); break;
    case LOG_REORG: reorgText(f, out); break;
    case LOG_EVENT: eventText(f, out); break;
    case LOG_SDS: sdsText(f, out); break;
    case LOG_TRANINFO: tranInfoText(f, out); break;
    case LOG_CUSTOM: customText(f, out); break;
    default: out << "Invalid audit header type: 0x" << Hex{type}; break;
    }
    if (f.truncated()) out << " *** truncated record ***";
}

bool validateAuditRecord(const AuditRecord* record, std::ostream& out) {
    Fields f(record);
    uint8_t type = f.u8(AuditOffset::Type);
    uint8_t subtype = f.u8(AuditOffset::Subtype);
    bool valid = true;
    switch (type) {
    case LOG_UPDATE:
    case LOG_COMPENSATION: valid = validateUpdate(f, out); break;
    case LOG_CONTROL:
        if (!inRange(subtype, '1', '8')) {
            out << "*** Invalid control subtype: 0x" << Hex{subtype};
            valid = false;
        }
        break;
    case LOG_MISC:
        if (!inRange(subtype, 0x40, 0x44)) {
            out << "*** Invalid misc subtype: 0x" << Hex{subtype};
            valid = false;
        }
        break;
    case LOG_REORG:
        if (!inRange(subtype, 'P', 'Y')) {
            out << "*** Invalid audit reorg subtype: 0x" << Hex{subtype};
            valid = false;
        }
        break;
    case LOG_EVENT:
        if (!inRange(subtype, 0x60, 0x62)) {
            out << "*** Invalid audit event subtype: 0x" << Hex{subtype};
            valid = false;
        }
        break;
    case LOG_SDS:
        if (!inRange(subtype, 'p', 'r')) {
            out << "*** Invalid audit sds subtype: 0x" << Hex{subtype};
            valid = false;
        }
        break;
    case LOG_TRANINFO: break;
    case LOG_CUSTOM:
        if (!inRange(subtype, 128, 131)) {
            out << "*** Invalid audit custom subtype: 0x" << Hex{subtype};
            valid = false;
        }
        break;
    default:
        out << "*** Invalid audit type: 0x" << Hex{type};
        valid = false;
        break;
    }
    if (valid && f.truncated()) {
        out << "*** Truncated audit record: length 0x" << Hex{f.length()};
        valid = false;
    }
    return valid;
}

} // namespace zev

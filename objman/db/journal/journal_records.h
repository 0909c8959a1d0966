// Journal records (AuditRecord): the 66-byte common header, the record
// types and subtypes, the body of every kind, and the record checksum.
//
// A record is a packed little-endian byte sequence. Nothing here overlays a
// C++ struct on record bytes: every field is read and written at its offset
// (the `le` helpers), and every fixed layout is checked by static_assert
// against the offsets below.
//
// Common header (offsets from the record's first byte):
//    0 u32 sync word 0xABABABAB      26 KomLSN this LSN
//    4 u8  record type               34 KomLSN next LSN (where the following record begins)
//    5 u32 record length             42 KomLSN prior LSN (same transaction)
//    9 u64 timestamp (OS time)       50 KomLSN undo LSN
//   17 u64 serial number             58 u64 transaction id
//   25 u8  flags ("r" "u" "R" "x")   66 body; its first byte is the subtype
//
// Record checksum (this system's guard against torn and corrupt records):
// every record is followed, in the journal stream, by a u32 checksum word at
// record offset `length` — the 4 bytes right after the record's last byte.
// It is the standard CRC-32 (reflected 0xEDB88320, initial value all ones,
// result inverted; cmpCRC32) of the record's `length` bytes, header included
// (next LSN too: the writer assigns every header field before the record is
// filled). The record length and every body layout are unchanged: the word
// lies outside the record, inside its extent, so next LSN is at least
// this offset + length + 4. Records written in the 6.0 journal format carry
// no checksum word.
//
// Readers verify every record (verifyRecord) before they return it. A record
// that fails — bad framing or checksum mismatch — is a partial record (3135)
// when no valid record of the same journal with a higher serial number
// follows it (the torn end of a crash journal), and corruption (3098)
// otherwise; findValidRecord is the search that tells the two apart. Record
// lengths and next positions read from disk are checked by checkRecordFrame
// against the file length and MaxAuditRecordLength before anything is
// allocated or read for the record. The writer's and the readers' duties in
// detail: the "checksum and bounds" section below.
#pragma once

#include <cstdint>
#include <cstring>

#include "db_errors.h"
#include "dsk_types.h"
#include "files/db_record.h"
#include "kom_lsn.h"
#include "kos_export.h"

namespace zev {

// ---- little-endian field access ------------------------------------------
// The integer helpers (le::getU16 ... le::putU64) are the stored-record ones
// of db_record.h; these add the journal's composite fields.

namespace le {
inline KomLSN getLSN(const uint8_t* p) { return KomLSN(getU32(p), getU32(p + 4)); }
inline void putLSN(uint8_t* p, const KomLSN& lsn) {
    putU32(p, lsn.number);
    putU32(p + 4, lsn.offset);
}
// Packed identifiers: OidKey (10 bytes), DskObjectId (14 bytes).
inline OidKey getOidKey(const uint8_t* p) {
    OidKey k;
    k.classId = getU16(p);
    k.instId = getU32(p + 2);
    k.parClassId = getU16(p + 6);
    k.subLevel = p[8];
    k.subId = p[9];
    return k;
}
inline DskObjectId getDskObjectId(const uint8_t* p) {
    DskObjectId o;
    o.classId = getU16(p);
    o.instId = getU32(p + 2);
    o.parClassId = getU16(p + 6);
    o.subLevel = p[8];
    o.subId = p[9];
    o.edition = getU32(p + 10);
    return o;
}
inline void putOidKey(uint8_t* p, const OidKey& k) {
    putU16(p, k.classId);
    putU32(p + 2, k.instId);
    putU16(p + 6, k.parClassId);
    p[8] = k.subLevel;
    p[9] = k.subId;
}
inline void putDskObjectId(uint8_t* p, const DskObjectId& o) {
    putU16(p, o.classId);
    putU32(p + 2, o.instId);
    putU16(p + 6, o.parClassId);
    p[8] = o.subLevel;
    p[9] = o.subId;
    putU32(p + 10, o.edition);
}
} // namespace le

constexpr uint32_t OidKeyLength = 10;
constexpr uint32_t DskObjectIdLength = 14;

// ---- stream framing --------------------------------------------------------

constexpr uint32_t AUDIT_SYNC_WORD = 0xABABABABu;
constexpr uint32_t AUDIT_TRAILER_WORD = 0xFEFEFEFEu;
constexpr uint8_t AUDIT_TRAILER_MARK = 0xFF;
constexpr uint8_t AUDIT_FILL_BYTE = 0xEF;

// Trailer: u32 0xFEFEFEFE, u8 0xFF, u32 offset of the last record (0: none).
constexpr uint32_t AuditTrailerLength = 9;
namespace TrailerOffset {
constexpr uint32_t Word = 0, Mark = 4, LastRecord = 5;
}
static_assert(TrailerOffset::LastRecord + 4 == AuditTrailerLength);

// Writes a trailer at p.
inline void putTrailer(uint8_t* p, uint32_t lastRecordOffset) {
    le::putU32(p + TrailerOffset::Word, AUDIT_TRAILER_WORD);
    p[TrailerOffset::Mark] = AUDIT_TRAILER_MARK;
    le::putU32(p + TrailerOffset::LastRecord, lastRecordOffset);
}
// A valid end of stream begins with 0xFEFEFEFE 0xFF (p must hold 5 bytes).
inline bool isTrailer(const uint8_t* p) {
    return le::getU32(p) == AUDIT_TRAILER_WORD && p[TrailerOffset::Mark] == AUDIT_TRAILER_MARK;
}
// A valid record start begins with the sync word (p must hold 4 bytes).
inline bool isRecordStart(const uint8_t* p) { return le::getU32(p) == AUDIT_SYNC_WORD; }

// Durable mark: what a stream write that ends in a trailer knew to be on
// stable storage when it began. It lies in the fill after the trailer: the
// last 24 bytes of the trailer's sector, or of the sector after it when the
// trailer leaves less room, and is overwritten by later records like the
// trailer. Recovery reads the marks left past a damaged record: one that
// says the stream was durable beyond the damage proves the damaged record
// was durable (damaged later, not torn by the crash).
//   0 u32 "JDMK"   4 u32 journal number   8 u64 journal create time
//  16 u32 durable through: every byte before this offset was durable
//  20 u32 CRC-32 (cmpCRC32 as the record checksum) of bytes 0 to 19
constexpr uint32_t DurableMarkLength = 24;
namespace DurableMarkOffset {
constexpr uint32_t Magic = 0, Journal = 4, CreateTime = 8, Through = 16, Checksum = 20;
}
static_assert(DurableMarkOffset::Checksum + 4 == DurableMarkLength);
// Marks sit at the end of a sector of at least this size (any device sector
// is a multiple of it), so a reader looks only at sector ends.
constexpr uint32_t DurableMarkGrain = 512;
KOS_EXPORT void putDurableMark(uint8_t* p, uint32_t journalNumber, uint64_t createTime,
                               uint32_t durableThrough);
// The durable-through offset of a whole mark of that journal at p, else 0.
KOS_EXPORT uint32_t readDurableMark(const uint8_t* p, uint32_t journalNumber,
                                    uint64_t createTime);

// ---- common header -----------------------------------------------------------

namespace AuditOffset {
constexpr uint32_t Sync = 0, Type = 4, Length = 5, Timestamp = 9, Serial = 17, Flags = 25,
                   ThisLSN = 26, NextLSN = 34, PriorLSN = 42, UndoLSN = 50, TranId = 58,
                   Body = 66, Subtype = 66;
} // namespace AuditOffset
constexpr uint32_t AuditHeaderLength = 66;
static_assert(AuditOffset::TranId + 8 == AuditHeaderLength);

// Record types (the byte at offset 4).
enum AuditRecordType : uint8_t {
    LOG_UPDATE = 1,
    LOG_CONTROL = 3,
    LOG_MISC = 4,
    LOG_COMPENSATION = 5,
    LOG_REORG = 6,
    LOG_EVENT = 7,
    LOG_SDS = 8,
    LOG_TRANINFO = 16,
    LOG_CUSTOM = 17,
};
KOS_EXPORT bool isValidAuditRecordType(uint8_t type);

// Header flag bits (update and compensation records only).
enum AuditRecordFlag : uint8_t {
    AUDIT_REDO = 0x01,          // "r"
    AUDIT_UNDO = 0x02,          // "u"
    AUDIT_INDEX_REQUEST = 0x04, // "R"
    AUDIT_REPLACE = 0x08,       // "x"
};

// ---- update and compensation records (types 1 and 5) -------------------------

enum UpdateSubtype : uint8_t {
    UPD_CREATE = 1,
    UPD_DELETE = 2,
    UPD_AFTER = 3,
    UPD_BEFORE = 4,
    UPD_UNDELETE = 5,
    UPD_ALLOCATE = 6,
    UPD_DELTA = 7,
    UPD_R_DELTA = 8,
    UPD_BI_DELTA = 9,
    UPD_BIR_DELTA = 10,
    UPD_CB_DELTA = 11,
    UPD_CBR_DELTA = 12,
    UPD_INDEX_DELETE = 17,
    UPD_INDEX_KEY_OP = 18,
    UPD_INDEX_BLOCK_CHANGE = 19,
    UPD_INDEX_UNDELETE = 20,
    UPD_FILE_CREATE = 32,
    UPD_FILE_DELETE = 33,
    UPD_FILE_RENAME = 34,
    UPD_FILE_SPACE_OP = 35,
    UPD_FILE_STATUS = 36,
    UPD_CF_UPGRADE_VERSION = 37,
    UPD_CF_DESCRIPTION_TS = 38,
    UPD_FILE_STATE = 44,
};
KOS_EXPORT bool isValidUpdateSubtype(uint8_t subtype);

// Record kind 144: a file-level change (subtypes 32 to 38 and 44).
constexpr uint32_t AUDIT_KIND_FILE = 144;
// UPD_FILE_SPACE_OP operations.
constexpr uint32_t FILE_SPACE_SET_FIRST_AVAIL = 4;
constexpr uint32_t FILE_SPACE_SET_LAST_AVAIL = 5;

namespace UpdateOffset {
constexpr uint32_t Subtype = 66, Kind = 67, FileNumber = 71, FileAddress = 73, PriorLength = 81,
                   Data = 85;
} // namespace UpdateOffset
constexpr uint32_t UpdateHeaderLength = 85;
static_assert(UpdateOffset::PriorLength + 4 == UpdateHeaderLength);

// Data layouts inside the update data (offsets from the data start, 85).
constexpr uint32_t CreateImageOffset = 1;  // after the u8 create option
constexpr uint32_t AllocateDataLength = 41; // the byte 1 and 40 zero bytes
constexpr uint32_t DeltaPrefixLength = 30;  // delta header + DskObjectId
constexpr uint32_t CbDeltaPrefixLength = 40; // delta header + OidKey + edition + OidKey
constexpr uint32_t DeltaPrefixOidOffset = 16;
constexpr uint32_t CbDeltaPrefixCollectionOffset = 30;
constexpr uint32_t FileSpaceOpDataLength = 20;

// The fixed fields of an update body.
struct UpdateFields {
    uint8_t subtype = 0;
    uint32_t kind = 0;        // on-disk record type of what changed, or 144
    uint16_t fileNumber = 0;
    uint64_t fileAddress = 0; // 0 for file-level subtypes
    uint32_t priorLength = 0;
};

// ---- control records (type 3, always 71 bytes) -----------------------------

enum ControlSubtype : uint8_t {
    CTL_DB_OPEN = '1',
    CTL_DB_CLOSE = '2',
    CTL_TRAN_BEGIN = '3',
    CTL_TRAN_COMMIT = '4',
    CTL_TRAN_ABORT = '5',
    CTL_AUDIT_SWITCH = '6',
    CTL_CP_BEGIN = '7',
    CTL_TRAN_BEGIN_COMMIT = '8',
};
namespace ControlOffset {
constexpr uint32_t Subtype = 66, UserNumber = 67;
}
constexpr uint32_t ControlRecordLength = 71;
static_assert(ControlOffset::UserNumber + 4 == ControlRecordLength);

// ---- transaction information and checkpoint end (type 16) ------------------

namespace TranInfoOffset {
constexpr uint32_t CheckpointEnd = 66, Count = 67, Entries = 71;
}
constexpr uint32_t TranInfoHeaderLength = 71;
constexpr uint32_t TranInfoEntryLength = 36;

struct KOS_EXPORT TranInfoEntry {
    uint64_t tranId = 0;
    KomLSN firstLSN;
    KomLSN lastLSN;
    KomLSN undoNextLSN;
    uint32_t userNumber = 0; // 0: rebuilt by restart recovery, no user

    void encode(uint8_t* p) const;
    static TranInfoEntry decode(const uint8_t* p);
};

// ---- misc records (type 4) ---------------------------------------------------

enum MiscSubtype : uint8_t {
    MISC_NO_AUDIT_DISCONTINUITY = 0x40,
    MISC_REORG_DISCONTINUITY = 'A',
    MISC_SET_VOLATILITY = 'B',
    MISC_EMBEDDED_FILE_CHUNK = 'C',
    MISC_EMBEDDED_FILE_MD5 = 'D',
};
constexpr uint32_t MiscRecordLength = 67; // discontinuities
namespace SetVolatilityOffset {
constexpr uint32_t Volatility = 67, FileNumber = 71, Name = 75;
}
namespace EmbeddedChunkOffset {
constexpr uint32_t NameLength = 67, DirLength = 71, ChunkAddress = 75, ChunkLength = 83,
                   Name = 87;
}
namespace EmbeddedMD5Offset {
constexpr uint32_t NameLength = 67, DirLength = 71, Name = 75;
}

// ---- reorganisation records (type 6) ----------------------------------------

enum ReorgSubtype : uint8_t {
    REORG_START_REORG = 'P',
    REORG_ADD_MAPS = 'Q',
    REORG_REORG_FILES = 'R',
    REORG_SYNC_FILE_OLD = 'S',
    REORG_INSTALL_FILES = 'T',
    REORG_END_REORG = 'U',
    REORG_RPS_MAPPING_CHECK = 'V',
    REORG_START = 'W',
    REORG_END = 'X',
    REORG_SYNC_FILE = 'Y',
};
namespace StartReorgOffset {
constexpr uint32_t Reorganise = 67, Restart = 68, Updating = 69, FileCount = 70, Entries = 74;
}
constexpr uint32_t StartReorgHeaderLength = 74;
namespace AddMapsOffset {
constexpr uint32_t FileNumber = 67, ClassCount = 71, Entries = 75;
}
constexpr uint32_t AddMapsHeaderLength = 75;
constexpr uint32_t ReorgRecordLength = 67;      // 'R', 'T'
constexpr uint32_t ReorgFlagRecordLength = 68;  // 'U', 'W', 'X'
constexpr uint32_t SyncFileRecordLength = 79;   // 'Y'
constexpr uint32_t SyncFileOldRecordLength = 71; // 'S' (decoded only)

// A startReorg file entry, 53 bytes.
struct KOS_EXPORT ReorgFileEntry {
    static constexpr uint32_t Length = 53;
    static constexpr uint32_t NameLength = 31;
    uint32_t fileOp = 0; // 0 reorg, 1 compact, 2 copy, 3 move instances, 4 receive instances
    uint32_t fileNumber = 0;
    char fileName[NameLength] = {}; // NUL-padded
    uint32_t indexBlockSize = 0;
    uint32_t indexLoadFactor = 0;
    uint32_t classNumber = 0; // 0: none
    uint8_t spaceReuse = 0;
    uint8_t removeVersionInfo = 0;

    void encode(uint8_t* p) const;
    static ReorgFileEntry decode(const uint8_t* p);
};
// An addMaps class entry: five u32 part lengths L1..L5, then the five parts.
// Fields in the first part, at entry offsets:
namespace AddMapsEntryOffset {
constexpr uint32_t Lengths = 0, Parts = 20, MapCount = 24, OldSize = 36, NewSize = 40,
                   ClassNumber = 52;
}

// ---- event records (type 7) ---------------------------------------------------

enum EventSubtype : uint8_t {
    EVENT_USER_SIGN = 0x60,
    EVENT_CAUSE_EVENT = 'a',
    EVENT_CHANGE_USER = 'b',
};
constexpr uint32_t UserNameFieldLength = 31; // at most 30 characters, NUL-padded
constexpr uint32_t UserSignRecordLength = 103;
constexpr uint32_t ChangeUserRecordLength = 137;
namespace UserSignOffset {
constexpr uint32_t SignOn = 67, UserNumber = 68, Name = 72;
}
namespace CauseEventOffset {
constexpr uint32_t Target = 67, EventType = 81, DataLength = 85, Data = 89;
}
namespace ChangeUserOffset {
constexpr uint32_t UserNumber = 67, Name = 71, ChangerNumber = 102, ChangerName = 106;
}
static_assert(UserSignOffset::Name + UserNameFieldLength == UserSignRecordLength);
static_assert(ChangeUserOffset::ChangerName + UserNameFieldLength == ChangeUserRecordLength);

// ---- synchronisation records (type 8) -----------------------------------------

enum SdsSubtype : uint8_t {
    SDS_CHANGE_PRIMARY = 'p',
    SDS_STOP_TRACKING = 'q',
    SDS_RPS_ACTION = 'r',
};
constexpr uint32_t ChangePrimaryRecordLength = 99;
constexpr uint32_t StopTrackingRecordLength = 75;
constexpr uint32_t RpsActionRecordLength = 71;
namespace ChangePrimaryOffset {
constexpr uint32_t Kind = 67, Name = 68;
}
namespace StopTrackingOffset {
constexpr uint32_t Subrole = 67, Reason = 71;
}
namespace RpsActionOffset {
constexpr uint32_t Action = 67;
}
static_assert(ChangePrimaryOffset::Name + UserNameFieldLength == ChangePrimaryRecordLength);

// ---- custom records (type 17) ---------------------------------------------------

enum CustomSubtype : uint8_t {
    CUSTOM_VERSION_CHECK = 128,
    CUSTOM_PARASITIC_DATA = 129,
    CUSTOM_KOM_CALLBACK = 130,
    CUSTOM_RPS_CALLBACK = 131,
};
namespace CustomDataOffset {
constexpr uint32_t FirstLength = 67, SecondLength = 71, ParamLength = 75, Names = 79;
}
namespace CallbackOffset {
constexpr uint32_t Id = 67, Payload = 71;
}

// The fixed layouts fit their stated lengths and fields follow each other
// without gaps.
static_assert(TranInfoOffset::Count + 4 == TranInfoOffset::Entries);
static_assert(TranInfoEntryLength == 8 + 3 * 8 + 4);
static_assert(SetVolatilityOffset::FileNumber + 4 == SetVolatilityOffset::Name);
static_assert(EmbeddedChunkOffset::ChunkLength + 4 == EmbeddedChunkOffset::Name);
static_assert(EmbeddedMD5Offset::DirLength + 4 == EmbeddedMD5Offset::Name);
static_assert(StartReorgOffset::FileCount + 4 == StartReorgHeaderLength);
static_assert(AddMapsOffset::ClassCount + 4 == AddMapsHeaderLength);
static_assert(ReorgFileEntry::Length == 4 + 4 + ReorgFileEntry::NameLength + 4 + 4 + 4 + 1 + 1);
static_assert(SyncFileRecordLength == 67 + 4 + 8);
static_assert(SyncFileOldRecordLength == 67 + 4);
static_assert(UserSignOffset::UserNumber + 4 == UserSignOffset::Name);
static_assert(CauseEventOffset::Target + DskObjectIdLength == CauseEventOffset::EventType);
static_assert(CauseEventOffset::DataLength + 4 == CauseEventOffset::Data);
static_assert(ChangeUserOffset::Name + UserNameFieldLength == ChangeUserOffset::ChangerNumber);
static_assert(StopTrackingOffset::Reason + 4 == StopTrackingRecordLength);
static_assert(RpsActionOffset::Action + 4 == RpsActionRecordLength);
static_assert(CustomDataOffset::ParamLength + 4 == CustomDataOffset::Names);
static_assert(CallbackOffset::Id + 4 == CallbackOffset::Payload);
static_assert(DeltaPrefixLength == 16 + DskObjectIdLength);
static_assert(CbDeltaPrefixLength == 16 + OidKeyLength + 4 + OidKeyLength);
static_assert(CbDeltaPrefixCollectionOffset + OidKeyLength == CbDeltaPrefixLength);

// ---- the record ----------------------------------------------------------------

// A view of one journal record: always reached through a pointer to record
// bytes (a read buffer, a write buffer, an assembled image), never created
// on its own. The caller guarantees that the bytes behind the pointer hold
// the whole record (getLength() bytes; for the checksum getLength() + 4).
class KOS_EXPORT AuditRecord {
public:
    AuditRecord() = delete;
    AuditRecord(const AuditRecord&) = delete;
    AuditRecord& operator=(const AuditRecord&) = delete;

    static AuditRecord* at(void* bytes) { return reinterpret_cast<AuditRecord*>(bytes); }
    static const AuditRecord* at(const void* bytes) {
        return reinterpret_cast<const AuditRecord*>(bytes);
    }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(this); }
    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(this); }

    // Common header.
    uint32_t getSyncWord() const { return le::getU32(bytes() + AuditOffset::Sync); }
    uint8_t getType() const { return bytes()[AuditOffset::Type]; }
    uint32_t getLength() const { return le::getU32(bytes() + AuditOffset::Length); }
    uint64_t getTimestamp() const { return le::getU64(bytes() + AuditOffset::Timestamp); }
    uint64_t getSerialNumber() const { return le::getU64(bytes() + AuditOffset::Serial); }
    uint8_t getFlags() const { return bytes()[AuditOffset::Flags]; }
    KomLSN getThisLSN() const { return le::getLSN(bytes() + AuditOffset::ThisLSN); }
    KomLSN getNextLSN() const { return le::getLSN(bytes() + AuditOffset::NextLSN); }
    KomLSN getPriorLSN() const { return le::getLSN(bytes() + AuditOffset::PriorLSN); }
    KomLSN getUndoLSN() const { return le::getLSN(bytes() + AuditOffset::UndoLSN); }
    uint64_t getTranId() const { return le::getU64(bytes() + AuditOffset::TranId); }
    uint8_t getSubtype() const { return bytes()[AuditOffset::Subtype]; }
    const uint8_t* getBody() const { return bytes() + AuditOffset::Body; }
    bool isRecord() const { return getSyncWord() == AUDIT_SYNC_WORD; }
    bool isTrailer() const { return zev::isTrailer(bytes()); }
    // Trailer field: offset of the last record.
    uint32_t getTrailerLastRecord() const {
        return le::getU32(bytes() + TrailerOffset::LastRecord);
    }

    void setSyncWord() { le::putU32(bytes() + AuditOffset::Sync, AUDIT_SYNC_WORD); }
    void setType(uint8_t type) { bytes()[AuditOffset::Type] = type; }
    void setLength(uint32_t length) { le::putU32(bytes() + AuditOffset::Length, length); }
    void setTimestamp(uint64_t t) { le::putU64(bytes() + AuditOffset::Timestamp, t); }
    void setSerialNumber(uint64_t s) { le::putU64(bytes() + AuditOffset::Serial, s); }
    void setFlags(uint8_t flags) { bytes()[AuditOffset::Flags] = flags; }
    void setThisLSN(const KomLSN& l) { le::putLSN(bytes() + AuditOffset::ThisLSN, l); }
    void setNextLSN(const KomLSN& l) { le::putLSN(bytes() + AuditOffset::NextLSN, l); }
    void setPriorLSN(const KomLSN& l) { le::putLSN(bytes() + AuditOffset::PriorLSN, l); }
    void setUndoLSN(const KomLSN& l) { le::putLSN(bytes() + AuditOffset::UndoLSN, l); }
    void setTranId(uint64_t id) { le::putU64(bytes() + AuditOffset::TranId, id); }

    // Update body (types 1 and 5).
    UpdateFields getUpdateFields() const;
    uint32_t getUpdateKind() const { return le::getU32(bytes() + UpdateOffset::Kind); }
    uint16_t getFileNumber() const { return le::getU16(bytes() + UpdateOffset::FileNumber); }
    uint64_t getFileAddress() const { return le::getU64(bytes() + UpdateOffset::FileAddress); }
    uint32_t getPriorLength() const { return le::getU32(bytes() + UpdateOffset::PriorLength); }
    const uint8_t* getUpdateData() const { return bytes() + UpdateOffset::Data; }
    // Length - 85; 0 for a record shorter than the update header.
    uint32_t getUpdateDataLength() const;
    // update.image: the record image of a create (data + 1), after or
    // before record (data + 0).
    const uint8_t* getImage() const;
    // update.delta: the delta prefix of the delta subtypes (data + 0).
    const uint8_t* getDelta() const { return getUpdateData(); }
    // The object identifier at delta-prefix offset 16.
    DskObjectId getDeltaOid() const {
        return le::getDskObjectId(getUpdateData() + DeltaPrefixOidOffset);
    }
    // update.deleteObject.oid: the OidKey that starts delete and undelete data.
    OidKey getDeleteOid() const { return le::getOidKey(getUpdateData()); }

    // Control body (type 3).
    uint32_t getUserNumber() const { return le::getU32(bytes() + ControlOffset::UserNumber); }
};

// Writes the header fields that the journal writer assigns.
struct AuditWriterFields {
    uint64_t timestamp = 0;
    uint64_t serialNumber = 0;
    KomLSN thisLSN;
    KomLSN nextLSN;
};
KOS_EXPORT void setWriterFields(uint8_t* record, const AuditWriterFields& fields);

// ---- building records --------------------------------------------------------------
// Each builder writes a whole record to `out` when out is not null and
// returns its length; with out null it only returns the length, so a caller
// can size its buffer first. A builder writes the sync word, type, length,
// subtype and body; the other header fields are zero until the caller sets
// them (setWriterFields, AuditRecord setters). Texts are written with their
// terminating NUL; a null text counts as empty. Name fields of 31 bytes take
// at most 30 characters and are NUL-padded.

// Types 1 and 5: the 19 fixed bytes, then data part 1, then data part 2.
KOS_EXPORT uint32_t buildUpdateRecord(uint8_t* out, uint8_t type, const UpdateFields& fields,
                                      const void* data1, uint32_t length1, const void* data2,
                                      uint32_t length2);
KOS_EXPORT uint32_t buildControlRecord(uint8_t* out, uint8_t subtype, uint32_t userNumber);
KOS_EXPORT uint32_t buildTranInfoRecord(uint8_t* out, bool checkpointEnd, uint32_t count,
                                        const TranInfoEntry* entries);
// 0x40 and 'A'.
KOS_EXPORT uint32_t buildDiscontinuityRecord(uint8_t* out, uint8_t subtype);
KOS_EXPORT uint32_t buildSetVolatilityRecord(uint8_t* out, uint32_t volatility,
                                             uint16_t fileNumber, const char* fileName);
KOS_EXPORT uint32_t buildEmbeddedFileChunkRecord(uint8_t* out, const char* fileName,
                                                 const char* directory, uint64_t chunkAddress,
                                                 const void* chunk, uint32_t chunkLength);
// digest null: sixteen zero bytes.
KOS_EXPORT uint32_t buildEmbeddedFileMD5Record(uint8_t* out, const char* fileName,
                                               const char* directory, const uint8_t* digest);
KOS_EXPORT uint32_t buildStartReorgRecord(uint8_t* out, bool reorganise, bool restart,
                                          bool updating, uint32_t fileCount,
                                          const ReorgFileEntry* entries);
// The class entry list as the reorganisation engine gives it (carried as is).
KOS_EXPORT uint32_t buildAddMapsRecord(uint8_t* out, uint32_t fileNumber, uint32_t classCount,
                                       const void* list, uint32_t listLength);
// 'R' and 'T'.
KOS_EXPORT uint32_t buildReorgRecord(uint8_t* out, uint8_t subtype);
// 'U' (abort flag), 'W' and 'X' (managed flag).
KOS_EXPORT uint32_t buildReorgFlagRecord(uint8_t* out, uint8_t subtype, bool flag);
KOS_EXPORT uint32_t buildSyncFileRecord(uint8_t* out, uint32_t fileNumber, uint64_t logicalEof);
// Not written by the system; decoded for older journals.
KOS_EXPORT uint32_t buildSyncFileOldRecord(uint8_t* out, uint32_t fileNumber);
KOS_EXPORT uint32_t buildRpsMappingCheckRecord(uint8_t* out, const char* schemaInfo);
KOS_EXPORT uint32_t buildUserSignRecord(uint8_t* out, bool signOn, uint32_t userNumber,
                                        const char* userName);
KOS_EXPORT uint32_t buildCauseEventRecord(uint8_t* out, const DskObjectId& target,
                                          uint32_t eventType, const void* data,
                                          uint32_t dataLength);
KOS_EXPORT uint32_t buildChangeUserRecord(uint8_t* out, uint32_t userNumber, const char* userName,
                                          uint32_t changerNumber, const char* changerName);
KOS_EXPORT uint32_t buildChangePrimaryRecord(uint8_t* out, uint8_t takeoverKind,
                                             const char* primaryName);
KOS_EXPORT uint32_t buildStopTrackingRecord(uint8_t* out, uint32_t subrole, uint32_t reason);
KOS_EXPORT uint32_t buildRpsActionRecord(uint8_t* out, uint32_t action);
// 128 and 129: first name is the module, second the entry.
KOS_EXPORT uint32_t buildCustomDataRecord(uint8_t* out, uint8_t subtype, const char* firstName,
                                          const char* secondName, const void* parameter,
                                          uint32_t parameterLength);
// 130 and 131.
KOS_EXPORT uint32_t buildCallbackPayloadRecord(uint8_t* out, uint8_t subtype, uint32_t id,
                                               const char* payload);

// ---- checksum and bounds ---------------------------------------------------------------
//
// Where the checksum lives: the u32 word at record offset getLength(), the
// four bytes right after the record's last byte (little-endian). It is not
// counted in the record length; it is counted in the record's extent, so a
// record at offset o has nextLSN.offset = o + length + 4 (+ fill when the
// writer closes its buffer after the record). It covers the record's
// `length` bytes, offsets 0 to length - 1: the whole common header (sync
// word, type, length, timestamp, serial number, flags, this, next, prior and
// undo LSNs, transaction id) and the whole body. Fill bytes and the trailer
// are not covered. Journals of level "06.00" have no checksum words
// (JournalFile::hasRecordChecksums).
//
// The writer's part: place auditRecordExtent(length) bytes (use that extent
// wherever the placement rules compare a record with the space left in a
// buffer); set every header field first, nextLSN included; then store the
// word: setAuditChecksum for a record assembled whole, or, for a record
// formatted in chunks (a record that spans two write buffers), fold each
// chunk in order with foldAuditChecksum from AuditChecksumSeed, finish with
// finishAuditChecksum and store the result with le::putU32 at record offset
// length (the word itself may straddle the two buffers). Records longer
// than MaxAuditRecordLength are refused.
//
// The readers' part, in order: checkRecordFrame on the 66 header bytes as
// soon as they are in memory (bounds the length and the next position by
// the file length and MaxAuditRecordLength before anything is allocated or
// read for the record); read auditRecordExtent(length) bytes; verifyRecord
// on them (frame again, this LSN, checksum). A record that fails either is
// never returned; classify it with findValidRecord
// (JournalFile::classifyDamagedRecord does the whole search on a file):
// 3135 at the torn end of the stream, 3098 when a valid later record
// follows. That rule is deliberately conservative: a damaged record is
// treated as the end of the stream only when nothing valid follows it, so a
// durable, acknowledged record is never silently dropped.

constexpr uint32_t AuditChecksumLength = 4;
// Records longer than this are refused by the writer and by every reader.
constexpr uint32_t MaxAuditRecordLength = 0x4000000; // 64 MiB
// The shortest record (a discontinuity).
constexpr uint32_t MinAuditRecordLength = 67;
// The most fill bytes between a record's checksum word and its next LSN: a
// writer closes a buffer only when fewer than 136 bytes would stay free.
constexpr uint32_t MaxAuditRecordFill = 512;
// Bytes a record occupies in the stream before any fill: length + checksum.
constexpr uint32_t auditRecordExtent(uint32_t length) { return length + AuditChecksumLength; }

// Running CRC for a record written in chunks: start with AuditChecksumSeed,
// fold each chunk in order, finish with finishAuditChecksum.
constexpr uint32_t AuditChecksumSeed = 0xFFFFFFFFu;
KOS_EXPORT uint32_t foldAuditChecksum(uint32_t running, const void* data, uint32_t length);
inline uint32_t finishAuditChecksum(uint32_t running) { return ~running; }
// These three trust the length field: the caller has getLength() + 4 bytes
// at record (a record it built, or one read after checkRecordFrame passed).
// Readers use verifyRecord, which bounds the length first.
// The checksum of a whole record (its getLength() bytes).
KOS_EXPORT uint32_t computeAuditChecksum(const uint8_t* record);
// Writes the checksum word at record + getLength().
KOS_EXPORT void setAuditChecksum(uint8_t* record);
// True when the word at record + getLength() matches.
KOS_EXPORT bool checkAuditChecksum(const uint8_t* record);

// Checks a record header (66 bytes at `header`, read at file offset `offset`)
// before anything is read or allocated for the record: sync word, record
// length within MinAuditRecordLength..MaxAuditRecordLength, next LSN in the
// same journal (when journalNumber is not 0) and after the record by at
// least the record's extent (length + checksum when withChecksum) and at
// most that plus MaxAuditRecordFill, and the extent inside fileLength.
// Returns 0 with the extent (next LSN offset − offset), or 3065.
KOS_EXPORT int checkRecordFrame(const uint8_t* header, uint32_t offset, uint64_t fileLength,
                                uint32_t journalNumber, bool withChecksum, uint32_t& extent);

// Verifies a complete record read at file offset `offset` of journal
// `journalNumber` (0: any): `available` bytes are present at `record`.
// 3065 when the frame fails (as checkRecordFrame with the file length taken
// as offset + available) or its this LSN is not (journalNumber, offset);
// 3098 when the checksum does not match; else 0. withChecksum false skips
// the checksum (6.0-format journals).
KOS_EXPORT int verifyRecord(const uint8_t* record, uint32_t available, uint32_t offset,
                            uint32_t journalNumber, bool withChecksum);

// The search that tells a torn end of the stream from corruption.
// bytes[0, available) lie at file offset baseOffset of journal
// journalNumber, in a file of fileLength bytes. It looks, position by
// position, for a record whose frame holds, whose this LSN is
// (journalNumber, position) and whose serial number is above afterSerial:
// Found when such a record's checksum matches (position: its offset);
// Incomplete when a candidate's header or extent runs past `available`
// (position: its offset; the caller reads the candidate whole, checks it
// with verifyRecord and searches again after it); None when the bytes hold
// no candidate.
enum class RecordSearch { None, Found, Incomplete };
KOS_EXPORT RecordSearch findValidRecord(const uint8_t* bytes, uint32_t available,
                                        uint32_t baseOffset, uint64_t fileLength,
                                        uint32_t journalNumber, uint64_t afterSerial,
                                        uint32_t& position);

} // namespace zev

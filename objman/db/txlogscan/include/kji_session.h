// Journal reader sessions: KJISession walks the records of a database's
// journal files one by one, skips the records that its filters, its time
// range and its access mode reject, and hands out what a record tells: its
// identity, its object images, the user data it carries, and for blob
// records the whole blob gathered across the journals.
//
// A session is closed and empty when made. openJournal opens journal n
// ("db%.10u.log") of a directory; nextRecord moves record by record and
// answers 3060 at the end of the journal; openNextJournal moves to journal
// n + 1. Destroying the session closes its journal.
//
// Codes nextRecord returns (README, "Record type and operation codes"):
// the record type is the journal record's type byte (1 update, 3 control, 4
// misc, 5 compensation, 6 reorganisation, 7 event, 8 synchronisation, 16
// transaction information, 17 custom). The operation is 1 (object), 2
// (blob or blob segment), 3 (collection block) or 9 (collection header) for
// an update or compensation record that changes a stored object, 0 for
// every other record. The time is the journal's local time (universal
// time less the journal's bias), in 100-ns units since 1601.
//
// Filters select records that concern an object (operation not 0): a class
// filter matches by the class number of the object, or of its parent for
// operations 2 and 3; a collection filter matches collection records
// (operations 3 and 9) by owner class and collection class (0: any). With
// filters registered a record is kept when it matches one (or, with
// excludes set, when it matches none); a record of operation 0 matches no
// filter. The time range (0: open on that side) keeps records whose local
// time lies in it, whatever the excludes setting. Access mode 0 skips
// operations 2 and 3; every mode but 4 skips operation 3 and objects whose
// tested class number is below 2048.
//
// Images: the before, after and delta images of the current record
// (stored record images as the database files hold them; the delta image
// in the form getDeltasFromImage reads, below). The get...Image operations
// load them; they stay valid until the session moves to another record,
// when the session empties all three. Images the application supplies
// (setSuppliedImage) are copied by the session and freed by it when it
// moves on or another image of that kind is supplied: the session never
// keeps, nor frees, memory it did not allocate.
//
// Delta image: a 16-byte header (u32 length of the entries that follow,
// u32 entry count, u32 before-image length, u32 after-image length), then
// the entries, each u32 data offset, u32 byte count and the bytes that the
// range holds after the change (a range that a shrinking record lost holds
// the bytes it had). Offsets count from the first byte after the record's
// 5-byte leading tag.
//
// Every length taken from a record body (texts, delta ranges, blob
// segments) is checked against the record: 3098 when it does not fit.
//
// Errors: 1000 a parameter cell of the wrong format or a short list; 1002
// a filter value out of range; 3002 no journal open; 3018 no memory; 3060
// end of journal or no such journal; 3098 a record body that contradicts
// itself; 3107 the current record has no such image or data; other reader
// errors (3065, 3068, ...) as the journal reader gives them.
//
// One thread at a time uses a session. Sessions are independent: each has
// its own reader of its journal.
#pragma once

#include <cstdint>

#include "containers.h"
#include "db_errors.h"
#include "dsk_param.h"
#include "dsk_types.h"
#include "kelp_string.h"
#include "kos_export.h"
#include "xheap.h"

// An image as the session holds it: the bytes stay the session's.
struct KJIImage {
    const uint8_t* data = nullptr;
    uint32_t length = 0;
    uint32_t edition = 0; // before and after images; 0 for the delta image
};

// One changed range of a delta image.
struct KJIDeltaRange {
    uint32_t position = 0;
    uint32_t length = 0;
    bool operator==(const KJIDeltaRange&) const = default;
};

enum class KJIImageKind { Before, After, Delta };

namespace kji {
class SessionState;
KOS_EXPORT XHeap& heap();
} // namespace kji

class KOS_EXPORT KJISession {
public:
    KOS_HEAP_OPERATORS(kji::heap())

    // Error numbers of the session's answers.
    static constexpr int WrongFormat = DB_ERR_WRONG_FORMAT;
    static constexpr int BadValue = DB_ERR_INVALID_ARGUMENT;
    static constexpr int NotOpen = DB_ERR_FILE_NOT_OPEN;
    static constexpr int NoMemory = DB_ERR_NO_MEMORY;
    static constexpr int EndOfJournal = DB_ERR_END_OF_FILE;
    static constexpr int Corrupt = DB_ERR_HEADER_CHECKSUM;
    static constexpr int NoSuchData = DB_ERR_RECORD_TYPE_MISMATCH;

    KJISession();
    ~KJISession();
    KJISession(const KJISession&) = delete;
    KJISession& operator=(const KJISession&) = delete;

    // Opens journal `number` of `directory` (closing the one open before)
    // and places the reader at `position` (a value inside the header: the
    // first record). position comes back as the offset of the next record
    // to read, time as the journal's creation time (local). 3060 when there
    // is no such journal (nothing open then), or when the position is the
    // end of the journal (the journal stays open at its end); a position
    // where no record begins gives the reader's error, nothing open.
    int openJournal(const KelpTextString& directory, uint32_t number, uint32_t& position,
                    uint64_t& time);
    // Opens the journal after the current one at its first record; 3060
    // when there is none (the current one stays open where it was).
    int openNextJournal(uint64_t& time);

    // Moves to the next record that passes the filters, the time range and
    // the access mode. 3060 at the end of the journal (offset: the end, the
    // other outputs 0); 3002 with no journal open; 3098 for a record whose
    // body contradicts itself (the session moves past it).
    int nextRecord(int& recordType, int& operation, uint32_t& offset, uint64_t& time,
                   uint64_t& serialNumber, uint64_t& transactionId, DskObjectId& object);

    // Filters. Class numbers 1 to 20479, collection classes 0 to 20479,
    // else 1002. A time range with both ends set and from after to: 1002.
    int registerFilterClass(int classNumber);
    int registerFilterCollection(int classNumber, int propertyNumber);
    int registerFilterTimeRange(uint64_t from, uint64_t to);
    // Removes the classes, the collections and the time range.
    void clearRegisteredFilters();
    void setFilterExcludes(bool excludes);
    // Keeps 0 to 4, anything else as 0.
    void setJournalAccessMode(int mode);

    // Load the current record's image into the image fields below: 0, or
    // 3107 when the record has none (the field stays empty), 3002, 3098.
    int getBeforeImage();
    int getAfterImage();
    int getDeltaImage();
    // The changed ranges of a delta image in increasing order of position
    // (ranges is emptied first). Empty bytes give no ranges; 3098 when an
    // entry lies outside the image.
    static int getDeltasFromImage(const uint8_t* bytes, uint32_t length,
                                  Vector<KJIDeltaRange>& ranges);

    // For a record of operation 2: the blob as it was before and after the
    // current record's transaction, from every record of that transaction
    // that concerns the blob, across the journals of the directory. list (a
    // list of at least 4 cells) receives the before data, the after data
    // (binaries), the full length (Integer: the after data's, or the before
    // data's when the blob was deleted) and the continuation flag (Boolean:
    // an earlier record of the transaction concerns the same blob); result
    // whether every segment was found (Boolean). 3002, 1000, 3107, 3098, or
    // the error of writing a cell.
    int getFullBlob(DskParam* list, DskParam* result);

    // The open journal's file name, directory, number and bias of local
    // time against universal time (minutes; universal = local + bias).
    int getJournalName(KelpTextString& name);
    int getJournalPath(KelpTextString& path);
    int getJournalNumber(uint32_t& number);
    int getUTCBias(int& minutes);

    // A caused event: its event type and data; a user sign-on or sign-off:
    // the user number and name; a control record of a transaction (begin,
    // begin commit, commit, abort): the user number and an empty text.
    // Otherwise 3107.
    int getUserData(KelpTextString& text, uint32_t& number);
    // A change of user: the user's name and number, then the name and
    // number of the user who made the change. Otherwise 3107.
    int getChangeUserData(KelpTextString& userName, uint32_t& userNumber,
                          KelpTextString& changerName, uint32_t& changerNumber);

    // The image fields.
    const KJIImage& beforeImage() const { return _before; }
    const KJIImage& afterImage() const { return _after; }
    const KJIImage& deltaImage() const { return _delta; }
    // Replaces an image with a copy of the application's bytes (length 0:
    // empty). The edition is the one the bytes hold when they are a stored
    // record image, else 0. 0 or 3018.
    int setSuppliedImage(KJIImageKind kind, const uint8_t* bytes, uint32_t length);

    // The property descriptor table the application keeps with the
    // session: a copy of its bytes, kept until replaced. 0 or 3018.
    int setDescriptorTable(const uint8_t* bytes, uint32_t length);
    const KJIImage& descriptorTable() const { return _descriptor; }

private:
    // The field of that kind, emptied with the buffers behind it.
    KJIImage& _emptyImage(KJIImageKind kind);
    int _loadImage(KJIImageKind kind);
    void _emptyImages();

    kji::SessionState* _state;
    KJIImage _before;
    KJIImage _after;
    KJIImage _delta;
    KJIImage _descriptor;
};

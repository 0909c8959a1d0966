#include "kji_session.h"

#include <cstddef>
#include <cstring>
#include <new>

#include "base/db_names.h"
#include "blob_gatherer.h"
#include "db_errors.h"
#include "file_services.h"
#include "files/db_record.h"
#include "journal_shelf.h"
#include "kom_exception.h"
#include "param_copy.h"
#include "record_facts.h"
#include "record_filter.h"
#include "record_images.h"
#include "txlogscan_heap.h"

namespace kji {

using namespace zev;

// What a session keeps besides its image fields.
class SessionState {
public:
    KOS_HEAP_OPERATORS(heap())

    ~SessionState() { close(); }

    void close() {
        current = nullptr;
        detachPool(journal, pool);
        closeJournalReader(journal);
        position = 0;
    }

    KelpTextString directory;
    ReadJournal* journal = nullptr;
    ReadBufferPool* pool = nullptr;
    uint32_t position = 0; // the next record to read
    // The record nextRecord stopped on: in the pool until its next read.
    const AuditRecord* current = nullptr;
    RecordFacts facts;
    RecordFilter filter;
    // Per image kind: an image the session computed from the current
    // record, and a copy of an image the application supplied.
    SessionBytes computed[3];
    SessionBytes supplied[3];
    SessionBytes descriptor;
};

} // namespace kji

using namespace zev;
using kji::SessionState;

namespace {

constexpr uint64_t UnitsPerMinute = 600000000ull; // 100-ns units

// Local time of the journal: universal time less the bias.
uint64_t localTime(uint64_t universal, int biasMinutes) {
    return universal - uint64_t(int64_t(biasMinutes) * int64_t(UnitsPerMinute));
}

template <class Body>
int guarded(Body&& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return KJISession::NoMemory;
    } catch (const KomException& e) {
        return e.errorNumber();
    }
}

int kindIndex(KJIImageKind kind) { return int(kind); }

// A NUL-padded name field of a record, read no further than its width.
void nameField(const uint8_t* field, KelpTextString& text) {
    uint32_t length = 0;
    while (length < UserNameFieldLength && field[length] != 0)
        ++length;
    text.setValue(reinterpret_cast<const char*>(field), length);
}

// Entry i of a list cell; the packed body leaves the pointers unaligned.
DskParam* listEntry(const DskParam* list, int i) {
    DskParam* entry = nullptr;
    const char* at = reinterpret_cast<const char*>(&list->body) + offsetof(DskParamList, param) +
                     size_t(i) * sizeof entry;
    std::memcpy(&entry, at, sizeof entry);
    return entry;
}

bool carriesUserNumber(uint8_t controlSubtype) {
    return controlSubtype == CTL_TRAN_BEGIN || controlSubtype == CTL_TRAN_BEGIN_COMMIT ||
           controlSubtype == CTL_TRAN_COMMIT || controlSubtype == CTL_TRAN_ABORT;
}

} // namespace

KJISession::KJISession() : _state(new SessionState) {}

KJISession::~KJISession() { delete _state; }

void KJISession::_emptyImages() {
    for (KJIImageKind kind : {KJIImageKind::Before, KJIImageKind::After, KJIImageKind::Delta})
        _emptyImage(kind);
}

// ---- journals ----------------------------------------------------------------------

int KJISession::openJournal(const KelpTextString& directory, uint32_t number, uint32_t& position,
                            uint64_t& time) {
    return guarded([&] {
        _emptyImages();
        _state->close();
        KelpTextString path(directory);
        kosNormaliseDirectory(path);
        ReadJournal* reader = nullptr;
        if (int rc = kji::openJournalReader(path, number, reader)) return rc;
        ReadBufferPool* pool = nullptr;
        if (int rc = kji::attachPool(*reader, pool)) {
            kji::closeJournalReader(reader);
            return rc;
        }
        _state->directory = path;
        _state->journal = reader;
        _state->pool = pool;
        time = localTime(reader->getCreateTime(), reader->getUTCBias());
        const uint32_t start =
            position < JournalFile::getHeaderSize() ? JournalFile::getHeaderSize() : position;
        // Check that a record (or the end) lies at the position.
        AuditRecord* record = nullptr;
        int rc = reader->readForward(pool, record, start);
        if (rc == DB_ERR_PARTIAL_RECORD || (rc == 0 && record->isTrailer())) rc = EndOfJournal;
        if (rc != 0 && rc != EndOfJournal) {
            _state->close();
            return rc;
        }
        _state->position = start;
        position = start;
        return rc;
    });
}

int KJISession::openNextJournal(uint64_t& time) {
    return guarded([&] {
        if (!_state->journal) return NotOpen;
        ReadJournal* reader = nullptr;
        if (int rc = kji::openJournalReader(_state->directory, _state->journal->getNumber() + 1,
                                            reader))
            return rc;
        ReadBufferPool* pool = nullptr;
        if (int rc = kji::attachPool(*reader, pool)) {
            kji::closeJournalReader(reader);
            return rc;
        }
        _emptyImages();
        _state->close();
        _state->journal = reader;
        _state->pool = pool;
        _state->position = JournalFile::getHeaderSize();
        time = localTime(reader->getCreateTime(), reader->getUTCBias());
        return 0;
    });
}

// ---- records -----------------------------------------------------------------------

int KJISession::nextRecord(int& recordType, int& operation, uint32_t& offset, uint64_t& time,
                           uint64_t& serialNumber, uint64_t& transactionId, DskObjectId& object) {
    recordType = 0;
    operation = 0;
    offset = 0;
    time = 0;
    serialNumber = 0;
    transactionId = 0;
    object = DskObjectId{};
    if (!_state->journal) return NotOpen;
    _emptyImages();
    _state->current = nullptr;
    const int bias = _state->journal->getUTCBias();
    for (;;) {
        const uint32_t at = _state->position;
        offset = at;
        AuditRecord* record = nullptr;
        int rc = _state->journal->readForward(_state->pool, record, at);
        if (rc == DB_ERR_PARTIAL_RECORD || rc == EndOfJournal) return EndOfJournal;
        if (rc != 0) return rc;
        if (record->isTrailer()) return EndOfJournal;
        _state->position = record->getNextLSN().offset;
        kji::RecordFacts facts;
        if (int bad = kji::readRecordFacts(record, facts)) return bad;
        const uint64_t local = localTime(record->getTimestamp(), bias);
        if (!_state->filter.passes(facts, local)) continue;
        _state->current = record;
        _state->facts = facts;
        recordType = facts.type;
        operation = facts.operation;
        time = local;
        serialNumber = record->getSerialNumber();
        transactionId = record->getTranId();
        object = facts.object;
        return 0;
    }
}

// ---- filters -----------------------------------------------------------------------

int KJISession::registerFilterClass(int classNumber) {
    return guarded([&] { return _state->filter.addClass(classNumber); });
}

int KJISession::registerFilterCollection(int classNumber, int propertyNumber) {
    return guarded([&] { return _state->filter.addCollection(classNumber, propertyNumber); });
}

int KJISession::registerFilterTimeRange(uint64_t from, uint64_t to) {
    return _state->filter.setTimeRange(from, to);
}

void KJISession::clearRegisteredFilters() { _state->filter.clear(); }

void KJISession::setFilterExcludes(bool excludes) { _state->filter.setExcludes(excludes); }

void KJISession::setJournalAccessMode(int mode) { _state->filter.setAccessMode(mode); }

// ---- images ------------------------------------------------------------------------

KJIImage& KJISession::_emptyImage(KJIImageKind kind) {
    KJIImage& field = kind == KJIImageKind::Before ? _before
                      : kind == KJIImageKind::After ? _after
                                                    : _delta;
    field = KJIImage{};
    _state->supplied[kindIndex(kind)].reset();
    _state->computed[kindIndex(kind)].reset();
    return field;
}

int KJISession::_loadImage(KJIImageKind kind) {
    if (!_state->journal) return NotOpen;
    KJIImage& field = _emptyImage(kind);
    const int k = kindIndex(kind);
    if (!_state->current || _state->facts.operation == kji::OpNone) return NoSuchData;
    kji::ObjectChange change;
    if (int rc = kji::readObjectChange(_state->current, change)) return rc;
    KJIImage image;
    kji::SessionBytes& work = _state->computed[k];
    int rc = kind == KJIImageKind::Before  ? kji::beforeImageOf(change, work, image)
             : kind == KJIImageKind::After ? kji::afterImageOf(change, work, image)
                                           : kji::deltaImageOf(change, work, image);
    if (rc != 0) {
        work.reset();
        return rc;
    }
    field = image;
    return 0;
}

int KJISession::getBeforeImage() { return _loadImage(KJIImageKind::Before); }
int KJISession::getAfterImage() { return _loadImage(KJIImageKind::After); }
int KJISession::getDeltaImage() { return _loadImage(KJIImageKind::Delta); }

int KJISession::getDeltasFromImage(const uint8_t* bytes, uint32_t length,
                                   Vector<KJIDeltaRange>& ranges) {
    return guarded([&] { return kji::deltaRangesOf(bytes, length, ranges); });
}

int KJISession::setSuppliedImage(KJIImageKind kind, const uint8_t* bytes, uint32_t length) {
    KJIImage& field = _emptyImage(kind);
    kji::SessionBytes& copy = _state->supplied[kindIndex(kind)];
    if (!bytes) length = 0;
    if (!copy.assign(bytes, length)) return NoMemory;
    if (length == 0) return 0;
    uint32_t edition = 0;
    if (kind != KJIImageKind::Delta && length >= RecordOverhead &&
        recordLength(copy.data()) == length && kji::imageEdition(copy.data(), length, edition) != 0)
        edition = 0;
    field = KJIImage{copy.data(), length, kind == KJIImageKind::Delta ? 0 : edition};
    return 0;
}

int KJISession::setDescriptorTable(const uint8_t* bytes, uint32_t length) {
    _descriptor = KJIImage{};
    if (!bytes) length = 0;
    if (!_state->descriptor.assign(bytes, length)) return NoMemory;
    if (length) _descriptor = KJIImage{_state->descriptor.data(), length, 0};
    return 0;
}

// ---- the whole blob ------------------------------------------------------------------

int KJISession::getFullBlob(DskParam* list, DskParam* result) {
    if (!_state->journal) return NotOpen;
    constexpr int Entries = 4;
    if (!list || !result || list->header.format != DSKPARAMLIST ||
        list->body.parameterList.entries < Entries)
        return WrongFormat;
    DskParam* cells[Entries];
    for (int i = 0; i < Entries; ++i)
        if (!(cells[i] = listEntry(list, i))) return WrongFormat;
    if (!_state->current || _state->facts.operation != kji::OpBlob) return NoSuchData;
    return guarded([&] {
        kji::FullBlob blob;
        if (int rc = kji::gatherFullBlob(_state->directory, _state->current, blob)) return rc;
        if (int rc = paramcpy(cells[0], static_cast<const void*>(blob.before.data()),
                              unsigned(blob.before.size())))
            return rc;
        if (int rc = paramcpy(cells[1], static_cast<const void*>(blob.after.data()),
                              unsigned(blob.after.size())))
            return rc;
        cells[2]->header.format = DSKINTEGER;
        cells[2]->body.integer = int32_t(blob.fullLength);
        cells[3]->header.format = DSKBOOLEAN;
        cells[3]->body.boolean = blob.continuation ? 1 : 0;
        result->header.format = DSKBOOLEAN;
        result->body.boolean = blob.complete ? 1 : 0;
        return 0;
    });
}

// ---- journal facts and user data -------------------------------------------------------

int KJISession::getJournalName(KelpTextString& name) {
    if (!_state->journal) return NotOpen;
    return guarded([&] {
        char text[JournalFileNameSize];
        name = formatJournalFileName(_state->journal->getNumber(), text, false);
        return 0;
    });
}

int KJISession::getJournalPath(KelpTextString& path) {
    if (!_state->journal) return NotOpen;
    return guarded([&] {
        path = _state->directory;
        return 0;
    });
}

int KJISession::getJournalNumber(uint32_t& number) {
    if (!_state->journal) return NotOpen;
    number = _state->journal->getNumber();
    return 0;
}

int KJISession::getUTCBias(int& minutes) {
    if (!_state->journal) return NotOpen;
    minutes = _state->journal->getUTCBias();
    return 0;
}

int KJISession::getUserData(KelpTextString& text, uint32_t& number) {
    if (!_state->journal) return NotOpen;
    const AuditRecord* record = _state->current;
    if (!record) return NoSuchData;
    const uint8_t* bytes = record->bytes();
    const uint32_t length = record->getLength();
    return guarded([&] {
        if (record->getType() == LOG_EVENT && record->getSubtype() == EVENT_CAUSE_EVENT) {
            if (length < CauseEventOffset::Data) return Corrupt;
            const uint32_t dataLength = le::getU32(bytes + CauseEventOffset::DataLength);
            if (dataLength > length - CauseEventOffset::Data) return Corrupt;
            number = le::getU32(bytes + CauseEventOffset::EventType);
            text.setValue(reinterpret_cast<const char*>(bytes + CauseEventOffset::Data),
                          dataLength);
            return 0;
        }
        if (record->getType() == LOG_EVENT && record->getSubtype() == EVENT_USER_SIGN) {
            if (length < UserSignRecordLength) return Corrupt;
            number = le::getU32(bytes + UserSignOffset::UserNumber);
            nameField(bytes + UserSignOffset::Name, text);
            return 0;
        }
        if (record->getType() == LOG_CONTROL && carriesUserNumber(record->getSubtype())) {
            if (length < ControlRecordLength) return Corrupt;
            number = record->getUserNumber();
            text.clear();
            return 0;
        }
        return NoSuchData;
    });
}

int KJISession::getChangeUserData(KelpTextString& userName, uint32_t& userNumber,
                                  KelpTextString& changerName, uint32_t& changerNumber) {
    if (!_state->journal) return NotOpen;
    const AuditRecord* record = _state->current;
    if (!record || record->getType() != LOG_EVENT || record->getSubtype() != EVENT_CHANGE_USER)
        return NoSuchData;
    if (record->getLength() < ChangeUserRecordLength) return Corrupt;
    const uint8_t* bytes = record->bytes();
    return guarded([&] {
        userNumber = le::getU32(bytes + ChangeUserOffset::UserNumber);
        nameField(bytes + ChangeUserOffset::Name, userName);
        changerNumber = le::getU32(bytes + ChangeUserOffset::ChangerNumber);
        nameField(bytes + ChangeUserOffset::ChangerName, changerName);
        return 0;
    });
}

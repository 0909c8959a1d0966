#include "journal_shelf.h"

#include "db_errors.h"
#include "journal/journal_tools.h"

namespace kji {

using namespace zev;

int openJournalReader(const KelpTextString& directory, uint32_t number, ReadJournal*& reader) {
    int rc = openJournalForReading(directory, number, reader);
    if (rc != 0) {
        closeJournalReader(reader);
        return rc == DB_ERR_FILE_NOT_FOUND ? DB_ERR_END_OF_FILE : rc;
    }
    return 0;
}

void closeJournalReader(ReadJournal*& reader) {
    if (!reader) return;
    if (reader->isOpen()) reader->close();
    delete reader;
    reader = nullptr;
}

int attachPool(ReadJournal& reader, ReadBufferPool*& pool) {
    int rc = reader.allocateReadPool(pool);
    if (rc != 0) return rc;
    rc = reader.attachReadPool(pool);
    if (rc != 0) ReadBufferPool::deallocate(pool);
    return rc;
}

void detachPool(ReadJournal* reader, ReadBufferPool*& pool) {
    if (!pool) return;
    if (reader) reader->detachReadPool(pool);
    ReadBufferPool::deallocate(pool);
}

JournalShelf::~JournalShelf() {
    for (Slot& slot : _slots) {
        if (slot.buffer) slot.reader->deallocatePhysicalBuffer(slot.buffer);
        detachPool(slot.reader, slot.pool);
        closeJournalReader(slot.reader);
    }
}

int JournalShelf::_slot(uint32_t number, Slot*& slot) {
    for (Slot& s : _slots) {
        if (s.number == number) {
            slot = &s;
            return 0;
        }
    }
    Slot made;
    made.number = number;
    int rc = openJournalReader(_directory, number, made.reader);
    if (rc == 0) rc = attachPool(*made.reader, made.pool);
    if (rc == 0) rc = made.reader->allocatePhysicalBuffer(made.buffer);
    if (rc != 0) {
        detachPool(made.reader, made.pool);
        closeJournalReader(made.reader);
        return rc;
    }
    _slots.push_back(made);
    slot = &_slots.back();
    return 0;
}

int JournalShelf::readAt(const KomLSN& lsn, const AuditRecord*& record) {
    Slot* slot = nullptr;
    if (int rc = _slot(lsn.number, slot)) return rc;
    AuditRecord* found = nullptr;
    if (int rc = slot->reader->readRandom(slot->buffer, found, lsn.offset)) return rc;
    if (found->isTrailer()) return DB_ERR_END_OF_FILE;
    record = found;
    return 0;
}

int JournalShelf::readNext(KomLSN& cursor, const AuditRecord*& record) {
    for (;;) {
        Slot* slot = nullptr;
        if (int rc = _slot(cursor.number, slot)) return rc;
        AuditRecord* found = nullptr;
        int rc = slot->reader->readForward(slot->pool, found, cursor.offset);
        if (rc == DB_ERR_PARTIAL_RECORD) return DB_ERR_END_OF_FILE;
        if (rc != 0) return rc;
        if (found->isTrailer()) {
            cursor = KomLSN(cursor.number + 1, JournalFile::getHeaderSize());
            continue;
        }
        cursor = found->getNextLSN();
        record = found;
        return 0;
    }
}

} // namespace kji

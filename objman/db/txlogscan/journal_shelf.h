// Journal files of one directory opened by number: the session's reader
// of its current journal, and the shelf of readers with which getFullBlob
// follows a transaction back and forth across the journals.
#pragma once

#include <cstdint>
#include <vector>

#include "db_errors.h"
#include "journal/journal_records.h"
#include "journal/read_journal.h"
#include "kelp_string.h"

namespace kji {

// A reader on journal `number` of `directory` (the directory normalised,
// with its final separator), opened and initialised with the read
// settings. 0 with the reader; 3060 when there is no such journal; the
// reader's error otherwise (reader null then).
int openJournalReader(const KelpTextString& directory, uint32_t number, zev::ReadJournal*& reader);
// Closes and deletes the reader; null does nothing.
void closeJournalReader(zev::ReadJournal*& reader);

// A reader with a pool of its own, attached. 0 or the reader's error.
int attachPool(zev::ReadJournal& reader, zev::ReadBufferPool*& pool);
void detachPool(zev::ReadJournal* reader, zev::ReadBufferPool*& pool);

class JournalShelf {
public:
    explicit JournalShelf(const KelpTextString& directory) : _directory(directory) {}
    ~JournalShelf();
    JournalShelf(const JournalShelf&) = delete;
    JournalShelf& operator=(const JournalShelf&) = delete;

    // The record at lsn; it stays valid until the next read of that
    // journal. 3060 when the journal is missing or the position is its end;
    // 3130 when no record begins there; the reader's errors.
    int readAt(const zev::KomLSN& lsn, const zev::AuditRecord*& record);
    // The record at cursor in stream order, moving on to the first record
    // of the next journal at a journal's end; cursor becomes the record's
    // next LSN. 3060 when the stream of the directory ends there (a torn
    // end included); the reader's errors.
    int readNext(zev::KomLSN& cursor, const zev::AuditRecord*& record);

private:
    struct Slot {
        uint32_t number = 0;
        zev::ReadJournal* reader = nullptr;
        zev::ReadBufferPool* pool = nullptr;
        DirectBuffer* buffer = nullptr;
    };
    int _slot(uint32_t number, Slot*& slot);

    KelpTextString _directory;
    std::vector<Slot> _slots;
};

} // namespace kji

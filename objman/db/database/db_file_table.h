// The database's files by number: the table of DbFile objects indexed by
// file number, and the rules that tie numbers to kinds of files. The
// database's member functions that open, look up and close files by number
// (Database::getDbFile, openDbFile, closeDbFile, the loops over open files,
// the system-file version check) live in db_file_table.cpp and keep their
// state here.
//
// File numbers: 0 is opened with ".dat" and no control-record checks; 10 is
// the rebuild work file (".$rb", always created new); 11 and up are data
// files (the loops over open files start at 11); 12 is the special file;
// 21 to 30 are the system files (".bin", in the system file directory,
// versions compared at open); 31 to 39 the schema files.
//
// Ownership: the table owns its DbFile objects and the placeholder; an
// object is made the first time its number is asked for and destroyed when
// its file is closed (or with the table). The page cache a file is bound to
// must be destroyed first or the file detached from it.
//
// Concurrency: the database's "FileChange" mutex guards the table and every
// open, close and loop over it; the table itself takes no lock.
#pragma once

#include <cstdint>
#include <vector>

#include "komdb_heap.h"
#include "kos_export.h"

namespace zev {

class Database;
class DbFile;

// What restores a file that a reorganisation left behind (the
// reorganisation manager registers it). Without one, such a file still
// gives 3047 and stays as it is.
class KOS_EXPORT DbFileRestorer {
public:
    virtual ~DbFileRestorer();
    // Puts the reorganised (or, with instantiating, the instantiating) file
    // of the number back. 0 or the error.
    virtual int restoreFile(uint16_t fileNumber, bool instantiating) = 0;
};

// The engine's own format version (6.1.13.2), compared with the system
// files' versions at open.
inline constexpr uint32_t EngineFileVersion = 0x6100D002;

// Kinds of numbers.
inline constexpr uint16_t RebuildWorkFileNumber = 10;
inline constexpr uint16_t FirstDataFileNumber = 11;
inline constexpr uint16_t SpecialFileNumber = 12;
inline constexpr uint16_t FirstSystemFileNumber = 21;
inline constexpr uint16_t LastSystemFileNumber = 30;
inline constexpr uint16_t LastSchemaFileNumber = 39;
inline bool isSystemFileNumber(uint32_t n) { return n >= 21 && n <= 30; }
// 26 and 27 may be missing from a database.
inline bool isOptionalSystemFileNumber(uint32_t n) { return n == 26 || n == 27; }

class KOS_EXPORT DbFileTable {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    DbFileTable() = default;
    ~DbFileTable();
    DbFileTable(const DbFileTable&) = delete;
    DbFileTable& operator=(const DbFileTable&) = delete;

    // Makes room for numbers below entries (never shrinks). 3018 without
    // memory.
    int resize(uint32_t entries);
    uint32_t size() const { return uint32_t(_files.size()); }
    // The object of a number; null when it has none.
    DbFile* at(uint32_t n) const { return n < _files.size() ? _files[n] : nullptr; }
    // Stores the object (the table grows to hold it; 3018 without memory)
    // and raises the highest number in use.
    int put(uint16_t n, DbFile* file);
    // Takes the object out of the table (the caller deletes it).
    DbFile* take(uint16_t n);
    // The highest number that has an object (0 for none).
    uint16_t highestInUse() const { return _highestInUse; }

    // The object that answers for numbers that have none: never open.
    DbFile* placeholder(Database* database);

    // Counters of the statistics report.
    uint32_t opens = 0;
    uint32_t closes = 0;
    // Files 21 to 30 read-only (open flag 0x40 or setSystemFilesReadOnly).
    bool systemFilesReadOnly = false;
    bool systemFilesReadOnlySet = false; // setSystemFilesReadOnly was called
    // Not owned; see DbFileRestorer.
    DbFileRestorer* restorer = nullptr;

private:
    std::vector<DbFile*> _files;
    uint16_t _highestInUse = 0;
    DbFile* _placeholder = nullptr;
};

} // namespace zev

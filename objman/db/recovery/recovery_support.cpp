// Helpers shared by the recovery passes (recovery_support.h).
#include "recovery/recovery_support.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "base/db_msg_log.h"
#include "base/db_names.h"
#include "database/database.h"
#include "db_errors.h"
#include "file_services.h"
#include "journal/journal_file.h"
#include "journal/journal_records.h"
#include "journal/read_journal.h"
#include "kos_services.h"

namespace zev::recovery {

KelpTextString journalFileName(uint32_t number, bool compressed) {
    char name[64];
    formatJournalFileName(number, name, compressed);
    return KelpTextString(name);
}

KelpTextString inDirectory(const char* directory, const char* fileName) {
    KelpTextString path(directory ? directory : "");
    if (!path.isEmpty() && path.tail() != '/') path += '/';
    path += fileName;
    return path;
}

bool fileExists(const char* path) {
    return kosFileAccess(path, 0, false) == 0;
}

uint64_t toLocal(uint64_t utc, int utcBias) {
    return utc - uint64_t(int64_t(utcBias) * int64_t(TicksPerMinute));
}

uint64_t toUtc(uint64_t local, int utcBias) {
    return local + uint64_t(int64_t(utcBias) * int64_t(TicksPerMinute));
}

const char* formatLocal(uint64_t local, char* out, size_t size, bool millis) {
    constexpr int64_t SecondsTo1970 = 11644473600LL;
    int64_t seconds = int64_t(local / 10000000ULL) - SecondsTo1970;
    int64_t days = seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400;
    int64_t rest = seconds - days * 86400;
    std::chrono::year_month_day date{std::chrono::sys_days{std::chrono::days{days}}};
    int n = std::snprintf(out, size, "%04d/%02u/%02u %02d:%02d:%02d", int(date.year()),
                          unsigned(date.month()), unsigned(date.day()), int(rest / 3600),
                          int(rest / 60 % 60), int(rest % 60));
    if (millis && n > 0 && size_t(n) < size)
        std::snprintf(out + n, size - size_t(n), ".%03d", int(local / 10000ULL % 1000));
    return out;
}

const char* plainText(const uint8_t* p, const uint8_t* end) {
    return p < end && std::memchr(p, 0, size_t(end - p)) ? reinterpret_cast<const char*>(p)
                                                         : nullptr;
}

int embeddedTarget(Database& db, const char* directory, const char* name, bool makeDirectories,
                   KelpTextString& target, const char*& why) {
    why = nullptr;
    auto refused = [&](const char* reason) {
        why = reason;
        return DB_ERR_INVALID_PATH;
    };
    if (!*name || std::strchr(name, '/') || std::strchr(name, '\\') ||
        std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0)
        return refused("not a plain file name");
    KelpTextString base;
    const char* relative = directory;
    constexpr const char* LogRoot = "<logroot>";
    if (std::strncmp(directory, LogRoot, std::strlen(LogRoot)) == 0) {
        // The journal root: the parent of the current journal directory.
        std::string current(db.getJournalDirectory());
        while (!current.empty() && current.back() == '/')
            current.pop_back();
        const size_t slash = current.rfind('/');
        if (slash == std::string::npos) return refused("no journal directory");
        base = KelpTextString(current.c_str(), uint32_t(slash + 1));
        relative = directory + std::strlen(LogRoot);
    } else {
        base = db.getPath();
    }
    if (relative[0] == '/' || relative[0] == '\\' || (relative[0] && relative[1] == ':'))
        return refused("absolute directory");
    KelpTextString dir = base;
    if (!dir.isEmpty() && dir.tail() != '/') dir += '/';
    for (const char* p = relative; *p;) {
        const char* q = p;
        while (*q && *q != '/' && *q != '\\')
            ++q;
        const uint32_t length = uint32_t(q - p);
        if (length == 2 && p[0] == '.' && p[1] == '.') return refused("\"..\" in directory");
        if (length > 0 && !(length == 1 && p[0] == '.')) {
            dir += KelpTextString(p, length);
            dir += '/';
            if (makeDirectories && kosValidateDirectory(dir.c_string()) != 0)
                kosCreateDirectory(dir.c_string());
        }
        p = *q ? q + 1 : q;
    }
    target = dir;
    target += name;
    return 0;
}

int embeddedFileOf(Database& db, const AuditRecord* record, bool chunk, uint32_t trailing,
                   KelpTextString& target, const uint8_t*& after) {
    const uint8_t* bytes = record->bytes();
    const uint32_t length = record->getLength();
    const uint8_t* end = bytes + length;
    const uint32_t nameAt = chunk ? EmbeddedChunkOffset::Name : EmbeddedMD5Offset::Name;
    if (length < nameAt + 2 + trailing) return DB_ERR_INVALID_JOURNAL_RECORD;
    const uint32_t nameLength = le::getU32(bytes + EmbeddedMD5Offset::NameLength);
    const uint32_t dirLength = le::getU32(bytes + EmbeddedMD5Offset::DirLength);
    if (uint64_t(nameAt) + nameLength + dirLength + 2 + trailing > length)
        return DB_ERR_INVALID_JOURNAL_RECORD;
    const char* name = plainText(bytes + nameAt, end);
    const char* directory = plainText(bytes + nameAt + nameLength + 1, end);
    if (!name || !directory || std::strlen(name) != nameLength ||
        std::strlen(directory) != dirLength)
        return DB_ERR_INVALID_JOURNAL_RECORD;
    after = bytes + nameAt + nameLength + dirLength + 2;
    const char* why = nullptr;
    if (embeddedTarget(db, directory, name, chunk, target, why) != 0) {
        db.getLog().logMessage("*** embedded file %s%s refused: %s", directory, name, why);
        return DB_ERR_INVALID_PATH;
    }
    return 0;
}

int openReadJournal(Database& db, uint32_t number, ReadJournal*& out) {
    out = nullptr;
    ReadJournal* journal = nullptr;
    try {
        journal = new ReadJournal(&db);
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    }
    journal->setNumber(number);
    journal->setBlockSize(db.getConfig().journalReadBlockSize);
    journal->setBuffers(db.getConfig().journalReadBuffers);
    journal->setStatistics(db.getConfig().printStatistics);
    journal->setDiagnostics(db.isDiagnosticFileIO());
    int rc = journal->open(db.getJournalDirectory(), journalFileName(number).c_string(), 0);
    if (rc != 0 && rc != DB_ERR_JOURNAL_NOT_CURRENT) {
        if (journal->isOpen()) journal->close();
        delete journal;
        return rc;
    }
    out = journal;
    return rc;
}

} // namespace zev::recovery

// Journal tools: dump, verification and rate analysis (journal_tools.h).

#include "journal/journal_tools.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>

#include "base/db_msg_log.h"
#include "base/db_names.h"
#include "base/db_config.h"
#include "date_text.h"
#include "db_errors.h"
#include "file_services.h"
#include "intl_text.h"
#include "journal/journal_formatter.h"
#include "journal/journal_records.h"
#include "journal/read_journal.h"
#include "kos_config.h"
#include "kos_date.h"

namespace zev {

namespace {

constexpr uint64_t MinuteUnits = 600000000ull; // one minute in 100-ns units

// A journal ended by the close after a restart recovery: closed by its
// writer (no crash flag), not switched, its header naming the journal that
// follows. It ends with the recovery's last record and its trailer, no
// switch or close record, and is properly ended all the same.
bool closedAfterRecovery(const ReadJournal& reader) {
    const uint8_t flags = reader.getFileFlags();
    return !(flags & (JournalFile::Crash | JournalFile::Switched)) && reader.getNextNumber() != 0 &&
           reader.getNextCreateTime() != 0;
}
// Open mode of the tools' reader: no prompting by the file layer, unbuffered.
constexpr unsigned ToolOpenMode = 0x100;
constexpr const char* DumpSection = "dbutil";
constexpr const char* RatesName = "JournalingRates";

// Process-wide image state (unguarded: see the header).
bool imageSwitch = false;
uint64_t selectedTranId = 0;

std::ostringstream& imageText() {
    // Never destroyed: other users may log records while the process exits.
    static auto* text = new std::ostringstream;
    return *text;
}

struct ReportDirectories {
    bool set = false;
    std::string journal;
    std::string archive;
};

ReportDirectories& reportDirectories() {
    static auto* dirs = new ReportDirectories;
    return *dirs;
}

uint64_t biasUnits(int biasMinutes) {
    return uint64_t(int64_t(biasMinutes) * int64_t(MinuteUnits));
}

// The local time stamp of an OS time t, given the bias in 100-ns units.
DskTimeStamp localStamp(uint64_t t, uint64_t bias) {
    DskTimeStamp stamp{};
    kosKosToKelpTime(t - bias, &stamp);
    return stamp;
}

void timeText(uint64_t t, uint64_t bias, char* out) {
    DskTimeStamp stamp = localStamp(t, bias);
    formatTimeStamp(stamp, out);
}

// ---- report directories ------------------------------------------------------------

// The real path of a directory ("" when it cannot be resolved).
std::string realDirectory(const std::string& path) {
    if (path.empty()) return {};
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return {};
    std::string text(resolved);
    std::free(resolved);
    return text;
}

bool inside(const std::string& directory, const std::string& root) {
    if (root.empty()) return false;
    if (directory == root) return true;
    std::string prefix = root.back() == '/' ? root : root + "/";
    return directory.compare(0, prefix.size(), prefix) == 0;
}

std::string configuredDirectory(const char* key) {
    char buffer[1024];
    buffer[0] = '\0';
    getIniFileStringParam(getIniFileName(), PersistentDbSection, key, "", false, buffer,
                          sizeof buffer);
    KelpTextString text(buffer);
    if (text.isEmpty() || !kosNormaliseDirectory(text)) return {};
    return std::string(text.c_string());
}

// 0 when reports may be written into directory (normalised, absolute), else
// 3045 after a line in the engine log.
int checkReportDirectory(const KelpTextString& directory) {
    ReportDirectories& dirs = reportDirectories();
    std::string journal = dirs.set ? dirs.journal : configuredDirectory("JournalRootDirectory");
    std::string archive = dirs.set ? dirs.archive : configuredDirectory("JournalArchiveDirectory");
    std::string real = realDirectory(directory.c_string());
    if (!real.empty() &&
        (inside(real, realDirectory(journal)) || inside(real, realDirectory(archive))))
        return 0;
    ZevLog.logLocal("Journal report directory %s refused: it is not inside the configured "
                    "journal or archive directory",
                    directory.c_string());
    return DB_ERR_INVALID_PATH;
}

// ---- reports -------------------------------------------------------------------------

// Deletes a report left from an earlier run: the path as given and the
// lower-cased file name the log layer writes.
void deleteReport(const KelpTextString& path) {
    std::string given(path.c_string());
    std::string lowered = given;
    size_t slash = lowered.rfind('/');
    for (size_t i = slash == std::string::npos ? 0 : slash + 1; i < lowered.size(); ++i)
        if (lowered[i] >= 'A' && lowered[i] <= 'Z') lowered[i] = char(lowered[i] - 'A' + 'a');
    // lstat, not access: a link planted under the report's name is removed,
    // never followed.
    struct stat info;
    if (::lstat(given.c_str(), &info) == 0) kosFileDelete(given.c_str());
    if (lowered != given && ::lstat(lowered.c_str(), &info) == 0) kosFileDelete(lowered.c_str());
}

// A new report log on directory + name, the commit after each message off.
int createReport(const KelpTextString& directory, const char* name,
                 std::unique_ptr<DbMsgLog>& log) {
    KelpTextString path(directory);
    path += name;
    deleteReport(path);
    try {
        log.reset(new DbMsgLog("ZEV", path.c_string(), false));
    } catch (const std::bad_alloc&) {
        log.reset();
        return DB_ERR_NO_MEMORY;
    }
    log->resetFlag(KomLog::CommitEachLog);
    return 0;
}

KelpTextString reportName(uint32_t number, const char* extension) {
    char base[JournalFileNameSize];
    formatJournalBaseName(number, base);
    KelpTextString name(base);
    name += extension;
    return name;
}

// ---- reader -------------------------------------------------------------------------

// ---- the common record loop ---------------------------------------------------------

// One pass over a journal's records: the callback's start calls, the pool,
// the progress reports and the end.
class RecordLoop {
public:
    RecordLoop(ReadJournal& reader, DbStatusCallback callback)
        : reader_(reader), callback_(callback) {}

    // The three start calls and the pool. 0 to go on; 3051 or the pool's
    // allocation error to return at once; an attach error ends the loop
    // (attachResult, with finish still to be called).
    int start(const char* progressText, const char* nameText) {
        if (callback_) {
            if (!callback_(DbStatusPhase, "Processing journal...")) return DB_ERR_STOPPED_BY_USER;
            if (!callback_(DbStatusProgress, progressText)) return DB_ERR_STOPPED_BY_USER;
            if (!callback_(DbStatusName, nameText)) return DB_ERR_STOPPED_BY_USER;
        }
        int rc = reader_.allocateReadPool(pool_);
        if (rc != 0) return rc;
        attachResult = reader_.attachReadPool(pool_);
        attached_ = attachResult == 0;
        end_ = reader_.getFileLength();
        return 0;
    }

    // Before each read: a progress report when the percentage changed.
    int progress(uint32_t offset) {
        if (!callback_) return 0;
        unsigned long percent = end_ ? (unsigned long)(uint64_t(offset) * 100 / end_) : 0;
        if (percent == lastPercent_) return 0;
        lastPercent_ = percent;
        char text[32];
        std::snprintf(text, sizeof text, "%lu%%", percent);
        return callback_(DbStatusProgress, text) ? 0 : DB_ERR_STOPPED_BY_USER;
    }

    int read(AuditRecord*& record, uint32_t offset) {
        return reader_.readForward(pool_, record, offset);
    }

    void finish() {
        if (attached_) reader_.detachReadPool(pool_);
        attached_ = false;
        ReadBufferPool::deallocate(pool_);
    }

    ~RecordLoop() {
        if (pool_) finish();
    }

    int attachResult = 0;

private:
    ReadJournal& reader_;
    DbStatusCallback callback_;
    ReadBufferPool* pool_ = nullptr;
    bool attached_ = false;
    uint64_t end_ = 0;
    unsigned long lastPercent_ = 0;
};

// "+++" lines before a record whose local date differs from the one before.
class DayLines {
public:
    void record(DbMsgLog& log, const AuditRecord* record, uint32_t offset, uint64_t bias) {
        DskTimeStamp stamp = localStamp(record->getTimestamp(), bias);
        if (haveDate_ && stamp.date == date_) return;
        haveDate_ = true;
        date_ = stamp.date;
        char text[DateTextSize];
        formatTimeStamp(stamp, text);
        log.logLocal("+++ (%d) %s, journal serial number=%" PRIu64, int(offset), text,
                     record->getSerialNumber());
    }

private:
    bool haveDate_ = false;
    DskDate date_{};
};

// The record that switched auditing off: what the database changed after
// it is not in the journal, so no recovery can bring the database past it.
void noteAuditingDisabled(DbMsgLog& log, const AuditRecord* record, uint32_t offset) {
    if (record->getType() != LOG_MISC || record->getSubtype() != MISC_NO_AUDIT_DISCONTINUITY)
        return;
    log.logLocal("<<WARNING>> auditing disabled @ %d: the database ran without auditing from "
                 "here; its later changes are not in the journal and it cannot be recovered "
                 "past this point",
                 int(offset));
}

// ---- dump -----------------------------------------------------------------------------

int dumpJournalRecords(ReadJournal& reader, DbMsgLog& log, uint32_t& errorCount,
                       DbStatusCallback callback, bool images) {
    char name[JournalFileNameSize];
    formatJournalFileName(reader.getNumber(), name, false);
    RecordLoop loop(reader, callback);
    int rc = loop.start("", name);
    if (rc != 0) return rc;

    uint32_t errors = 0;
    rc = loop.attachResult;
    const uint64_t bias = biasUnits(reader.getUTCBias());
    DayLines days;
    uint32_t offset = reader.getHeaderLength();
    while (rc == 0) {
        if ((rc = loop.progress(offset)) != 0) break;
        AuditRecord* record = nullptr;
        if ((rc = loop.read(record, offset)) != 0) break;
        if (record->isTrailer()) {
            log.logLocal("dump terminated - trailer encountered at %d", int(offset));
            break;
        }
        days.record(log, record, offset, bias);
        std::ostringstream check;
        if (!validateAuditRecord(record, check)) {
            ++errors;
            log.logLocal("*** %s ***", check.str().c_str());
        }
        imageSwitch = images && (selectedTranId == 0 || record->getTranId() == selectedTranId);
        logJournalRecord(log, record, record->getTimestamp() - bias);
        noteAuditingDisabled(log, record, offset);
        offset = record->getNextLSN().offset;
    }
    errorCount = errors;
    log.logLocal("%d errors found while dumping journal", int(errors));
    loop.finish();
    return rc;
}

// The dump's image selection from [dbutil].
bool selectImages() {
    char buffer[512];
    buffer[0] = '\0';
    getIniFileStringParam(getIniFileName(), DumpSection, "tranId", "", false, buffer,
                          sizeof buffer);
    if (buffer[0]) selectedTranId = std::strtoull(buffer, nullptr, 10);
    if (selectedTranId != 0) {
        ZevLog.logLocal("Journal dump will include record images for transaction Id %" PRIu64,
                        selectedTranId);
        return true;
    }
    bool images = getIniFileBooleanParam(getIniFileName(), DumpSection, "images", false, false);
    if (images) ZevLog.logLocal("Journal dump will include record images for all transactions");
    return images;
}

// ---- verification -------------------------------------------------------------------

int verifyJournalRecords(ReadJournal& reader, DbMsgLog& log, uint32_t& errorCount,
                         DbStatusCallback callback) {
    char name[JournalFileNameSize];
    formatJournalFileName(reader.getNumber(), name, false);
    RecordLoop loop(reader, callback);
    int rc = loop.start("", name);
    if (rc != 0) return rc;

    uint32_t errors = 0;
    uint64_t priorSerial = 0;
    uint64_t priorTimestamp = 0;
    uint8_t lastControl = '0';
    bool offsetError = false;
    bool endChecks = true;
    const bool crash = (reader.getFileFlags() & JournalFile::Crash) != 0;
    if (crash) log.logLocal("<<WARNING>> verifying crash journal: %s", reader.getPathName());

    rc = loop.attachResult;
    if (rc != 0) endChecks = false;
    uint32_t offset = reader.getHeaderLength();
    bool atTrailer = false;
    while (rc == 0) {
        if ((rc = loop.progress(offset)) != 0) {
            endChecks = false;
            break;
        }
        AuditRecord* record = nullptr;
        rc = loop.read(record, offset);
        if (rc == DB_ERR_INVALID_JOURNAL_RECORD || rc == DB_ERR_PARTIAL_RECORD) {
            log.logLocal("verify terminated - truncated record encountered at %d", int(offset));
            rc = 0;
            break;
        }
        if (rc != 0) {
            endChecks = false;
            break;
        }
        if (record->isTrailer()) {
            log.logLocal("verify terminated - trailer encountered at %d", int(offset));
            atTrailer = true;
            break;
        }
        const uint32_t thisOffset = record->getThisLSN().offset;
        if (thisOffset != offset) {
            ++errors;
            log.logLocal("*** invalid offset: %d in header, @ %d", int(thisOffset), int(offset));
            if (offsetError) {
                endChecks = false;
                break;
            }
            offsetError = true;
        }
        if (priorSerial != 0) {
            if (record->getSyncWord() != AUDIT_SYNC_WORD) {
                ++errors;
                log.logLocal("*** invalid header synch field: 0x%08X @ %u", record->getSyncWord(),
                             offset);
            }
            if (record->getSerialNumber() != priorSerial + 1) {
                ++errors;
                log.logLocal("*** serial # discontinuity @ %d, journal serial=%" PRIu64
                             ", prior serial=%" PRIu64,
                             int(offset), record->getSerialNumber(), priorSerial);
            }
            if (record->getTimestamp() != 0 && record->getTimestamp() < priorTimestamp) {
                ++errors;
                log.logLocal("*** timestamp discontinuity @ %d", int(offset));
            }
            if (offsetError) {
                endChecks = false;
                break;
            }
        }
        priorSerial = record->getSerialNumber();
        priorTimestamp = record->getTimestamp();
        if (record->getType() == LOG_CONTROL) lastControl = record->getSubtype();
        noteAuditingDisabled(log, record, offset);

        std::ostringstream check;
        if (!validateAuditRecord(record, check)) {
            ++errors;
            log.log(KelpTextString(check.str().c_str()));
            log.infoLocal("processing audit record:");
            logJournalRecord(log, record, record->getTimestamp());
        }
        offset = record->getNextLSN().offset;
    }

    if (endChecks) {
        bool problem = true;
        if (offset < reader.getEndOfFile()) {
            log.logLocal("*** verify unexpected termination @ %lu, logical EOF = %lu ***",
                         (unsigned long)offset, (unsigned long)reader.getEndOfFile());
        } else if (!crash && lastControl != CTL_AUDIT_SWITCH && lastControl != CTL_DB_CLOSE &&
                   !(atTrailer && closedAfterRecovery(reader))) {
            log.logLocal("*** verify unexpected termination @ %lu, no audit switch or db close "
                         "record found",
                         (unsigned long)offset);
        } else if ((reader.getFileFlags() & JournalFile::Switched) &&
                   lastControl != CTL_AUDIT_SWITCH) {
            log.logLocal("*** verify unexpected termination @ %lu, journal was switched but last "
                         "record not audit switch",
                         (unsigned long)offset);
        } else {
            problem = false;
        }
        if (problem) {
            ++errors;
            rc = DB_ERR_NO_RECORD_AT_OFFSET;
        }
    }
    errorCount = errors;
    log.logLocal("%d errors found verifying journal", int(errors));
    loop.finish();
    return rc;
}

// openJournalForReading with the reader owned by the caller.
int openReader(const KelpTextString& directory, uint32_t number,
               std::unique_ptr<ReadJournal>& reader) {
    ReadJournal* made = nullptr;
    int rc = openJournalForReading(directory, number, made);
    reader.reset(made);
    return rc;
}

// The common frame of the dump and the verification.
int runJournalTool(DbStatusCallback callback, const KelpTextString& given, uint32_t number,
                   uint32_t& errorCount, bool dump) {
    KelpTextString directory(given);
    kosNormaliseDirectoryAbs(directory);
    if (int rc = checkReportDirectory(directory)) return rc;

    std::unique_ptr<ReadJournal> reader;
    int rc = openReader(directory, number, reader);
    if (rc != 0) return rc;
    std::unique_ptr<DbMsgLog> log;
    rc = createReport(directory, reportName(number, dump ? ".dmp" : ".scan").c_string(), log);
    if (rc != 0) {
        reader->close();
        return rc;
    }
    log->setFlag(KomLog::DateTimePrefix);
    log->logLocal(dump ? "Dumping transaction journal %s" : "Verifying transaction journal %s",
                  reader->getPathName());
    log->resetFlag(KomLog::DateTimePrefix);
    if (dump) {
        reader->formatHeader(*log);
        bool images = selectImages();
        rc = dumpJournalRecords(*reader, *log, errorCount, callback, images);
    } else {
        rc = verifyJournalRecords(*reader, *log, errorCount, callback);
    }
    log->setFlag(KomLog::DateTimePrefix);
    if (rc == 0)
        log->infoLocal(dump ? "Journal Dump complete" : "Journal Verification complete");
    else
        log->logFailureLocal(dump ? "Dump" : "Verify", "Transaction Journal", rc);
    reader->close();
    return rc;
}

// ---- rate analysis ----------------------------------------------------------------------

struct JournalRateStats {
    explicit JournalRateStats(uint32_t minutes) : interval(minutes) {}

    uint32_t interval;
    uint64_t bytes = 0;
    uint64_t utcBias = 0;
    uint64_t firstRecordTime = 0;
    uint64_t lastRecordTime = 0;
    uint64_t peakDataRate = 0;
    uint64_t intervalBytes = 0;
    uint64_t peakDataRateTime = 0;
    uint64_t transactionCount = 0;
    uint64_t peakTransactionRate = 0;
    uint64_t intervalTransactions = 0;
    uint64_t peakTransactionRateTime = 0;

    // A new journal: all but the interval and the counts of the interval
    // in progress start again.
    void resetForJournal() {
        JournalRateStats fresh(interval);
        fresh.intervalBytes = intervalBytes;
        fresh.intervalTransactions = intervalTransactions;
        *this = fresh;
    }

    void count(uint64_t placed, uint64_t stamp, uint32_t length, bool transactionBegin) {
        if (firstRecordTime == 0) firstRecordTime = placed;
        lastRecordTime = placed;
        intervalBytes += length;
        if (transactionBegin) {
            ++transactionCount;
            ++intervalTransactions;
        }
        if (intervalBytes > peakDataRate) {
            peakDataRate = intervalBytes;
            peakDataRateTime = stamp;
        }
        if (intervalTransactions > peakTransactionRate) {
            peakTransactionRate = intervalTransactions;
            peakTransactionRateTime = stamp;
        }
    }

    void writeResults(DbMsgLog& log) const {
        const uint64_t w = uint64_t(interval) * MinuteUnits;
        char first[DateTextSize];
        char last[DateTextSize];
        char peakData[DateTextSize];
        char peakTran[DateTextSize];
        timeText(firstRecordTime, utcBias, first);
        timeText(lastRecordTime, utcBias, last);
        timeText(peakDataRateTime, utcBias, peakData);
        timeText(peakTransactionRateTime, utcBias, peakTran);
        // Records of one instant (or a clock that never moved on): the
        // whole volume fell into one interval.
        double intervals = lastRecordTime > firstRecordTime
                               ? double(lastRecordTime - firstRecordTime) / double(w)
                               : 0.0;
        uint64_t average = intervals > 0.0 ? uint64_t(double(bytes) / intervals) : bytes;
        log.logLocal("Journaling Rate Analysis results:");
        log.logLocal("First record TimeStamp : %s", first);
        log.logLocal("Last record TimeStamp : %s", last);
        log.logLocal("Average Rate = %" PRIu64 " bytes/(%d min) over %" PRIu64 " transactions",
                     average, int(interval), transactionCount);
        log.logLocal("Peak Data Rate = %" PRIu64 " bytes/(%d min)", peakDataRate, int(interval));
        log.logLocal("Peak Data Rate TimeStamp : %s", peakData);
        log.logLocal("Peak Transaction Rate = %" PRIu64 " transactions/(%d min)",
                     peakTransactionRate, int(interval));
        log.logLocal("Peak Transaction Rate TimeStamp : %s", peakTran);
    }
};

// Counts one record into the journal's and the summary's statistics,
// writing a .csv line for each interval that ends before it.
//
// A record stamped earlier than the latest record counted (a clock that
// stood behind, or a zero stamp) is placed at the latest record's time: it
// joins the interval in progress, writes no interval lines and never moves
// the first or last record time back.
void countJournalRate(const AuditRecord* record, JournalRateStats& j, JournalRateStats& s,
                      DbMsgLog& csv) {
    const uint64_t stamp = record->getTimestamp();
    const uint64_t placed =
        (s.firstRecordTime != 0 && stamp < s.lastRecordTime) ? s.lastRecordTime : stamp;
    const uint64_t w = uint64_t(s.interval) * MinuteUnits;
    if (j.firstRecordTime != 0 && placed >= s.firstRecordTime) {
        uint64_t a = (s.lastRecordTime - s.firstRecordTime) / w;
        const uint64_t b = (placed - s.firstRecordTime) / w;
        while (b > a) {
            char start[DateTextSize];
            timeText(a * w + s.firstRecordTime, s.utcBias, start);
            csv.infoLocal("%s,%" PRIu64 ",%" PRIu64, start, s.intervalBytes,
                          s.intervalTransactions);
            j.intervalBytes = j.intervalTransactions = 0;
            s.intervalBytes = s.intervalTransactions = 0;
            ++a;
        }
    }
    const bool begin = record->getType() == LOG_CONTROL && record->getSubtype() == CTL_TRAN_BEGIN;
    j.count(placed, stamp, record->getLength(), begin);
    s.count(placed, stamp, record->getLength(), begin);
}

int analyzeJournalRecords(ReadJournal& reader, DbMsgLog& jra, DbMsgLog& csv, uint32_t& errorCount,
                          JournalRateStats& j, JournalRateStats& s, DbStatusCallback callback) {
    RecordLoop loop(reader, callback);
    int rc = loop.start("0%", reader.getPathName());
    if (rc != 0) return rc;

    j.bytes = reader.getFileLength();
    j.utcBias = s.utcBias = biasUnits(reader.getUTCBias());
    rc = loop.attachResult;
    DayLines days;
    uint32_t offset = reader.getHeaderLength();
    while (rc == 0) {
        if ((rc = loop.progress(offset)) != 0) break;
        AuditRecord* record = nullptr;
        rc = loop.read(record, offset);
        if (rc == DB_ERR_INVALID_JOURNAL_RECORD || rc == DB_ERR_PARTIAL_RECORD) {
            jra.logLocal("Journaling Rate Analysis terminated - truncated record encountered at %d",
                         int(offset));
            j.bytes = offset;
            rc = 0;
            break;
        }
        if (rc != 0) break;
        if (record->isTrailer()) {
            jra.logLocal("Journaling Rate Analysis terminated - trailer encountered at %d",
                         int(offset));
            j.bytes = offset;
            break;
        }
        days.record(jra, record, offset, j.utcBias);
        countJournalRate(record, j, s, csv);
        offset = record->getNextLSN().offset;
    }
    s.bytes += j.bytes;
    j.writeResults(jra);
    errorCount = 0;
    loop.finish();
    return rc;
}

} // namespace

// ---- exported ------------------------------------------------------------------------------

int openJournalForReading(const KelpTextString& directory, uint32_t number, ReadJournal*& reader) {
    try {
        reader = new ReadJournal(nullptr);
    } catch (const std::bad_alloc&) {
        reader = nullptr;
        return DB_ERR_NO_MEMORY;
    }
    uint32_t blockSize = 0;
    uint32_t buffers = 0;
    readJournalReadSettings(blockSize, buffers);
    reader->setBlockSize(blockSize);
    reader->setBuffers(buffers);
    char name[JournalFileNameSize];
    formatJournalFileName(number, name, false);
    int rc = reader->open(directory.c_string(), name, ToolOpenMode);
    return rc == DB_ERR_JOURNAL_NOT_CURRENT ? 0 : rc;
}

void setJournalReportDirectories(const char* journalDirectory, const char* archiveDirectory) {
    ReportDirectories& dirs = reportDirectories();
    dirs.set = true;
    dirs.journal = journalDirectory ? journalDirectory : "";
    dirs.archive = archiveDirectory ? archiveDirectory : "";
}

void readJournalReadSettings(uint32_t& blockSize, uint32_t& buffers) {
    const char* ini = getIniFileName();
    blockSize = getIniFileMetricUnitsParam(ini, PersistentDbSection, "JournalReadBlockSize", 131072,
                                           false, 4096, 524288);
    buffers =
        getIniFileUIntegerParam(ini, PersistentDbSection, "JournalReadBuffers", 3, false, 2, 10);
}

void setJournalImageSwitch(bool on) {
    imageSwitch = on;
}
bool getJournalImageSwitch() {
    return imageSwitch;
}
uint64_t getJournalImageTranId() {
    return selectedTranId;
}

void writeImageLines(const std::string& text) {
    writeImageLines(imageText(), text);
}

void logJournalRecord(DbMsgLog& log, const AuditRecord* record, uint64_t time) {
    char timeOfDay[TimeTextSize];
    formatTimeOfDay(time, timeOfDay);
    std::ostringstream line;
    line << timeOfDay << " (";
    formatAuditRecord(record, line, imageSwitch ? &imageText() : nullptr);
    log.log(KelpTextString(line.str().c_str()));

    if (!imageSwitch) return;
    std::ostringstream& images = imageText();
    const std::string text = images.str();
    images.str(std::string());
    images.clear();
    if (text.empty()) return;
    if (text.size() < 8192) {
        log.log(KelpTextString(text.c_str()));
        return;
    }
    size_t at = 0;
    while (at < text.size()) {
        size_t length = std::min<size_t>(4096, text.size() - at);
        size_t newline = text.find('\n', at + length);
        if (at + length < text.size() && newline != std::string::npos) length = newline + 1 - at;
        log.log(KelpTextString(text.substr(at, length).c_str()));
        at += length;
    }
}

int dumpJournalFile(DbStatusCallback callback, const KelpTextString& directory, uint32_t number,
                    uint32_t& errorCount) {
    return runJournalTool(callback, directory, number, errorCount, true);
}

int verifyJournalFile(DbStatusCallback callback, const KelpTextString& directory, uint32_t number,
                      uint32_t& errorCount) {
    return runJournalTool(callback, directory, number, errorCount, false);
}

int analyzeJournalingRates(DbStatusCallback callback, const KelpTextString& given, uint32_t first,
                           uint32_t last, uint32_t interval, uint32_t& errorCount) {
    KelpTextString directory(given);
    kosNormaliseDirectoryAbs(directory);
    if (int rc = checkReportDirectory(directory)) return rc;
    if (interval == 0) interval = 1;
    JournalRateStats journal(interval);
    JournalRateStats summary(interval);

    std::unique_ptr<DbMsgLog> jra;
    std::unique_ptr<DbMsgLog> csv;
    KelpTextString jraName(RatesName);
    jraName += ".jra";
    KelpTextString csvName(RatesName);
    csvName += ".csv";
    int rc = createReport(directory, jraName.c_string(), jra);
    if (rc == 0) rc = createReport(directory, csvName.c_string(), csv);
    if (rc != 0) return rc;

    for (uint32_t n = first; n <= last; ++n) {
        intlDisplayMessage("\nAnalyzing transaction log %d\n", int(n));
        journal.resetForJournal();
        std::unique_ptr<ReadJournal> reader;
        rc = openReader(directory, n, reader);
        if (rc != 0) {
            if (rc == DB_ERR_FILE_NOT_FOUND)
                intlDisplayMessage("Transaction journal %d not found\n", int(n));
            else
                intlDisplayMessage("    analyze log terminated due to Database error (%d)\n", rc);
            if (reader) reader->close();
            break;
        }
        jra->logLocal("Examining transaction journal %s", reader->getPathName());
        reader->formatHeader(*jra);
        rc = analyzeJournalRecords(*reader, *jra, *csv, errorCount, journal, summary, callback);
        reader->close();
        if (rc != 0) {
            jra->logFailureLocal("Journaling Rate Analysis", "Transaction Journal", rc);
            break;
        }
        jra->infoLocal("Journaling Rate Analysis complete\n\n");
        if (n == UINT32_MAX) break;
    }

    if (first != last) {
        jra->infoLocal("Journaling Rate Analysis Summary over journal %d through %d", int(first),
                       int(last));
        summary.writeResults(*jra);
        jra->infoLocal("Journaling Rate Analysis Summary complete");
    }
    return rc;
}

} // namespace zev

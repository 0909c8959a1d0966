// The journal tools: dump, verification and rate analysis of journal files
// made byte by byte with fixed times and serial numbers, their reports
// compared with golden files (tests/golden/journal_tools_*.golden), and the
// behaviour around them: end checks, chain errors, image selection, the
// status callback, the read settings and the report directories.
//
// Reports are compared byte for byte after two substitutions: the test's
// directory becomes "<dir>/" and a date-and-time line prefix becomes
// "<now> ". Times are formatted in UTC (TZ is set before the first test).
// To rewrite the golden files after an intended change of the reports, run
// the test with KELP_UPDATE_GOLDEN=1 and review the difference.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/db_msg_log.h"
#include "files/db_record.h"
#include "journal/journal_file.h"
#include "journal/journal_records.h"
#include "journal/journal_tools.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"

KELPTEST_OWN_INI_FILE();

namespace {

using namespace zev;
using Bytes = std::vector<uint8_t>;

// Reports and headers are formatted as UTC, whatever the machine's zone.
[[maybe_unused]] const bool utcZone = [] {
    setenv("TZ", "UTC", 1);
    tzset();
    return true;
}();

const std::string GoldenDir = kelptest::sourceDir() + "/golden/";

// 2024-01-01 00:00:00 UTC as an OS time, and time units.
constexpr uint64_t T0 = 133485408000000000ull;
constexpr uint64_t Second = 10000000ull;
constexpr uint64_t Minute = 60 * Second;

// ---- journals --------------------------------------------------------------------------

Bytes controlRecord(uint8_t subtype) {
    Bytes r(buildControlRecord(nullptr, subtype, 3));
    buildControlRecord(r.data(), subtype, 3);
    return r;
}

// A create record of an Object record image; its image checksum is broken
// when damaged is set (the record check then fails).
Bytes createRecord(uint32_t instance, uint32_t dataLength, bool damaged = false) {
    Bytes image(39 + dataLength + 5);
    setRecordTag(image.data(), 1, uint32_t(image.size()));
    le::putOidKey(image.data() + 25, OidKey{2112, instance, 0, 0, 0});
    le::putU32(image.data() + 35, 4);
    for (uint32_t i = 0; i < dataLength; ++i)
        image[39 + i] = uint8_t(0x41 + (i + instance) % 26);
    setRecordChecksum(static_cast<void*>(image.data()));
    if (damaged) image[40] ^= 0x01;
    Bytes data{1};
    data.insert(data.end(), image.begin(), image.end());
    UpdateFields fields{UPD_CREATE, 1, 41, 8192 + 64 * uint64_t(instance), uint32_t(image.size())};
    Bytes r(buildUpdateRecord(nullptr, LOG_UPDATE, fields, data.data(), uint32_t(data.size()),
                              nullptr, 0));
    buildUpdateRecord(r.data(), LOG_UPDATE, fields, data.data(), uint32_t(data.size()), nullptr, 0);
    return r;
}

// A journal file in memory: header, records framed as the writer frames
// them (writer fields, checksum word, fill), trailer.
class ToolJournal {
public:
    ToolJournal(uint32_t number, int utcBias, uint8_t flags) : number_(number) {
        bytes_.resize(LogHeaderRecord::Size);
        header_.formatNew(number, 65536, T0 - 3600 * Second, utcBias, 0);
        header_.setFlags(flags);
    }

    // Appends a record stamped `time`; serial numbers count on from the
    // last one unless `serial` is given. Returns its offset.
    uint32_t add(Bytes record, uint64_t time, uint64_t tranId = 0, uint64_t serial = 0,
                 uint32_t fill = 0) {
        const uint32_t offset = uint32_t(bytes_.size());
        serial_ = serial ? serial : serial_ + 1;
        AuditWriterFields fields;
        fields.timestamp = time;
        fields.serialNumber = serial_;
        fields.thisLSN = KomLSN(number_, offset);
        fields.nextLSN = KomLSN(number_, offset + uint32_t(record.size()) + 4 + fill);
        setWriterFields(record.data(), fields);
        AuditRecord::at(record.data())->setTranId(tranId);
        record.resize(record.size() + AuditChecksumLength);
        setAuditChecksum(record.data());
        bytes_.insert(bytes_.end(), record.begin(), record.end());
        bytes_.insert(bytes_.end(), fill, AUDIT_FILL_BYTE);
        last_ = offset;
        offsets.push_back(offset);
        return offset;
    }

    // The trailer and fill to the sector's end; the header's logical end of
    // file is the trailer's offset unless given.
    void finish(uint32_t logicalEof = 0) {
        const uint32_t end = uint32_t(bytes_.size());
        bytes_.resize(end + AuditTrailerLength);
        putTrailer(bytes_.data() + end, last_);
        bytes_.resize((bytes_.size() + 511) / 512 * 512, AUDIT_FILL_BYTE);
        seal(logicalEof ? logicalEof : end);
    }

    // A crash journal: the stream ends inside the last record (cut after
    // `keep` of its bytes), then zeros to the sector's end.
    void cutLastRecord(uint32_t keep) {
        bytes_.resize(last_ + keep);
        bytes_.resize((bytes_.size() + 511) / 512 * 512, 0);
        seal(LogHeaderRecord::Size);
    }

    void flipBit(uint32_t offset) { bytes_[offset] ^= 0x10; }

    void write(const std::string& directory) const {
        char name[32];
        std::snprintf(name, sizeof name, "db%010u.log", number_);
        kelptest::writeFile(directory + "/" + name, std::string(bytes_.begin(), bytes_.end()));
    }

    std::vector<uint32_t> offsets;

private:
    void seal(uint32_t logicalEof) {
        header_.setEndOfFile(logicalEof);
        header_.setUpdateTime(T0 - 1800 * Second);
        header_.storeChecksum();
        std::memcpy(bytes_.data(), header_.bytes, LogHeaderRecord::Size);
    }

    uint32_t number_;
    Bytes bytes_;
    LogHeaderRecord header_;
    uint64_t serial_ = 100;
    uint32_t last_ = 0;
};

// A closed journal of two transactions across midnight (local time at UTC
// + 1 hour): images, a record whose image check fails, a database close.
ToolJournal closedJournal() {
    ToolJournal j(7, -60, 0);
    uint64_t t = T0 - 62 * Minute; // 22:58 UTC, 23:58 local
    j.add(controlRecord(CTL_DB_OPEN), t);
    j.add(controlRecord(CTL_TRAN_BEGIN), t += Second, 501);
    j.add(createRecord(1, 20), t += Second, 501);
    j.add(controlRecord(CTL_TRAN_BEGIN), t += Second, 502);
    j.add(createRecord(2, 12), t += Second, 502, 0, 40);
    j.add(controlRecord(CTL_TRAN_COMMIT), t += Second, 501);
    t += 3 * Minute; // past local midnight
    j.add(createRecord(3, 8, true), t, 502);
    j.add(controlRecord(CTL_TRAN_COMMIT), t += Second, 502);
    j.add(controlRecord(CTL_DB_CLOSE), t += Second);
    j.finish();
    return j;
}

// A journal as a killed writer leaves it: Crash flag, chain faults, torn tail.
ToolJournal crashJournal() {
    ToolJournal j(8, 0, JournalFile::Crash);
    uint64_t t = T0 + 10 * Minute;
    j.add(controlRecord(CTL_DB_OPEN), t);
    j.add(controlRecord(CTL_TRAN_BEGIN), t += Second, 601);
    j.add(createRecord(4, 16), t += Second, 601);
    j.add(createRecord(5, 16), t - 30 * Second, 601);        // timestamp behind
    j.add(createRecord(6, 16, true), t += Second, 601, 110); // serial gap
    j.add(controlRecord(CTL_TRAN_COMMIT), 0, 601);           // clock stood
    j.add(controlRecord(CTL_TRAN_BEGIN), t += Second, 602);
    j.add(createRecord(7, 200), t += Second, 602);
    j.cutLastRecord(150);
    return j;
}

// ---- reports ------------------------------------------------------------------------------

std::string masked(std::string text, const std::string& directory) {
    const std::string dir = directory + "/";
    for (size_t at = text.find(dir); at != std::string::npos; at = text.find(dir, at))
        text.replace(at, dir.size(), "<dir>/");
    // A date-and-time prefix "yyyy/mm/dd hh:mm:ss.mmm " at a line start.
    const std::string shape = "9999/99/99 99:99:99.999 ";
    for (size_t line = 0; line < text.size(); ++line) {
        if (line != 0 && text[line - 1] != '\n') continue;
        bool match = text.size() - line >= shape.size();
        for (size_t i = 0; match && i < shape.size(); ++i)
            match = shape[i] == '9' ? std::isdigit(uint8_t(text[line + i])) != 0
                                    : text[line + i] == shape[i];
        if (match) text.replace(line, shape.size(), "<now> ");
    }
    return text;
}

// Where the messages of a log with the thread prefix "(tid) " begin: the
// position after each such prefix at a line start.
std::vector<size_t> messageStarts(const std::string& text) {
    std::vector<size_t> starts;
    for (size_t line = 0; line < text.size(); ++line) {
        if ((line != 0 && text[line - 1] != '\n') || text[line] != '(') continue;
        size_t close = line + 1;
        while (close < text.size() && std::isxdigit(uint8_t(text[close])))
            ++close;
        if (close - line - 1 >= 4 && close + 1 < text.size() && text[close] == ')' &&
            text[close + 1] == ' ')
            starts.push_back(close + 2);
    }
    return starts;
}

void expectGolden(const std::string& text, const std::string& name) {
    const std::string path = GoldenDir + name;
    if (std::getenv("KELP_UPDATE_GOLDEN")) {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    ASSERT_TRUE(kelptest::fileExists(path)) << path;
    const std::string golden = kelptest::readFile(path);
    std::istringstream a(text), b(golden);
    std::string got, want;
    for (int line = 1;; ++line) {
        bool moreA = bool(std::getline(a, got)), moreB = bool(std::getline(b, want));
        if (!moreA && !moreB) break;
        ASSERT_EQ(got, want) << name << " line " << line;
    }
    EXPECT_EQ(text, golden) << name;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// The last non-empty line of a report.
std::string lastLine(const std::string& text) {
    std::string line, last;
    std::istringstream in(text);
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) last = line;
    }
    return last;
}

class JournalToolsTest : public ::testing::Test {
protected:
    void SetUp() override {
        setIni("");
        setJournalImageSwitch(false);
        setJournalReportDirectories(dir.path().c_str(), archive.path().c_str());
    }
    void TearDown() override { setIni(""); }

    static void setIni(const std::string& lines) { kelptest::IniEnvironment::writeIni(lines); }

    std::string report(const std::string& name) const { return kelptest::readFile(dir.file(name)); }
    std::string maskedReport(const std::string& name) const {
        return masked(report(name), dir.path());
    }

    int dump(uint32_t number, uint32_t& errors, DbStatusCallback callback = nullptr) {
        return dumpJournalFile(callback, KelpTextString(dir.path().c_str()), number, errors);
    }
    int verify(uint32_t number, uint32_t& errors, DbStatusCallback callback = nullptr) {
        return verifyJournalFile(callback, KelpTextString(dir.path().c_str()), number, errors);
    }
    int rates(uint32_t first, uint32_t last, uint32_t interval, uint32_t& errors) {
        return analyzeJournalingRates(nullptr, KelpTextString(dir.path().c_str()), first, last,
                                      interval, errors);
    }

    kelptest::TempDir dir;
    kelptest::TempDir archive;
};

// ---- golden reports ------------------------------------------------------------------------

TEST_F(JournalToolsTest, DumpWithImagesOfOneTransactionMatchesGolden) {
    closedJournal().write(dir.path());
    setIni("[dbutil]\ntranId=502\nimages=false\n");
    uint32_t errors = 99;
    EXPECT_EQ(dump(7, errors), 0);
    EXPECT_EQ(errors, 1u); // the damaged image
    EXPECT_EQ(getJournalImageTranId(), 502u);
    expectGolden(maskedReport("db0000000007.dmp"), "journal_tools_dump.golden");
}

TEST_F(JournalToolsTest, VerifyOfCrashJournalMatchesGolden) {
    crashJournal().write(dir.path());
    uint32_t errors = 99;
    // The torn tail ends the walk; the crash flag excuses the missing close.
    EXPECT_EQ(verify(8, errors), 0);
    EXPECT_EQ(errors, 3u); // timestamp behind, serial gap, damaged image
    expectGolden(maskedReport("db0000000008.scan"), "journal_tools_verify_crash.golden");
}

TEST_F(JournalToolsTest, VerifyOfDamagedJournalMatchesGolden) {
    ToolJournal j = closedJournal();
    j.flipBit(j.offsets[4] + 70); // inside a record with valid records behind it
    j.write(dir.path());
    uint32_t errors = 99;
    EXPECT_EQ(verify(7, errors), 3098);
    EXPECT_EQ(errors, 0u);
    const std::string text = maskedReport("db0000000007.scan");
    EXPECT_TRUE(contains(lastLine(text), "Verify Transaction Journal failed due to error:"));
    EXPECT_TRUE(contains(lastLine(text), "(3098)"));
    expectGolden(text, "journal_tools_verify_damaged.golden");
}

TEST_F(JournalToolsTest, RateAnalysisOverThreeJournalsMatchesGolden) {
    // Journal 7 from 22:58 (the closed journal), 8 from 00:10 with its torn
    // tail, 9: transaction begins spread over 40 minutes.
    closedJournal().write(dir.path());
    crashJournal().write(dir.path());
    ToolJournal j9(9, 0, 0);
    uint64_t t = T0 + 20 * Minute;
    for (int i = 0; i < 6; ++i) {
        j9.add(controlRecord(CTL_TRAN_BEGIN), t, 700 + i);
        j9.add(createRecord(10 + i, 100 * i), t + Second, 700 + i);
        t += (i % 2 ? 3 : 9) * Minute;
    }
    j9.add(controlRecord(CTL_AUDIT_SWITCH), t);
    j9.finish();
    j9.write(dir.path());

    uint32_t errors = 99;
    EXPECT_EQ(rates(7, 9, 5, errors), 0);
    EXPECT_EQ(errors, 0u);
    const std::string jra = maskedReport("journalingrates.jra");
    EXPECT_TRUE(contains(jra, "Journaling Rate Analysis Summary over journal 7 through 9"));
    expectGolden(jra, "journal_tools_rates_jra.golden");
    expectGolden(maskedReport("journalingrates.csv"), "journal_tools_rates_csv.golden");
}

// ---- verification ----------------------------------------------------------------------------

TEST_F(JournalToolsTest, VerifyEndChecks) {
    struct Case {
        const char* name;
        uint8_t lastControl;
        uint8_t flags;
        uint32_t logicalEofPastEnd; // bytes the header's logical end lies past the trailer
        int result;
        const char* line; // the end-check line, or null
    };
    const Case cases[] = {
        {"ends with switch", CTL_AUDIT_SWITCH, 0, 0, 0, nullptr},
        {"ends with close", CTL_DB_CLOSE, 0, 0, 0, nullptr},
        {"switched, ends with switch", CTL_AUDIT_SWITCH, JournalFile::Switched, 0, 0, nullptr},
        {"ends with commit", CTL_TRAN_COMMIT, 0, 0, 3130,
         "no audit switch or db close record found"},
        {"crash, ends with commit", CTL_TRAN_COMMIT, JournalFile::Crash, 0, 0, nullptr},
        {"switched, ends with close", CTL_DB_CLOSE, JournalFile::Switched, 0, 3130,
         "journal was switched but last record not audit switch"},
        {"logical end beyond the trailer", CTL_DB_CLOSE, 0, 512, 3130, "logical EOF = "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolJournal j(11, 0, c.flags);
        j.add(controlRecord(CTL_TRAN_BEGIN), T0, 1);
        j.add(controlRecord(c.lastControl), T0 + Second, 1);
        j.add(createRecord(1, 4), T0 + 2 * Second, 1); // not a control record
        // The trailer lies at 128 + 2 * 75 + 87.
        j.finish(c.logicalEofPastEnd ? 365 + c.logicalEofPastEnd : 0);
        j.write(dir.path());
        uint32_t errors = 99;
        EXPECT_EQ(verify(11, errors), c.result);
        const std::string text = report("db0000000011.scan");
        EXPECT_EQ(errors, c.line ? 1u : 0u);
        EXPECT_EQ(contains(text, "verify unexpected termination"), c.line != nullptr);
        if (c.line) {
            EXPECT_TRUE(contains(text, c.line)) << text;
        }
        EXPECT_TRUE(contains(text, "verify terminated - trailer encountered at"));
        EXPECT_TRUE(contains(lastLine(text), c.result ? "Verify Transaction Journal failed"
                                                      : "Journal Verification complete"));
    }
}

TEST_F(JournalToolsTest, VerifyComparesEachTimestampWithTheRecordBefore) {
    ToolJournal j(12, 0, 0);
    j.add(controlRecord(CTL_TRAN_BEGIN), T0 + Minute, 1);
    j.add(controlRecord(CTL_TRAN_COMMIT), 0, 1);                  // zero: no discontinuity
    uint32_t third = j.add(controlRecord(CTL_TRAN_BEGIN), T0, 2); // compared with 0: fine
    uint32_t fourth = j.add(controlRecord(CTL_TRAN_COMMIT), T0 - Second, 2); // behind
    j.add(controlRecord(CTL_DB_CLOSE), T0 + Minute);
    j.finish();
    j.write(dir.path());
    uint32_t errors = 0;
    EXPECT_EQ(verify(12, errors), 0);
    EXPECT_EQ(errors, 1u);
    const std::string text = report("db0000000012.scan");
    EXPECT_FALSE(contains(text, "timestamp discontinuity @ " + std::to_string(third)));
    EXPECT_TRUE(contains(text, "*** timestamp discontinuity @ " + std::to_string(fourth)));
    EXPECT_TRUE(contains(text, "1 errors found verifying journal"));
}

TEST_F(JournalToolsTest, DumpOfTornJournalEndsWithTheReadersError) {
    crashJournal().write(dir.path());
    uint32_t errors = 99;
    const int rc = dump(8, errors);
    EXPECT_TRUE(rc == 3135 || rc == 3065) << rc;
    EXPECT_EQ(errors, 1u);
    const std::string text = report("db0000000008.dmp");
    EXPECT_TRUE(contains(text, "1 errors found while dumping journal"));
    EXPECT_TRUE(contains(lastLine(text), "Dump Transaction Journal failed due to error:"));
    EXPECT_TRUE(contains(lastLine(text), "(" + std::to_string(rc) + ")"));
}

// ---- images ----------------------------------------------------------------------------------

TEST_F(JournalToolsTest, DumpImageSelection) {
    closedJournal().write(dir.path());
    struct Case {
        const char* ini;
        int imageLinesOf501; // records of transaction 501 whose images are dumped
        int imageLinesOf502;
    };
    // Transaction 501 has one after image, 502 two (one damaged).
    const Case cases[] = {
        {"[dbutil]\ntranId=0\nimages=false\n", 0, 0},
        {"[dbutil]\nimages=true\n", 1, 2},
        {"[dbutil]\ntranId=501\nimages=false\n", 1, 0},
        {"[dbutil]\nimages=false\n", 1, 0}, // an empty tranId keeps 501 selected
        {"[dbutil]\ntranId=0\nimages=false\n", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        setIni(c.ini);
        uint32_t errors = 0;
        ASSERT_EQ(dump(7, errors), 0);
        // Image lines follow the record line they belong to.
        std::istringstream in(report("db0000000007.dmp"));
        std::string line;
        uint64_t tran = 0;
        bool inImage = false;
        int of501 = 0, of502 = 0;
        while (std::getline(in, line)) {
            if (line.rfind("\t\t", 0) == 0) {
                if (!inImage) (tran == 501 ? of501 : of502) += 1;
                inImage = true;
                continue;
            }
            inImage = false;
            size_t at = line.find("tid=");
            tran = at == std::string::npos ? 0 : std::strtoull(line.c_str() + at + 4, nullptr, 10);
        }
        EXPECT_EQ(of501, c.imageLinesOf501);
        EXPECT_EQ(of502, c.imageLinesOf502);
    }
}

TEST_F(JournalToolsTest, LongImageTextsAreWrittenInPiecesEndingAtLineEnds) {
    // Image lines are 147 characters (two tabs, 144, new line): 55 whole
    // lines and a last one of 103 characters make 8191.
    struct Case {
        size_t characters;
        size_t messages;
    };
    const Case cases[] = {{55 * 144 + 103, 1}, {55 * 144 + 104, 2}, {140 * 144, 5}};
    ToolJournal j(13, 0, 0);
    j.add(controlRecord(CTL_DB_CLOSE), T0);
    Bytes record = controlRecord(CTL_DB_CLOSE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.characters);
        const std::string file = dir.file("chunks-" + std::to_string(c.characters) + ".log");
        std::string text;
        {
            DbMsgLog log("ZEV", file.c_str(), false);
            log.setFlag(KomLog::ThreadPrefix);
            setJournalImageSwitch(true);
            std::string image;
            for (size_t i = 0; i < c.characters; ++i)
                image += char('a' + i % 26);
            writeImageLines(image);
            logJournalRecord(log, AuditRecord::at(record.data()), 0);
            setJournalImageSwitch(false);
            // The image text was emptied: nothing more is written.
            logJournalRecord(log, AuditRecord::at(record.data()), 0);
        }
        text = kelptest::readFile(file);
        const std::vector<size_t> starts = messageStarts(text);
        ASSERT_EQ(starts.size(), c.messages + 2); // the two record lines
        // Each image message but the last ends at a line end, and all of
        // them together are the whole image text.
        std::string images;
        for (size_t m = 1; m + 1 < starts.size(); ++m) {
            size_t from = starts[m];
            size_t to = text.rfind('\n', starts[m + 1] - 1);
            std::string piece = text.substr(from, to + 1 - from);
            if (m + 2 < starts.size()) {
                EXPECT_GE(piece.size(), 4096u);
            }
            images += piece;
        }
        images.erase(std::remove(images.begin(), images.end(), '\r'), images.end());
        std::string expected;
        for (size_t at = 0; at < c.characters; at += 144) {
            expected += "\t\t";
            for (size_t i = at; i < std::min(c.characters, at + 144); ++i)
                expected += char('a' + i % 26);
            expected += "\n";
        }
        EXPECT_EQ(images, expected);
    }
}

// ---- the status callback -------------------------------------------------------------------

std::vector<std::string> calls;
int stopAtCall = -1;

int recordingCallback(DbStatusField field, const char* text) {
    calls.push_back(std::to_string(int(field)) + ":" + text);
    return int(calls.size()) - 1 == stopAtCall ? 0 : 1;
}

TEST_F(JournalToolsTest, StatusCallbackReportsAndStops) {
    // Large records, so that the progress moves in many steps.
    ToolJournal j(14, 0, 0);
    for (int i = 0; i < 40; ++i)
        j.add(createRecord(i, 3000), T0 + i * Second, 9);
    j.add(controlRecord(CTL_DB_CLOSE), T0 + Minute);
    j.finish();
    j.write(dir.path());

    calls.clear();
    stopAtCall = -1;
    uint32_t errors = 99;
    ASSERT_EQ(verify(14, errors, recordingCallback), 0);
    ASSERT_GE(calls.size(), 10u);
    EXPECT_EQ(calls[0], "1:Processing journal...");
    EXPECT_EQ(calls[1], "2:");
    EXPECT_EQ(calls[2], "0:db0000000014.log");
    int previous = 0;
    for (size_t i = 3; i < calls.size(); ++i) {
        ASSERT_EQ(calls[i].rfind("2:", 0), 0u) << calls[i];
        ASSERT_EQ(calls[i].back(), '%');
        int percent = std::atoi(calls[i].c_str() + 2);
        EXPECT_GT(percent, previous);
        EXPECT_LT(percent, 100);
        previous = percent;
    }

    struct Case {
        int stopAt;
        bool countWritten;
    };
    // 0 to 2: the start calls (nothing read, the count left alone); 5: a
    // progress report.
    for (Case c : {Case{0, false}, Case{2, false}, Case{5, true}}) {
        SCOPED_TRACE(c.stopAt);
        calls.clear();
        stopAtCall = c.stopAt;
        errors = 99;
        EXPECT_EQ(verify(14, errors, recordingCallback), 3051);
        EXPECT_EQ(int(calls.size()), c.stopAt + 1);
        EXPECT_EQ(errors, c.countWritten ? 0u : 99u);
        EXPECT_TRUE(contains(lastLine(report("db0000000014.scan")), "(3051)"));
    }
}

// ---- settings and directories ----------------------------------------------------------------

TEST_F(JournalToolsTest, ReadSettingsAreClampedAndNeverWrittenBack) {
    struct Case {
        const char* ini;
        uint32_t blockSize;
        uint32_t buffers;
    };
    const Case cases[] = {
        {"", 131072, 3},
        {"[PersistentDb]\nJournalReadBlockSize=64K\nJournalReadBuffers=5\n", 65536, 5},
        {"[PersistentDb]\nJournalReadBlockSize=1K\nJournalReadBuffers=1\n", 4096, 2},
        {"[PersistentDb]\nJournalReadBlockSize=2M\nJournalReadBuffers=40\n", 524288, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini);
        setIni(c.ini);
        const std::string before = kelptest::readFile(kelptest::IniEnvironment::iniFile());
        uint32_t blockSize = 0, buffers = 0;
        readJournalReadSettings(blockSize, buffers);
        EXPECT_EQ(blockSize, c.blockSize);
        EXPECT_EQ(buffers, c.buffers);
        EXPECT_EQ(kelptest::readFile(kelptest::IniEnvironment::iniFile()), before);
    }
    // A small block size still reads records that cross blocks.
    setIni("[PersistentDb]\nJournalReadBlockSize=4K\nJournalReadBuffers=2\n");
    ToolJournal j(15, 0, 0);
    for (int i = 0; i < 10; ++i)
        j.add(createRecord(i, 5000), T0 + i * Second);
    j.add(controlRecord(CTL_DB_CLOSE), T0 + Minute);
    j.finish();
    j.write(dir.path());
    uint32_t errors = 99;
    EXPECT_EQ(verify(15, errors), 0);
    EXPECT_EQ(errors, 0u);
}

TEST_F(JournalToolsTest, ReportsGoOnlyIntoTheConfiguredDirectories) {
    closedJournal().write(dir.path());
    closedJournal().write(archive.path());
    kelptest::TempDir outside;
    closedJournal().write(outside.path());
    ASSERT_EQ(mkdir(dir.file("sub").c_str(), 0700), 0);
    closedJournal().write(dir.file("sub"));
    ASSERT_EQ(symlink(outside.path().c_str(), dir.file("link").c_str()), 0);

    struct Case {
        std::string directory;
        int result;
    };
    const Case cases[] = {
        {dir.path(), 0},
        {dir.file("sub"), 0},
        {archive.path(), 0},
        {dir.path() + "/sub/..", 0},
        {outside.path(), 3045},
        {dir.path() + "/..", 3045},
        {dir.path() + "/link", 3045},
        {dir.path() + "/sub/../../" + outside.path().substr(outside.path().rfind('/') + 1), 3045},
        {"/", 3045},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.directory);
        uint32_t errors = 0;
        EXPECT_EQ(verifyJournalFile(nullptr, KelpTextString(c.directory.c_str()), 7, errors),
                  c.result);
        EXPECT_EQ(dumpJournalFile(nullptr, KelpTextString(c.directory.c_str()), 7, errors),
                  c.result);
        EXPECT_EQ(
            analyzeJournalingRates(nullptr, KelpTextString(c.directory.c_str()), 7, 7, 1, errors),
            c.result);
    }
    EXPECT_FALSE(kelptest::fileExists(outside.file("db0000000007.scan")));
    EXPECT_FALSE(kelptest::fileExists(outside.file("db0000000007.dmp")));
    EXPECT_FALSE(kelptest::fileExists(outside.file("journalingrates.jra")));
    EXPECT_TRUE(kelptest::fileExists(dir.file("sub/db0000000007.scan")));
}

TEST_F(JournalToolsTest, ReportReplacesAnEarlierOneAndAPlantedLink) {
    closedJournal().write(dir.path());
    kelptest::TempDir outside;
    const std::string target = outside.file("victim");
    kelptest::writeFile(target, "keep me");
    ASSERT_EQ(symlink(target.c_str(), dir.file("db0000000007.dmp").c_str()), 0);
    uint32_t errors = 0;
    ASSERT_EQ(dump(7, errors), 0);
    ASSERT_EQ(dump(7, errors), 0);
    EXPECT_EQ(kelptest::readFile(target), "keep me");
    const std::string text = report("db0000000007.dmp");
    size_t first = text.find("Dumping transaction journal");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(text.find("Dumping transaction journal", first + 1), std::string::npos);
}

// ---- rate analysis ---------------------------------------------------------------------------

// A journal of control records at the given minutes after T0.
void writeTimedJournal(const std::string& directory, uint32_t number,
                       const std::vector<uint64_t>& times, uint8_t subtype = CTL_TRAN_BEGIN) {
    ToolJournal j(number, 0, 0);
    for (uint64_t t : times)
        j.add(controlRecord(subtype), t, 1);
    j.finish();
    j.write(directory);
}

std::vector<std::string> csvLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

TEST_F(JournalToolsTest, RateIntervalsAndSummaries) {
    const uint32_t len = ControlRecordLength;
    const std::string n71 = std::to_string(len);
    struct Case {
        const char* name;
        std::vector<std::vector<uint64_t>> journals; // record times, one list per journal
        uint32_t interval;
        std::vector<std::string> csv;
        bool summary;
    };
    const Case cases[] = {
        {"two records 25 minutes apart, 10-minute interval",
         {{T0, T0 + 25 * Minute}},
         10,
         {"01 January 2024, 00:00:00," + n71 + ",1", "01 January 2024, 00:10:00,0,0"},
         false},
        {"interval 0 is one minute",
         {{T0, T0 + 30 * Second, T0 + 90 * Second}},
         0,
         {"01 January 2024, 00:00:00," + std::to_string(2 * len) + ",2"},
         false},
        {"records stamped 0 or behind write no run of lines",
         {{T0, 0, T0 - 5 * Minute, T0 + 2 * Minute}},
         1,
         {"01 January 2024, 00:00:00," + std::to_string(3 * len) + ",3",
          "01 January 2024, 00:01:00,0,0"},
         false},
        {"a journal's first record joins the interval in progress",
         {{T0, T0 + Minute}, {T0 + 5 * Minute, T0 + 6 * Minute}},
         1,
         {"01 January 2024, 00:00:00," + n71 + ",1",
          "01 January 2024, 00:05:00," + std::to_string(2 * len) + ",2"},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t i = 0; i < c.journals.size(); ++i)
            writeTimedJournal(dir.path(), uint32_t(20 + i), c.journals[i]);
        uint32_t errors = 99;
        const uint32_t last = uint32_t(20 + c.journals.size() - 1);
        EXPECT_EQ(rates(20, last, c.interval, errors), 0);
        EXPECT_EQ(errors, 0u);
        EXPECT_EQ(csvLines(report("journalingrates.csv")), c.csv);
        const std::string jra = report("journalingrates.jra");
        EXPECT_EQ(contains(jra, "Journaling Rate Analysis Summary complete"), c.summary);
        const std::string minutes = std::to_string(c.interval ? c.interval : 1);
        EXPECT_TRUE(contains(jra, "bytes/(" + minutes + " min)"));
    }
}

TEST_F(JournalToolsTest, RateSummaryBytesAreTheSumOfTheJournals) {
    // Each journal's bytes end at its trailer: 128 + n records of 71 + 4.
    writeTimedJournal(dir.path(), 7, {T0, T0 + Minute});
    writeTimedJournal(dir.path(), 8, {T0 + 2 * Minute});
    writeTimedJournal(dir.path(), 9, {T0 + 3 * Minute, T0 + 4 * Minute, T0 + 5 * Minute});
    uint32_t errors = 99;
    ASSERT_EQ(rates(7, 9, 10, errors), 0);
    const std::string jra = report("journalingrates.jra");
    // Everything fell into one 10-minute interval: the summary's peak is
    // the sum of the records, its average the bytes of the journals over
    // half an interval (5 minutes from first to last record).
    const uint64_t bytes = 3 * 128 + 6 * (ControlRecordLength + 4);
    EXPECT_TRUE(contains(jra, "Peak Data Rate = " + std::to_string(6 * ControlRecordLength) +
                                  " bytes/(10 min)"));
    EXPECT_TRUE(contains(jra, "Average Rate = " + std::to_string(bytes * 2) +
                                  " bytes/(10 min) over 6 transactions"));
    EXPECT_TRUE(contains(jra, "Journaling Rate Analysis Summary over journal 7 through 9"));
}

TEST_F(JournalToolsTest, RateAnalysisStopsAtAMissingJournal) {
    writeTimedJournal(dir.path(), 30, {T0});
    uint32_t errors = 99;
    EXPECT_EQ(rates(30, 32, 1, errors), 3036);
    EXPECT_EQ(errors, 0u);
    const std::string jra = report("journalingrates.jra");
    EXPECT_TRUE(contains(jra, "Examining transaction journal"));
    EXPECT_TRUE(contains(jra, "Journaling Rate Analysis Summary over journal 30 through 32"));
}

// ---- a journal left by a killed writer ----------------------------------------------------

TEST_F(JournalToolsTest, ToolsReadAJournalLeftByAKilledWriter) {
    // The crash test's writer: eight committing threads, killed with SIGKILL
    // after some acknowledged syncs ("<seed> <offset> <length>" lines).
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    kelptest::Child child = kelptest::Child::spawn(
        {kelptest::program("journal_writer_child"), dir.path(), std::to_string(fds[1]), "17", "2"});
    ::close(fds[1]);
    FILE* acks = ::fdopen(fds[0], "r");
    ASSERT_NE(acks, nullptr);
    std::set<unsigned> acknowledged;
    char line[128];
    while (acknowledged.size() < 300 && std::fgets(line, sizeof line, acks)) {
        int seed;
        unsigned offset, length;
        if (std::sscanf(line, "%d %u %u", &seed, &offset, &length) == 3)
            acknowledged.insert(offset);
    }
    child.kill();
    while (std::fgets(line, sizeof line, acks)) {
    }
    std::fclose(acks);
    ASSERT_EQ(acknowledged.size(), 300u);

    uint32_t errors = 99;
    EXPECT_EQ(verify(1, errors), 0);
    EXPECT_EQ(errors, 0u);
    const std::string scan = report("db0000000001.scan");
    EXPECT_TRUE(contains(scan, "<<WARNING>> verifying crash journal:"));
    EXPECT_TRUE(contains(scan, "verify terminated - "));
    EXPECT_TRUE(contains(lastLine(scan), "Journal Verification complete"));

    const int rc = dump(1, errors);
    EXPECT_TRUE(rc == 0 || rc == 3135) << rc;
    EXPECT_EQ(errors, 0u);
    const std::string text = report("db0000000001.dmp");
    for (unsigned offset : acknowledged)
        EXPECT_TRUE(contains(text, "(1," + std::to_string(offset) + ")")) << offset;

    EXPECT_EQ(rates(1, 1, 1, errors), 0);
    EXPECT_TRUE(contains(report("journalingrates.jra"), "Journaling Rate Analysis complete"));
}

} // namespace

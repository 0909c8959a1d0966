// Distribution management: the built-in version records and answers, the
// version check and the management request in this process (whose ini file
// has no [KelpAutoUpdate] section); the helper library bound by name, and
// each way binding it fails, in child processes with ini files of their own,
// since the outcome is decided once per process.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "distrib_mgmt.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kom_log.h"

KELPTEST_OWN_INI_FILE();

namespace {

const std::string BuiltInRpc = "00000001000000040000000100000001";
const std::string BuiltInAudit(32, '0');
// The stand-in helper's records, in hexadecimal.
std::string hexOf(const std::string& text) {
    std::string hex;
    char two[3];
    for (unsigned char c : text) {
        std::snprintf(two, sizeof two, "%02x", c);
        hex += two;
    }
    return hex;
}
const std::string HelperRpc = hexOf("helper-rpc-record-01");
const std::string MadeRpc = hexOf("makeRecord-record-02");
const std::string HelperAudit = hexOf("helper-audit");

std::string hexOf(const unsigned char* bytes, size_t length) {
    return hexOf(std::string(reinterpret_cast<const char*>(bytes), length));
}

using kelptest::processLogText;

// ---------------------------------------------------------------------------
// Built-in answers in this process

TEST(DistribMgmtBuiltIn, RecordsAndAnswersWithoutTheSection) {
    DistribMgmt* distrib = DistribMgmt::getInstance();
    ASSERT_NE(distrib, nullptr);
    EXPECT_EQ(DistribMgmt::getInstance(), distrib);

    unsigned char buffer[20];
    std::memset(buffer, 0xEE, sizeof buffer);
    uint32_t length = 16;
    ASSERT_EQ(distrib->createRpcVersionRecord(length, buffer), 0);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(hexOf(buffer, 16), BuiltInRpc);
    length = sizeof buffer;
    ASSERT_EQ(distrib->createAuditVersionRecord(length, buffer), 0);
    EXPECT_EQ(length, 16u);
    EXPECT_EQ(hexOf(buffer, 16), BuiltInAudit);
    EXPECT_EQ(buffer[16], 0xEE); // nothing beyond the record

    // A missing or short buffer gets the length needed.
    for (auto create :
         {&DistribMgmt::createRpcVersionRecord, &DistribMgmt::createAuditVersionRecord}) {
        length = 15;
        std::memset(buffer, 0xEE, sizeof buffer);
        EXPECT_EQ((distrib->*create)(length, buffer), DISTRIB_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 16u);
        EXPECT_EQ(buffer[0], 0xEE);
        length = 100;
        EXPECT_EQ((distrib->*create)(length, nullptr), DISTRIB_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(length, 16u);
    }

    EXPECT_EQ(distrib->verifyRpcVersionRecord(3, buffer, "srv"), 0);
    EXPECT_EQ(distrib->verifyAuditVersionRecord(0, nullptr), 0);
    EXPECT_EQ(distMgmtVerifyAuditVersionRecord(16, buffer), 0);
    EXPECT_EQ(distrib->startFileServer(3, 4, nullptr), DISTRIB_ERR_NOT_SUPPORTED);
    EXPECT_EQ(distrib->autoupgradeIfPossible("srv"), 0);
    // Without the section nothing is logged.
    EXPECT_EQ(processLogText().find("DistribMgmt::initialize"), std::string::npos);
}

DskParam cell(PFormat format) {
    DskParam p;
    std::memset(&p, 0, sizeof p);
    p.header.format = format;
    p.header.usage = USAGE_IO;
    return p;
}

TEST(DistribMgmtBuiltIn, ManagementRequests) {
    struct Case {
        const char* what;
        uint32_t request;
        PFormat format;
        uint8_t value;
        int rc;
        std::string record; // empty: the result cell is left alone
    } cases[] = {
        {"request 0", 0, DSKBOOLEAN, 1, 0, ""},
        {"RPC record", 1, DSKBOOLEAN, 1, 0, BuiltInRpc},
        {"audit record", 1, DSKBOOLEAN, 0, 0, BuiltInAudit},
        {"Integer parameter", 1, DSKINTEGER, 1, 1000, ""},
        {"unlisted request", 2, DSKBOOLEAN, 1, 5901, ""},
    };
    for (const Case& c : cases) {
        DskParam param = cell(c.format);
        param.body.boolean = c.value;
        DskParam result = cell(DSKNULL);
        EXPECT_EQ(distmgmtMgmtRequest(c.request, &param, &result), c.rc) << c.what;
        if (c.record.empty()) {
            EXPECT_EQ(result.header.format, DSKNULL) << c.what;
            continue;
        }
        EXPECT_EQ(result.header.format, DSKBINARY) << c.what;
        EXPECT_EQ(result.header.usage, USAGE_CONSTANT) << c.what;
        EXPECT_EQ(hexOf(result.body.binary.bytes, result.body.binary.length), c.record) << c.what;
    }
    DskParam result = cell(DSKNULL);
    EXPECT_EQ(distmgmtMgmtRequest(1, nullptr, &result), 1000);
}

TEST(SdsUpgradeVersionCheck, OnlyVersion61Passes) {
    const struct {
        const char* what;
        std::vector<unsigned char> record;
        int rc;
    } cases[] = {
        {"6.1", {0, 0, 0, 9, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0, 7}, 0},
        {"6.2", {0, 0, 0, 1, 0, 0, 0, 6, 0, 0, 0, 2, 0, 0, 0, 1}, DISTRIB_ERR_VERSION},
        {"5.1", {0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 1}, DISTRIB_ERR_VERSION},
        {"low byte first", {1, 0, 0, 0, 6, 0, 0, 0, 1, 0, 0, 0}, DISTRIB_ERR_VERSION},
        {"built-in RPC record",
         {0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1},
         DISTRIB_ERR_VERSION},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sdsUpgradeVersionCheck(nullptr, c.record.data()), c.rc) << c.what;
    EXPECT_EQ(sdsUpgradeVersionCheck(nullptr, nullptr), DISTRIB_ERR_VERSION);
}

// ---------------------------------------------------------------------------
// The helper library, in child processes

struct ProbeResult {
    std::map<std::string, std::vector<std::string>> lines; // name -> fields
    std::vector<std::string> threads;                      // records seen by racing threads
    std::string log;

    std::string field(const std::string& name, size_t index) const {
        auto it = lines.find(name);
        return it != lines.end() && index < it->second.size() ? it->second[index] : "<none>";
    }
    int rc(const std::string& name) const { return std::stoi(field(name, 0)); }
    std::string record(const std::string& name) const { return field(name, 2); }
};

// Runs the probe with an ini file holding the given [KelpAutoUpdate] lines
// (none: no section) and reads its report and its log.
ProbeResult probe(const std::string& section, const std::vector<std::string>& words = {}) {
    kelptest::TempDir dir;
    std::string ini = dir.file("Kelp.ini");
    std::string text = "[KelpLog]\nLogDirectory=" + dir.file("logs") + "\n";
    if (!section.empty()) text += "[KelpAutoUpdate]\n" + section;
    kelptest::writeFile(ini, text);
    std::vector<std::string> argv = {kelptest::program("distmgmt_probe"), "ini=" + ini};
    argv.insert(argv.end(), words.begin(), words.end());
    std::string out = dir.file("probe.out");
    kelptest::Child child = kelptest::Child::spawn(argv, {}, out);
    EXPECT_TRUE(child.wait());
    EXPECT_EQ(child.status(), 0);

    ProbeResult result;
    std::istringstream in(kelptest::readFile(out));
    std::string line;
    while (std::getline(in, line)) {
        std::vector<std::string> fields;
        std::istringstream split(line);
        std::string field;
        while (std::getline(split, field, '\t'))
            fields.push_back(field);
        if (fields.empty()) continue;
        std::string name = fields[0];
        fields.erase(fields.begin());
        if (name == "thread")
            result.threads.push_back(fields.empty() ? "" : fields[0]);
        else
            result.lines[name] = fields;
    }
    std::string log = result.field("log", 0);
    result.log = kelptest::fileExists(log) ? kelptest::readFile(log) : "";
    return result;
}

enum class Answers { BuiltIn, Helper, MadeRecord };

TEST(DistribMgmtHelper, EachConfigurationGivesItsAnswers) {
    const struct {
        const char* what;
        std::string section;
        Answers answers;
        const char* logLine; // null: no initialisation line at all
    } cases[] = {
        {"no section", "", Answers::BuiltIn, nullptr},
        {"helper named but not enabled", "HelperLibrary=dmtest_helper\n", Answers::BuiltIn,
         nullptr},
        {"explicitly disabled", "EnableAutoUpdate=false\nHelperLibrary=dmtest_helper\n",
         Answers::BuiltIn, "DistribMgmt::initialize, Feature is explicitly disabled"},
        {"enabled without a helper", "EnableAutoUpdate=true\n", Answers::BuiltIn,
         "DistribMgmt::initialize, Feature is disabled, no helper library"},
        {"helper bound", "EnableAutoUpdate=true\nHelperLibrary=dmtest_helper\n", Answers::Helper,
         nullptr},
        {"first entry point renamed",
         "EnableAutoUpdate=true\nHelperLibrary=dmtest_helper,makeRecord\n", Answers::MadeRecord,
         nullptr},
        {"a comma ends the list", "EnableAutoUpdate=true\nHelperLibrary=DMTEST_HELPER.dll,\n",
         Answers::Helper, nullptr},
        {"no library before the comma", "EnableAutoUpdate=true\nHelperLibrary=,dmtest_helper\n",
         Answers::BuiltIn,
         "DistribMgmt::initialize, Library load failed, Automatic update disabled"},
        {"library missing", "EnableAutoUpdate=true\nHelperLibrary=dmtest_none\n", Answers::BuiltIn,
         "DistribMgmt::initialize, Library load failed, Automatic update disabled"},
        {"library given as a path", "EnableAutoUpdate=true\nHelperLibrary=../bin/dmtest_helper\n",
         Answers::BuiltIn,
         "DistribMgmt::initialize, Library load failed, Automatic update disabled"},
        {"an entry point missing", "EnableAutoUpdate=true\nHelperLibrary=dmtest_partial\n",
         Answers::BuiltIn,
         "DistribMgmt::initialize, Get entry point failed, Automatic update disabled"},
        {"an empty entry point name", "EnableAutoUpdate=true\nHelperLibrary=dmtest_helper,,x\n",
         Answers::BuiltIn,
         "DistribMgmt::initialize, Get entry point failed, Automatic update disabled"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ProbeResult r = probe(c.section);
        bool helper = c.answers != Answers::BuiltIn;
        std::string rpc = c.answers == Answers::Helper       ? HelperRpc
                          : c.answers == Answers::MadeRecord ? MadeRpc
                                                             : BuiltInRpc;
        EXPECT_EQ(r.rc("rpc"), 0);
        EXPECT_EQ(r.record("rpc"), rpc);
        EXPECT_EQ(r.field("rpc", 1), std::to_string(rpc.size() / 2));
        EXPECT_EQ(r.rc("rpcnull"), DISTRIB_ERR_BUFFER_TOO_SMALL);
        EXPECT_EQ(r.field("rpcnull", 1), helper ? "20" : "16");
        EXPECT_EQ(r.record("audit"), helper ? HelperAudit : BuiltInAudit);
        // The helper checks only its own record and the server "srv"; the
        // made record is not its own.
        EXPECT_EQ(r.rc("verifyrpc"), c.answers == Answers::MadeRecord ? 3506 : 0);
        EXPECT_EQ(r.rc("noinstance"), 0);
        EXPECT_EQ(r.rc("verifyaudit"), helper ? 71 : 0); // 71: no saved specifications
        EXPECT_EQ(r.rc("flatverifyaudit"), helper ? 71 : 0);
        EXPECT_EQ(r.rc("fileserver"), helper ? 34 : DISTRIB_ERR_NOT_SUPPORTED);
        EXPECT_EQ(r.rc("upgrade"), helper ? 55 : 0);
        EXPECT_EQ(r.rc("mgmtrpc"), 0);
        EXPECT_EQ(r.record("mgmtrpc"), rpc);
        EXPECT_EQ(r.record("mgmtaudit"), helper ? HelperAudit : BuiltInAudit);
        if (c.logLine)
            EXPECT_NE(r.log.find(c.logLine), std::string::npos) << r.log;
        else
            EXPECT_EQ(r.log.find("DistribMgmt::initialize"), std::string::npos) << r.log;
    }
}

TEST(DistribMgmtHelper, TheAuditCheckGetsTheSavedSpecifications) {
    ProbeResult r = probe("EnableAutoUpdate=true\nHelperLibrary=dmtest_helper\n", {"specs"});
    EXPECT_EQ(r.rc("verifyaudit"), 0);
    EXPECT_EQ(r.rc("flatverifyaudit"), 0);
}

// Threads that race to make the instance each get either the built-in
// record or the helper's, never anything else, and all the same instance.
TEST(DistribMgmtHelper, ThreadsRacingTheFirstUseSeeOneInstance) {
    ProbeResult r = probe("EnableAutoUpdate=true\nHelperLibrary=dmtest_helper\n", {"threads"});
    EXPECT_EQ(r.field("threads", 0), "1");
    ASSERT_EQ(r.threads.size(), 8u);
    for (const std::string& record : r.threads)
        EXPECT_TRUE(record == HelperRpc || record == BuiltInRpc) << record;
    // Once initialised, the helper answers.
    EXPECT_EQ(r.record("rpc"), HelperRpc);
}

} // namespace

// Management requests: every request of groups 7 and 8 answered in this
// process, the requests that other nodes may send only with the
// administrative right, the OS platform table, the remote application start
// with its [KelpClient] permissions (this program's own ini file) and the
// proxy library bound by name (the stand-in tests/libraries/mgmttest_proxy).
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "dll_desc.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kom_log.h"
#include "kos_config.h"
#include "mgmt_kernel_services.h"
#include "mgmt_requests.h"
#include "param_cells.h"

KELPTEST_OWN_INI_FILE();

namespace {

// ---------------------------------------------------------------------------
// Cells

DskParam blankCell() {
    DskParam cell;
    std::memset(&cell, 0, sizeof cell);
    return cell;
}

DskParam textCell(const std::string& text) {
    DskParam cell = blankCell();
    cell.header.format = DSKSTRING;
    cell.body.string.length = uint16_t(text.size());
    std::memcpy(cell.body.string.text, text.data(), text.size());
    return cell;
}

DskParam integerCell(int32_t value) {
    DskParam cell = blankCell();
    cell.header.format = DSKINTEGER;
    cell.header.usage = USAGE_IO;
    cell.body.integer = value;
    return cell;
}

DskParam booleanCell(bool value) {
    DskParam cell = blankCell();
    cell.header.format = DSKBOOLEAN;
    cell.body.boolean = value ? 1 : 0;
    return cell;
}

// A result cell for a text answer: an untyped handler-held cell.
struct TextResult {
    DskParam cell = blankCell();
    TextResult() { paramCreateKelpAny(&cell); }
    ~TextResult() { paramDeleteKelpAny(&cell); }
    TextResult(const TextResult&) = delete;
    TextResult& operator=(const TextResult&) = delete;
};

std::string textOf(const DskParam& cell) {
    const char* p = nullptr;
    uint32_t length = 0;
    if (dskParamTextValue(&cell, p, length) != 0) return "<not a text>";
    return std::string(p, length);
}

// A cell's answer as "T:<text>", "I:<integer>" or "B:<boolean>", each with
// the usage when it is not 0.
std::string answerOf(const DskParam& cell) {
    std::string usage = cell.header.usage ? " usage " + std::to_string(cell.header.usage) : "";
    switch (cell.header.format) {
    case DSKINTEGER:
        return "I:" + std::to_string(cell.body.integer) + usage;
    case DSKBOOLEAN:
        return "B:" + std::to_string(cell.body.boolean) + usage;
    default:
        return "T:" + textOf(cell);
    }
}

// A parameter list of count entries, which start out as blank cells.
struct ParamList {
    DskParam list = blankCell();
    std::vector<DskParam> entries;
    explicit ParamList(std::vector<DskParam> cells) : entries(std::move(cells)) {
        list.header.format = DSKPARAMLIST;
        list.body.parameterList.entries = uint16_t(entries.size());
        for (size_t i = 0; i < entries.size(); ++i)
            list.body.parameterList.param[i] = &entries[i];
    }
    ParamList(const ParamList&) = delete;
    ParamList& operator=(const ParamList&) = delete;
};

using kelptest::processLogText;

int remote(uint32_t request, DskParam* param, DskParam* result, uint32_t rights) {
    return processUtilMgmtRequest(MGMT_GROUP_NODE, request, param, result, rights);
}

// ---------------------------------------------------------------------------
// Answers of group 7

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name) != 0) return MGMT_DEFAULT_COMPUTER_NAME;
    return name;
}

std::string tempPath() {
    KelpTextString path;
    kosGetTempPath(path);
    return path.c_string();
}

TEST(MgmtRequests, RequestsWithoutParametersAnswerFromThisProcess) {
    struct Case {
        uint32_t request;
        std::string expected;
    };
    const Case cases[] = {
        {MGMT_NODE_GET_COMMAND_LINE, "T:" + std::string(kosGetCommandLine())},
        {MGMT_NODE_OS_PROCESS_ID, "I:" + std::to_string(getpid())},
        {MGMT_NODE_GET_TEMP_PATH, "T:" + tempPath()},
        {MGMT_NODE_GET_CHARACTER_SIZE, "I:1"},
        {MGMT_NODE_GET_LINE_DELIMITER, "T:\r\n"},
        {MGMT_NODE_IS_SERVICE, "B:0"},
        {MGMT_NODE_GET_COMPUTER_NAME, "T:" + hostName()},
        {MGMT_PROCESS_GET_COMMAND_LINE, "T:" + std::string(kosGetCommandLine())},
        {MGMT_NODE_GET_PATH_SEPARATOR, "T:\\"},
    };
    EXPECT_NE(std::string(kosGetCommandLine()).find("mgmt_requests_test"), std::string::npos);
    for (const Case& c : cases) {
        SCOPED_TRACE("request " + std::to_string(c.request));
        // Locally, and from another node whatever its rights: as an
        // administrator where a right is needed.
        for (int from = 0; from < 2; ++from) {
            TextResult result;
            result.cell.header.usage = USAGE_OUTPUT;
            int rc = from == 0 ? komsuppMgmtRequest(c.request, nullptr, &result.cell)
                               : remote(c.request, nullptr, &result.cell, MGMT_RIGHT_ADMINISTRATOR);
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(answerOf(result.cell), c.expected);
            if (c.expected[0] == 'T') {
                EXPECT_EQ(result.cell.header.format, DSKKELPSTRING);
            }
        }
        // An answer needs a result cell.
        EXPECT_EQ(komsuppMgmtRequest(c.request, nullptr, nullptr), MGMT_ERR_BAD_PARAMETER);
    }
}

TEST(MgmtRequests, TextAnswersGoOnlyIntoCellsThatTakeACopy) {
    char buffer[16];
    char block[8];
    struct Case {
        const char* name;
        std::function<void(DskParam&)> make;
        int expected;
        std::string answer; // the cell's text afterwards
    };
    const Case cases[] = {
        {"untyped", [](DskParam& c) { paramCreateKelpAny(&c); }, 0, "\r\n"},
        {"handler-held", [](DskParam& c) { paramCreateKelpString(&c, "old text", 8, 0); }, 0,
         "\r\n"},
        {"inline", [](DskParam& c) { c = textCell("old"); }, 0, "\r\n"},
        {"buffer",
         [&](DskParam& c) {
             std::strcpy(buffer, "old text");
             c.header.format = DSKCSTRING;
             c.body.pText = buffer;
         },
         0, "\r\n"},
        {"block",
         [&](DskParam& c) {
             c.header.format = DSKCHARBLOCKPOINTER;
             c.body.charBlockPtr = CharBlockPtr{block, 0, 0, sizeof block};
         },
         0, "\r\n"},
        {"block without room",
         [&](DskParam& c) {
             c.header.format = DSKCHARBLOCKPOINTER;
             c.body.charBlockPtr = CharBlockPtr{block, 0, 0, 2};
         },
         1035, ""},
        {"buffer missing",
         [](DskParam& c) {
             c.header.format = DSKCSTRING;
             c.body.pText = nullptr;
         },
         1000, ""},
        {"integer", [](DskParam& c) { c = integerCell(7); }, 1000, "<not a text>"},
        {"binary",
         [](DskParam& c) {
             c.header.format = DSKBINARY;
             c.body.binary.length = 0;
         },
         1000, "<not a text>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DskParam cell = blankCell();
        c.make(cell);
        DskParam before = cell;
        ASSERT_EQ(komsuppMgmtRequest(MGMT_NODE_GET_LINE_DELIMITER, nullptr, &cell), c.expected);
        if (c.expected == 0) {
            EXPECT_EQ(textOf(cell), c.answer);
        } else {
            EXPECT_EQ(std::memcmp(&cell, &before, sizeof cell), 0) << "a refusal changed the cell";
        }
        paramDeleteKelpAny(&cell);
    }
}

TEST(MgmtRequests, EnvironmentVariable) {
    std::string name = "MGMT_TEST_VARIABLE_" + std::to_string(getpid());
    ASSERT_EQ(setenv(name.c_str(), "value with blanks", 1), 0);
    DskParam param = textCell(name);
    TextResult result;
    ASSERT_EQ(komsuppMgmtRequest(MGMT_NODE_GET_ENVIRONMENT_VARIABLE, &param, &result.cell), 0);
    EXPECT_EQ(textOf(result.cell), "value with blanks");

    // An unset variable is an empty text.
    unsetenv(name.c_str());
    ASSERT_EQ(komsuppMgmtRequest(MGMT_NODE_GET_ENVIRONMENT_VARIABLE, &param, &result.cell), 0);
    EXPECT_EQ(textOf(result.cell), "");

    // The name must be a text.
    DskParam number = integerCell(3);
    EXPECT_EQ(komsuppMgmtRequest(MGMT_NODE_GET_ENVIRONMENT_VARIABLE, &number, &result.cell),
              MGMT_ERR_BAD_PARAMETER);
    EXPECT_EQ(komsuppMgmtRequest(MGMT_NODE_GET_ENVIRONMENT_VARIABLE, nullptr, &result.cell),
              MGMT_ERR_BAD_PARAMETER);
}

TEST(MgmtRequests, ExitCodesAreSetAndRead) {
    struct Code {
        uint32_t request;
        int (*exchange)(bool, int&);
    };
    for (Code code : {Code{MGMT_NODE_USER_EXIT_CODE, userExitCode},
                      Code{MGMT_NODE_SET_SYSTEM_EXIT_CODE, systemExitCode}}) {
        SCOPED_TRACE("request " + std::to_string(code.request));
        ParamList set({booleanCell(true), integerCell(42)});
        ASSERT_EQ(komsuppMgmtRequest(code.request, &set.list, nullptr), 0);
        int current = 0;
        code.exchange(false, current);
        EXPECT_EQ(current, 42);

        ParamList get({booleanCell(false), integerCell(-1)});
        get.entries[1].header.usage = USAGE_OUTPUT;
        ASSERT_EQ(komsuppMgmtRequest(code.request, &get.list, nullptr), 0);
        EXPECT_EQ(answerOf(get.entries[1]), "I:42");

        // Entries of the wrong kind, or too few.
        ParamList wrongSet({integerCell(1), integerCell(5)});
        ParamList wrongCode({booleanCell(true), textCell("5")});
        ParamList tooShort({booleanCell(true)});
        DskParam notAList = booleanCell(true);
        for (DskParam* param : {&wrongSet.list, &wrongCode.list, &tooShort.list, &notAList,
                                static_cast<DskParam*>(nullptr)})
            EXPECT_EQ(komsuppMgmtRequest(code.request, param, nullptr), MGMT_ERR_BAD_PARAMETER);
        code.exchange(false, current);
        EXPECT_EQ(current, 42);

        int zero = 0;
        code.exchange(true, zero);
    }
}

// ---------------------------------------------------------------------------
// OS platform

TEST(MgmtRequests, OSPlatformTable) {
    struct Case {
        int32_t platform;
        uint32_t major;
        uint32_t minor;
        std::string text;
        int kind;
        int code;
    };
    const Case cases[] = {
        {2, 5, 1, "5.1", 1, 17},    {1, 4, 10, "98", 1, 18},  {1, 4, 90, "Me", 1, 18},
        {1, 4, 0, "95", 1, 18},     {1, 5, 0, "Me", 1, 18},   {1, 4, 11, "Me", 1, 18},
        {1, 3, 95, "95", 1, 18},    {3, 6, 2, "6.2", 1, 19},  {-2, 10, 3, "10.3", 2, 33},
        {-3, 4, 19, "4.19", 1, 34}, {-4, 1, 0, "1.0", 2, 34}, {0, 5, 1, "", 0, 0},
        {-1, 5, 1, "", 0, 0},       {4, 5, 1, "", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("platform " + std::to_string(c.platform) + " " + std::to_string(c.major) +
                     "." + std::to_string(c.minor));
        ParamList list({blankCell(), integerCell(-7)});
        paramCreateKelpAny(&list.entries[0]);
        DskParam result = integerCell(-7);
        OSVersionInfo info{uint32_t(c.platform), c.major, c.minor, 1234};
        ASSERT_EQ(formatOSPlatform(info, &list.list, &result), 0);
        EXPECT_EQ(answerOf(list.entries[0]), "T:" + c.text);
        EXPECT_EQ(answerOf(list.entries[1]), "I:" + std::to_string(c.kind));
        EXPECT_EQ(answerOf(result), "I:" + std::to_string(c.code));
        paramDeleteKelpAny(&list.entries[0]);
    }
    EXPECT_NE(processLogText().find("formatOSPlatform: platformId==-1"), std::string::npos);
}

TEST(MgmtRequests, OSPlatformFailures) {
    OSVersionInfo info{2, 5, 1, 0};
    DskParam result = integerCell(-7);
    // A text that can't be stored: nothing else is written.
    ParamList unstorable({integerCell(-7), integerCell(-7)});
    EXPECT_EQ(formatOSPlatform(info, &unstorable.list, &result), MGMT_ERR_BAD_PARAMETER);
    EXPECT_EQ(answerOf(unstorable.entries[1]), "I:-7 usage 2");
    EXPECT_EQ(answerOf(result), "I:-7 usage 2");

    ParamList shortList({textCell("x")});
    DskParam notAList = textCell("x");
    EXPECT_EQ(formatOSPlatform(info, &shortList.list, &result), MGMT_ERR_BAD_PARAMETER);
    EXPECT_EQ(formatOSPlatform(info, &notAList, &result), MGMT_ERR_BAD_PARAMETER);
    EXPECT_EQ(formatOSPlatform(info, nullptr, &result), MGMT_ERR_BAD_PARAMETER);
    ParamList list({textCell("x"), integerCell(-7)});
    EXPECT_EQ(formatOSPlatform(info, &list.list, nullptr), MGMT_ERR_BAD_PARAMETER);
    EXPECT_EQ(answerOf(list.entries[1]), "I:-7 usage 2");
}

// Requests 5 and 6 format this node's version (the presentation client's,
// for 5, is this node's where no client is served).
TEST(MgmtRequests, OSPlatformRequests) {
    OSVersionInfo info{};
    kosGetVersion(&info);
    ASSERT_EQ(int(info.platform), KOS_PLATFORM_NT);
    std::string version = std::to_string(info.major) + "." + std::to_string(info.minor);
    for (uint32_t request : {MGMT_PROCESS_GET_OS_PLATFORM, MGMT_NODE_GET_OS_PLATFORM}) {
        SCOPED_TRACE("request " + std::to_string(request));
        ParamList list({blankCell(), integerCell(0)});
        paramCreateKelpAny(&list.entries[0]);
        DskParam result = blankCell();
        ASSERT_EQ(komsuppMgmtRequest(request, &list.list, &result), 0);
        EXPECT_EQ(answerOf(list.entries[0]), "T:" + version);
        EXPECT_EQ(answerOf(list.entries[1]), "I:1");
        EXPECT_EQ(answerOf(result), "I:17");
        paramDeleteKelpAny(&list.entries[0]);
        EXPECT_EQ(komsuppMgmtRequest(request, nullptr, &result), MGMT_ERR_BAD_PARAMETER);
    }
}

// ---------------------------------------------------------------------------
// Unknown requests and groups, group 8

TEST(MgmtRequests, UnknownRequestsAndGroups) {
    for (uint32_t request : {0u, 17u, 18u, 19u, 21u, 100u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("request " + std::to_string(request));
        TextResult result;
        EXPECT_EQ(komsuppMgmtRequest(request, nullptr, &result.cell), MGMT_ERR_UNKNOWN_REQUEST);
        EXPECT_EQ(remote(request, nullptr, &result.cell, MGMT_RIGHT_ADMINISTRATOR),
                  MGMT_ERR_UNKNOWN_REQUEST);
        EXPECT_EQ(result.cell.header.format, DSKANY);
    }
    for (uint32_t request : {2u, 3u, 100u}) {
        DskParam param = booleanCell(true);
        EXPECT_EQ(processUtilMgmtRequest(MGMT_GROUP_DISTRIBUTION, request, &param, nullptr,
                                         MGMT_RIGHTS_NONE),
                  MGMT_ERR_UNKNOWN_REQUEST);
    }
    for (uint32_t group : {0u, 1u, 6u, 9u, 0xFFFFFFFFu}) {
        SCOPED_TRACE("group " + std::to_string(group));
        TextResult result;
        EXPECT_EQ(processUtilMgmtRequest(group, MGMT_NODE_GET_CHARACTER_SIZE, nullptr, &result.cell,
                                         MGMT_RIGHT_ADMINISTRATOR),
                  MGMT_ERR_UNKNOWN_GROUP);
        EXPECT_EQ(result.cell.header.format, DSKANY);
    }
}

TEST(MgmtRequests, DistributionGroupNeedsNoRight) {
    EXPECT_EQ(
        processUtilMgmtRequest(MGMT_GROUP_DISTRIBUTION, 0, nullptr, nullptr, MGMT_RIGHTS_NONE), 0);
    const std::pair<bool, std::vector<unsigned char>> records[] = {
        {true, {0, 0, 0, 1, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 1}},
        {false, std::vector<unsigned char>(16, 0)},
    };
    for (const auto& [rpc, expected] : records) {
        DskParam param = booleanCell(rpc);
        DskParam result = integerCell(0);
        ASSERT_EQ(
            processUtilMgmtRequest(MGMT_GROUP_DISTRIBUTION, 1, &param, &result, MGMT_RIGHTS_NONE),
            0);
        ASSERT_EQ(result.header.format, DSKBINARY);
        EXPECT_EQ(std::vector<unsigned char>(result.body.binary.bytes,
                                             result.body.binary.bytes + result.body.binary.length),
                  expected);
    }
}

// ---------------------------------------------------------------------------
// Rights of other nodes

TEST(MgmtRequests, OtherNodesNeedTheAdministrativeRightToReadOrChange) {
    std::string name = "MGMT_TEST_SECRET_" + std::to_string(getpid());
    ASSERT_EQ(setenv(name.c_str(), "secret", 1), 0);
    int code = 5;
    userExitCode(true, code);
    systemExitCode(true, code);

    struct Case {
        uint32_t request;
        std::function<int(uint32_t rights, TextResult&)> send;
        bool needsRight;
    };
    DskParam variable = textCell(name);
    DskParam objectId = blankCell();
    objectId.header.format = DSKOBJECTID;
    auto plain = [](uint32_t request, DskParam* param) {
        return [request, param](uint32_t rights, TextResult& result) {
            return remote(request, param, &result.cell, rights);
        };
    };
    auto exitCode = [](uint32_t request, bool set) {
        return [request, set](uint32_t rights, TextResult&) {
            ParamList list({booleanCell(set), integerCell(99)});
            return remote(request, &list.list, nullptr, rights);
        };
    };
    const Case cases[] = {
        {MGMT_NODE_GET_COMMAND_LINE, plain(MGMT_NODE_GET_COMMAND_LINE, nullptr), true},
        {MGMT_NODE_GET_ENVIRONMENT_VARIABLE, plain(MGMT_NODE_GET_ENVIRONMENT_VARIABLE, &variable),
         true},
        {MGMT_PROCESS_GET_COMMAND_LINE, plain(MGMT_PROCESS_GET_COMMAND_LINE, &objectId), true},
        {MGMT_NODE_PROCESS_DUMP, plain(MGMT_NODE_PROCESS_DUMP, nullptr), true},
        {MGMT_NODE_USER_EXIT_CODE, exitCode(MGMT_NODE_USER_EXIT_CODE, true), true},
        {MGMT_NODE_SET_SYSTEM_EXIT_CODE, exitCode(MGMT_NODE_SET_SYSTEM_EXIT_CODE, true), true},
        {MGMT_NODE_USER_EXIT_CODE, exitCode(MGMT_NODE_USER_EXIT_CODE, false), false},
        {MGMT_NODE_SET_SYSTEM_EXIT_CODE, exitCode(MGMT_NODE_SET_SYSTEM_EXIT_CODE, false), false},
        {MGMT_NODE_OS_PROCESS_ID, plain(MGMT_NODE_OS_PROCESS_ID, nullptr), false},
        {MGMT_NODE_GET_TEMP_PATH, plain(MGMT_NODE_GET_TEMP_PATH, nullptr), false},
        {MGMT_NODE_GET_COMPUTER_NAME, plain(MGMT_NODE_GET_COMPUTER_NAME, nullptr), false},
        {MGMT_NODE_GET_PATH_SEPARATOR, plain(MGMT_NODE_GET_PATH_SEPARATOR, nullptr), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("request " + std::to_string(c.request));
        TextResult result;
        EXPECT_EQ(c.send(MGMT_RIGHTS_NONE, result),
                  c.needsRight ? MGMT_ERR_NEEDS_ADMINISTRATOR : 0);
        if (c.needsRight) {
            EXPECT_EQ(result.cell.header.format, DSKANY) << "a refusal answered something";
            // Other rights bits do not stand in for the administrative right.
            EXPECT_EQ(c.send(~uint32_t(MGMT_RIGHT_ADMINISTRATOR), result),
                      MGMT_ERR_NEEDS_ADMINISTRATOR);
        }
    }
    userExitCode(false, code);
    EXPECT_EQ(code, 5);
    systemExitCode(false, code);
    EXPECT_EQ(code, 5);
    EXPECT_NE(processLogText().find("Management request 3 from another node refused: it needs the "
                                    "administrative right"),
              std::string::npos);
    EXPECT_EQ(processLogText().find(">>> Process Dump requested <<<"), std::string::npos);

    // With the right, the same requests are answered.
    TextResult result;
    ASSERT_EQ(remote(MGMT_NODE_GET_ENVIRONMENT_VARIABLE, &variable, &result.cell,
                     MGMT_RIGHT_ADMINISTRATOR),
              0);
    EXPECT_EQ(textOf(result.cell), "secret");
    ParamList set({booleanCell(true), integerCell(99)});
    ASSERT_EQ(remote(MGMT_NODE_USER_EXIT_CODE, &set.list, nullptr, MGMT_RIGHT_ADMINISTRATOR), 0);
    userExitCode(false, code);
    EXPECT_EQ(code, 99);

    code = 0;
    userExitCode(true, code);
    systemExitCode(true, code);
    unsetenv(name.c_str());
}

// The dump request asks for a dump of this process. The hard core limit is
// lowered to 0 first, so the dump writer declines instead of writing a core
// of a sanitized test program.
TEST(MgmtRequests, ProcessDumpIsRequested) {
    rlimit none{0, 0};
    ASSERT_EQ(setrlimit(RLIMIT_CORE, &none), 0);
    EXPECT_EQ(komsuppMgmtRequest(MGMT_NODE_PROCESS_DUMP, nullptr, nullptr), 0);
    std::string log = processLogText();
    EXPECT_NE(log.find(">>> Process Dump requested <<<"), std::string::npos);
    EXPECT_NE(log.find("*** Process Dump not possible ***"), std::string::npos);
}

// ---------------------------------------------------------------------------
// Services of the libraries above: a test double

class TestServices : public MgmtKernelServices {
public:
    explicit TestServices(const char* library = "mgmttest_proxy") : library_(library) {
        setMgmtKernelServices(this);
    }
    ~TestServices() override { setMgmtKernelServices(nullptr); }

    bool isAppServer() override { return appServer; }
    int callKelpClient(uint32_t request, DskParam* in, DskParam* out) override {
        calls.push_back({request, in, out});
        if (clientAnswer == 0) std::strcpy(out->body.pText, "client command line");
        return clientAnswer;
    }

    struct Call {
        uint32_t request;
        DskParam* in;
        DskParam* out;
    };
    bool appServer = false;
    int clientAnswer = 0;
    std::vector<Call> calls;

protected:
    const char* proxyLibraryName() const override { return library_; }

private:
    const char* library_;
};

TEST(MgmtRequests, PresentationClientsCommandLineOnAnApplicationServer) {
    TestServices services;
    services.appServer = true;
    char buffer[64] = {};
    DskParam result = blankCell();
    result.header.format = DSKCSTRING;
    result.body.pText = buffer;

    DskParam objectIds[2] = {blankCell(), blankCell()};
    objectIds[0].header.format = DSKOBJECTID;
    objectIds[1].header.format = DSKSHORTOBJECTID;
    for (DskParam& objectId : objectIds) {
        services.calls.clear();
        ASSERT_EQ(komsuppMgmtRequest(MGMT_PROCESS_GET_COMMAND_LINE, &objectId, &result), 0);
        ASSERT_EQ(services.calls.size(), 1u);
        EXPECT_EQ(services.calls[0].request, KELP_CLIENT_REQUEST_COMMAND_LINE);
        EXPECT_EQ(services.calls[0].in, &objectId);
        EXPECT_EQ(services.calls[0].out, &result);
        EXPECT_STREQ(buffer, "client command line");
    }

    // The client's failure is the answer; a parameter that is not an
    // object identifier never reaches the client.
    services.calls.clear();
    services.clientAnswer = 14143;
    EXPECT_EQ(komsuppMgmtRequest(MGMT_PROCESS_GET_COMMAND_LINE, &objectIds[0], &result), 14143);
    DskParam text = textCell("x");
    EXPECT_EQ(komsuppMgmtRequest(MGMT_PROCESS_GET_COMMAND_LINE, &text, &result),
              MGMT_ERR_BAD_PARAMETER);
    EXPECT_EQ(komsuppMgmtRequest(MGMT_PROCESS_GET_COMMAND_LINE, nullptr, &result),
              MGMT_ERR_BAD_PARAMETER);
    EXPECT_EQ(services.calls.size(), 1u);

    // Elsewhere the request is this process's command line, whatever the
    // parameter.
    services.appServer = false;
    TextResult own;
    ASSERT_EQ(komsuppMgmtRequest(MGMT_PROCESS_GET_COMMAND_LINE, &text, &own.cell), 0);
    EXPECT_EQ(textOf(own.cell), kosGetCommandLine());
    EXPECT_EQ(services.calls.size(), 1u);
}

// ---------------------------------------------------------------------------
// Starting an application

using LastCallFn = void (*)(char*, uint32_t);

class StartApp : public ::testing::Test {
protected:
    void TearDown() override { kelptest::IniEnvironment::writeIni(""); }

    static void allow(const std::string& lines) {
        kelptest::IniEnvironment::writeIni("[KelpClient]\n" + lines);
    }
    // What the stand-in proxy library was last given ("" when not called).
    static std::string lastCall() {
        DllDesc proxies("mgmttest_proxy", true);
        auto last = reinterpret_cast<LastCallFn>(proxies.getMethod("mgmttestLastCall", false));
        if (!last) return "<stand-in not bound>";
        char text[512];
        last(text, sizeof text);
        return text;
    }
    static int start(const std::string& schema, const std::string& application, DskParam* result) {
        ParamList list({textCell(schema), textCell(application)});
        return komsuppMgmtRequest(MGMT_NODE_START_APP, &list.list, result);
    }

    TestServices services;
};

const std::string NoParameter(28, '0');
const std::string SalesEntry = "AllowRemoteStartApp=true\nAllowRemoteSchemaAndApp1=Sales, Entry\n";

TEST_F(StartApp, PermissionsMatchWholeNames) {
    struct Case {
        std::string ini;
        const char* schema;
        const char* application;
        bool allowed;
    };
    const std::string OrdersAlone = "AllowRemoteStartApp=true\nAllowRemoteSchemaAndApp2=Orders\n";
    const Case cases[] = {
        // The switch.
        {"", "Sales", "Entry", false},
        {"AllowRemoteStartApp=false\nAllowRemoteSchemaAndApp1=Sales, Entry\n", "Sales", "Entry",
         false},
        {"AllowRemoteStartApp=true\n", "Sales", "Entry", false},
        // Schema and application, any case, never a prefix either way.
        {SalesEntry, "Sales", "Entry", true},
        {SalesEntry, "sales", "ENTRY", true},
        {SalesEntry, "Sales", "EntryX", false},
        {SalesEntry, "Sales", "Entr", false},
        {SalesEntry, "SalesX", "Entry", false},
        {SalesEntry, "Sale", "Entry", false},
        {SalesEntry, "Sales", "Other", false},
        {SalesEntry, "Entry", "Sales", false},
        // A schema alone allows each of its applications.
        {OrdersAlone, "orders", "Anything", true},
        {OrdersAlone, "OrdersX", "Anything", false},
        {OrdersAlone, "Order", "Anything", false},
        // Key names: any case and suffix; other keys don't count.
        {"AllowRemoteStartApp=true\nallowremoteschemaandapp=Sales,Entry\n", "Sales", "Entry", true},
        {"AllowRemoteStartApp=true\nAllowRemoteSchemaAndAppTail=Sales ,\tEntry\n", "Sales", "Entry",
         true},
        {"AllowRemoteStartApp=true\nAllowRemoteSchema=Sales, Entry\n", "Sales", "Entry", false},
        {"AllowRemoteStartApp=true\nAllowRemoteSchemaAndApp1=Other\n"
         "AllowRemoteSchemaAndApp2=Sales, Entry\n",
         "Sales", "Entry", true},
        // Values that name no pair.
        {"AllowRemoteStartApp=true\nAllowRemoteSchemaAndApp1=Sales Entry\n", "Sales", "Entry",
         false},
        {"AllowRemoteStartApp=true\nAllowRemoteSchemaAndApp1=Sales,\n", "Sales", "Entry", false},
        {"AllowRemoteStartApp=true\nAllowRemoteSchemaAndApp1=\n", "Sales", "Entry", false},
        {"AllowRemoteStartApp=true\nAllowRemoteSchemaAndApp1=, Entry\n", "", "Entry", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ini + " " + c.schema + "/" + c.application);
        allow(c.ini);
        DskParam result = integerCell(-1);
        int rc = start(c.schema, c.application, &result);
        if (c.allowed) {
            ASSERT_EQ(rc, 0);
            EXPECT_EQ(lastCall().substr(0, 2 + std::strlen(c.schema)),
                      "\"" + std::string(c.schema) + "\"");
            EXPECT_EQ(result.header.format, DSKOBJECTID);
        } else {
            EXPECT_EQ(rc, MGMT_ERR_REMOTE_START_NOT_ALLOWED);
            EXPECT_EQ(lastCall(), "");
            EXPECT_EQ(answerOf(result), "I:-1 usage 2");
        }
    }
}

TEST_F(StartApp, RecordCarriesTheParameterAndTexts) {
    allow(SalesEntry);
    DskParam oid = blankCell();
    oid.header.format = DSKOBJECTID;
    for (unsigned i = 0; i < 14; ++i)
        reinterpret_cast<unsigned char*>(&oid.body.oid)[i] = static_cast<unsigned char>(i + 1);
    DskParam shortOid = blankCell();
    shortOid.header.format = DSKSHORTOBJECTID;
    shortOid.body.shortOid = ShortDskObjectId{0x0102, 0x03040506};
    // Bytes beyond a short identifier are not part of it.
    std::memset(shortOid.body.bytes + sizeof(ShortDskObjectId), 0xEE, 8);

    const std::string Head = "\"Sales\" \"Entry\" ";
    struct Case {
        const char* name;
        uint32_t request;
        std::vector<DskParam> entries;
        std::string seen;
    };
    const Case cases[] = {
        {"names only",
         MGMT_NODE_START_APP,
         {textCell("Sales"), textCell("Entry")},
         Head + "flag=0 words=0,0,0 texts=null,null parameter=" + NoParameter},
        {"one text",
         MGMT_NODE_START_APP,
         {textCell("Sales"), textCell("Entry"), textCell("one")},
         Head + "flag=0 words=0,0,0 texts=\"one\",null parameter=" + NoParameter},
        {"two texts",
         MGMT_NODE_START_APP,
         {textCell("Sales"), textCell("Entry"), textCell("one"), textCell("two words")},
         Head + "flag=0 words=0,0,0 texts=\"one\",\"two words\" parameter=" + NoParameter},
        {"parameter",
         MGMT_NODE_START_APP_WITH_PARAM,
         {textCell("Sales"), textCell("Entry"), oid},
         Head + "flag=1 words=0,0,0 texts=null,null parameter=0102030405060708090a0b0c0d0e"},
        {"short parameter and texts",
         MGMT_NODE_START_APP_WITH_PARAM,
         {textCell("Sales"), textCell("Entry"), shortOid, textCell(""), textCell("b")},
         Head + "flag=1 words=0,0,0 texts=\"\",\"b\" parameter=0201060504030000000000000000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParamList list(c.entries);
        DskParam result = blankCell();
        result.header.usage = USAGE_OUTPUT;
        ASSERT_EQ(komsuppMgmtRequest(c.request, &list.list, &result), 0);
        EXPECT_EQ(lastCall(), c.seen);
        EXPECT_EQ(result.header.format, DSKOBJECTID);
        EXPECT_EQ(result.header.usage, USAGE_CONSTANT);
        for (unsigned i = 0; i < 14; ++i)
            EXPECT_EQ(reinterpret_cast<const unsigned char*>(&result.body.oid)[i], 0xA0 + i);
    }
    // From another node, the same permissions decide; no further right.
    ParamList list({textCell("Sales"), textCell("Entry")});
    DskParam result = blankCell();
    EXPECT_EQ(remote(MGMT_NODE_START_APP, &list.list, &result, MGMT_RIGHTS_NONE), 0);
    EXPECT_EQ(lastCall(), Head + "flag=0 words=0,0,0 texts=null,null parameter=" + NoParameter);
}

TEST_F(StartApp, Failures) {
    allow(SalesEntry + "AllowRemoteSchemaAndApp9=Fail\n");
    DskParam number = integerCell(1);
    DskParam oid = blankCell();
    oid.header.format = DSKOBJECTID;
    struct Case {
        const char* name;
        uint32_t request;
        std::vector<DskParam> entries;
        int expected;
    };
    const Case cases[] = {
        {"one entry", MGMT_NODE_START_APP, {textCell("Sales")}, 1000},
        {"schema not a text", MGMT_NODE_START_APP, {number, textCell("Entry")}, 1000},
        {"application not a text", MGMT_NODE_START_APP, {textCell("Sales"), number}, 1000},
        {"optional text not a text",
         MGMT_NODE_START_APP,
         {textCell("Sales"), textCell("Entry"), textCell("one"), number},
         1000},
        {"no parameter",
         MGMT_NODE_START_APP_WITH_PARAM,
         {textCell("Sales"), textCell("Entry")},
         1000},
        {"parameter not an identifier",
         MGMT_NODE_START_APP_WITH_PARAM,
         {textCell("Sales"), textCell("Entry"), textCell("x")},
         1000},
        {"starter fails", MGMT_NODE_START_APP, {textCell("Fail"), textCell("Entry")}, 4711},
        {"not allowed",
         MGMT_NODE_START_APP_WITH_PARAM,
         {textCell("Sales"), textCell("X"), oid},
         14139},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ParamList list(c.entries);
        DskParam result = integerCell(-1);
        EXPECT_EQ(komsuppMgmtRequest(c.request, &list.list, &result), c.expected);
        EXPECT_EQ(answerOf(result), "I:-1 usage 2");
        EXPECT_EQ(lastCall().empty(), c.expected != 4711);
    }
    DskParam notAList = textCell("Sales");
    DskParam result = integerCell(-1);
    EXPECT_EQ(komsuppMgmtRequest(MGMT_NODE_START_APP, &notAList, &result), 1000);
    EXPECT_EQ(komsuppMgmtRequest(MGMT_NODE_START_APP, nullptr, &result), 1000);
    ParamList list({textCell("Sales"), textCell("Entry")});
    EXPECT_EQ(komsuppMgmtRequest(MGMT_NODE_START_APP, &list.list, nullptr), 1000);
    EXPECT_EQ(lastCall(), "");
}

TEST_F(StartApp, ProxyLibraryMissingOrWithoutTheEntryPoint) {
    allow(SalesEntry);
    const std::pair<const char*, int> libraries[] = {
        {"mgmttest_no_such_library", 1006}, {"komutil", 1008}, // loads, but starts no applications
    };
    for (const auto& [library, expected] : libraries) {
        SCOPED_TRACE(library);
        TestServices other(library);
        DskParam result = integerCell(-1);
        EXPECT_EQ(start("Sales", "Entry", &result), expected);
        EXPECT_EQ(answerOf(result), "I:-1 usage 2");
    }
}

} // namespace

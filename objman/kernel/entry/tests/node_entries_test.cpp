// ctest-label: concurrency
// The node's entries and sign-on, through the real library with the test
// node agent: initialisation by node kind, the path limit, sign-on bound to
// one thread, sign-off and events during termination, node-wide services
// that need no process, and the cell checks of the entries.
#include <atomic>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <thread>

#include "fake_kernel_agents.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom.h"
#include "shared_settings.h"

namespace {

using kelptest::FakeProcessAgent;
using kelptest::InstalledNodeAgent;

DskParam textCell(const char* text) {
    DskParam cell{};
    cell.header.format = DSKCSTRING;
    cell.body.pText = const_cast<char*>(text);
    return cell;
}

TEST(NodeEntries, InitializeMapsTheNodeKindWithoutRegardToCase) {
    struct {
        const char* kind;
        const char* expected; // the initializeNode record, or null for a refusal
        int result;
    } cases[] = {
        {"singleuser", "initializeNode(localServer,/db,0,0)", 0},
        {"SingleUser", "initializeNode(localServer,/db,0,0)", 0},
        {"MULTIUSER", "initializeNode(remoteServer,/db,0,0)", 0},
        {"ReadOnlyUser", "initializeNode(localServer,/db,0,1)", 0},
        {"readonly", nullptr, KOM_ERR_INVALID_REQUEST},
        {"", nullptr, KOM_ERR_INVALID_REQUEST},
    };
    for (const auto& c : cases) {
        InstalledNodeAgent node;
        DskParam path = textCell("/db"), kind = textCell(c.kind);
        EXPECT_EQ(komInitialize(nullptr, &path, &kind, nullptr), c.result) << c.kind;
        if (c.expected) {
            EXPECT_EQ(node.agent.log.last(), c.expected) << c.kind;
            char type[32] = {};
            EXPECT_STREQ(getServerType(type, sizeof type),
                         std::string(c.expected).find("remote") != std::string::npos
                             ? "remoteServer"
                             : "localServer");
        } else {
            EXPECT_EQ(node.agent.log.size(), 0u) << c.kind;
        }
    }
}

TEST(NodeEntries, InitializeRefusesALongPathAndDoesNothingOnceInitialised) {
    InstalledNodeAgent node;
    std::string longPath(261, 'p'), longest(260, 'p');
    DskParam kind = textCell("singleuser"), tooLong = textCell(longPath.c_str());
    EXPECT_EQ(komInitialize(nullptr, &tooLong, &kind, nullptr), KOM_ERR_INITIALIZE);
    EXPECT_EQ(node.agent.log.size(), 0u);

    // A 260-character path is accepted; the kernel sets the database path.
    DskParam path = textCell(longest.c_str());
    EXPECT_EQ(komInitialize(nullptr, &path, &kind, nullptr), 0);
    EXPECT_EQ(node.agent.log.size(), 1u);
    EXPECT_EQ(std::string(getDbPath(nullptr, 0)), longest);

    // Initialised: 0 at once, even for arguments that would be refused.
    EXPECT_EQ(komInitialize(nullptr, &tooLong, &kind, nullptr), 0);
    EXPECT_EQ(komInitializeSystemFiles(nullptr, &path, &kind, nullptr), 0);
    EXPECT_EQ(node.agent.log.size(), 1u);

    EXPECT_EQ(komFinalize(nullptr), 0);
    EXPECT_EQ(node.agent.log.last(), "finalizeNode()");
}

TEST(NodeEntries, InitializeSystemFilesPassesTheFlagAndAFailureComesBack) {
    InstalledNodeAgent node;
    node.agent.initializeResult = 1049;
    DskParam path = textCell("/db"), kind = textCell("SingleUser");
    EXPECT_EQ(komInitializeSystemFiles(nullptr, &path, &kind, nullptr), 1049);
    EXPECT_EQ(node.agent.log.last(), "initializeNode(localServer,/db,1,0)");
    // A path or kind that is not a text cell.
    DskParam integer{};
    integer.header.format = DSKINTEGER;
    EXPECT_EQ(komInitialize(nullptr, &integer, &kind, nullptr), KOM_ERR_WRONG_FORMAT);
    EXPECT_EQ(komInitialize(nullptr, &path, nullptr, nullptr), KOM_ERR_WRONG_FORMAT);
}

TEST(NodeEntries, InitializeWithoutANodeAgentIsNotSupported) {
    DskParam path = textCell("/db"), kind = textCell("SingleUser");
    EXPECT_EQ(komInitialize(nullptr, &path, &kind, nullptr), KOM_ERR_NOT_SUPPORTED);
    EXPECT_EQ(komFinalize(nullptr), KOM_ERR_NOT_SUPPORTED);
}

TEST(SignOn, BindsOnlyTheCallingThreadAndASecondSignOnGets1103) {
    InstalledNodeAgent node;
    DskParam schema = textCell("Sales"), app = textCell("Orders"), user = textCell("ann"),
             pass = textCell("secret"), type{}, mode{};
    type.header.format = mode.header.format = DSKINTEGER;
    type.body.integer = 2;
    mode.body.integer = 1;
    DskHandle first{}, second{};
    ASSERT_EQ(komSignOn(nullptr, &first, &second, &schema, &app, &user, &pass, &type, &mode, 1), 0);
    EXPECT_EQ(node.agent.log.last(), "signOn(-,Sales,Orders,ann,secret,2,1)");
    ASSERT_EQ(node.agent.processes().size(), 1u);
    FakeProcessAgent* agent = node.agent.processes()[0];
    EXPECT_EQ(kernelThreadProcess(), agent);
    EXPECT_EQ(+first.slot, +agent->getProcessHandle().slot);
    EXPECT_EQ(+first.user, +agent->getProcessHandle().reference);
    EXPECT_NE(+first.user, 0u);
    EXPECT_EQ(+second.slot, +first.slot);
    EXPECT_EQ(+second.user, +first.user);

    EXPECT_EQ(komBeginTransaction(nullptr, 0, 1), 0);
    int other = -1;
    std::thread([&] { other = komBeginTransaction(nullptr, 0, 1); }).join();
    EXPECT_EQ(other, KOM_ERR_NOT_SIGNED_ON);

    EXPECT_EQ(
        komSignOn(nullptr, &first, &second, &schema, &app, nullptr, nullptr, nullptr, nullptr, 2),
        KOM_ERR_ALREADY_SIGNED_ON);
    EXPECT_EQ(node.agent.processes().size(), 1u);

    // Off: the thread is free again and may sign on anew.
    EXPECT_EQ(komSignOff(nullptr, 3), 0);
    EXPECT_EQ(kernelThreadProcess(), nullptr);
    EXPECT_EQ(komBeginTransaction(nullptr, 0, 1), KOM_ERR_NOT_SIGNED_ON);
    EXPECT_NE(kelptest::signOnThread(node.agent), nullptr);
    EXPECT_EQ(komSignOff(nullptr, 3), 0);
}

TEST(SignOn, RefusalsLeaveTheThreadUnbound) {
    InstalledNodeAgent node;
    DskParam schema = textCell("Sales"), app = textCell("Orders"), wrong{};
    wrong.header.format = DSKBOOLEAN;
    DskHandle handle{};
    EXPECT_EQ(
        komSignOn(nullptr, &handle, &handle, &schema, &app, nullptr, nullptr, &wrong, nullptr, 1),
        KOM_ERR_WRONG_FORMAT);
    EXPECT_EQ(
        komSignOn(nullptr, &handle, &handle, nullptr, &app, nullptr, nullptr, nullptr, nullptr, 1),
        KOM_ERR_WRONG_FORMAT);
    node.agent.signOnResult = 1120;
    EXPECT_EQ(
        komSignOn(nullptr, &handle, &handle, &schema, &app, nullptr, nullptr, nullptr, nullptr, 1),
        1120);
    EXPECT_EQ(kernelThreadProcess(), nullptr);
    EXPECT_EQ(+handle.user, 0u);
}

TEST(SignOff, DuringTerminationGivesZeroAndItsLogLine) {
    InstalledNodeAgent node;
    ASSERT_NE(kelptest::signOnThread(node.agent), nullptr);
    node.agent.nodeStatus = NodeAgent::Terminating;
    kelptest::LogCapture capture;
    EXPECT_EQ(komSignOff(nullptr, 1), 0);
    EXPECT_NE(capture.text().find("komSignOff ignored, node termination already in progress"),
              std::string::npos);
    EXPECT_TRUE(node.agent.log.callsOf("signOffLocalUser").empty());
    // The process is still there once the node runs on.
    node.agent.nodeStatus = NodeAgent::Running;
    EXPECT_EQ(komSignOff(nullptr, 1), 0);
    EXPECT_EQ(node.agent.log.callsOf("signOffLocalUser").size(), 1u);
}

TEST(SignOff, AFailureIsLoggedAndKeepsTheProcess) {
    InstalledNodeAgent node;
    FakeProcessAgent* agent = kelptest::signOnThread(node.agent);
    ASSERT_NE(agent, nullptr);
    node.agent.signOffResult = 1074;
    kelptest::LogCapture capture;
    EXPECT_EQ(komSignOff(nullptr, 1), 1074);
    EXPECT_NE(capture.text().find("Error 1074 signing off process 0x1"), std::string::npos);
    EXPECT_EQ(kernelThreadProcess(), agent);
    EXPECT_EQ(agent->kernelCalls(), 1);
    node.agent.signOffResult = 0;
    EXPECT_EQ(komSignOff(nullptr, 1), 0);
    // Without a process: 1219.
    EXPECT_EQ(komSignOff(nullptr, 1), KOM_ERR_NOT_SIGNED_ON);
}

TEST(Events, WithoutAProcessTheyGoThroughTheNodeWithTheirKind) {
    InstalledNodeAgent node;
    DskObjectId target{12, 7, 0, 0, 0, 1};
    EXPECT_EQ(komCauseEvent(nullptr, &target, 16, true, nullptr, nullptr, 5), 0);
    EXPECT_EQ(node.agent.log.last(), "causeEvent(12.7,16,1,-,-,1,line=5)");
    EXPECT_EQ(komCauseSDSEvent(nullptr, &target, 16, false, nullptr, nullptr, 5), 0);
    EXPECT_EQ(node.agent.log.last(), "causeEvent(12.7,16,0,-,-,2,line=5)");
    EXPECT_EQ(komCauseSDEEvent(nullptr, &target, 154, true, nullptr, nullptr, 5), 0);
    EXPECT_EQ(node.agent.log.last(), "causeEvent(12.7,154,1,-,-,5,line=5)");

    // With a process, through its agent.
    FakeProcessAgent* agent = kelptest::signOnThread(node.agent);
    ASSERT_NE(agent, nullptr);
    size_t nodeCalls = node.agent.log.size();
    EXPECT_EQ(komCauseEvent(nullptr, &target, 16, true, nullptr, nullptr, 6), 0);
    EXPECT_EQ(agent->log.last(), "causeEvent(12.7,16,1,-,-,1,line=6)");
    EXPECT_EQ(node.agent.log.size(), nodeCalls);

    // During termination: logged and ignored.
    node.agent.nodeStatus = NodeAgent::Terminating;
    kelptest::LogCapture capture;
    EXPECT_EQ(komCauseEvent(nullptr, &target, 16, true, nullptr, nullptr, 7), 0);
    EXPECT_EQ(agent->log.callsOf("causeEvent").size(), 1u);
    EXPECT_NE(capture.text().find("komCauseEvent ignored, node termination in progress"),
              std::string::npos);
    node.agent.nodeStatus = NodeAgent::Running;
    EXPECT_EQ(komSignOff(nullptr, 1), 0);
}

int countCalls(void*, void* value, void*) {
    ++*static_cast<std::atomic<int>*>(value);
    return 0;
}

TEST(TerminationCallBacks, NodeWideNeedsNoProcessAndProcessWideDoes) {
    InstalledNodeAgent node;
    std::atomic<int> calls{0};
    std::thread([&] {
        EXPECT_EQ(komRegisterTerminationCallBack(nullptr, countCalls, &calls, true, 1), 0);
        EXPECT_EQ(komRegisterTerminationCallBack(nullptr, countCalls, &calls, false, 1),
                  KOM_ERR_NOT_SIGNED_ON);
    }).join();
    EXPECT_EQ(node.agent.terminationCallBacks().size(), 1u);

    // A local process registers on the node's list too when node-wide, on
    // itself otherwise; the process's run when it signs off.
    FakeProcessAgent* agent = kelptest::signOnThread(node.agent);
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(komRegisterTerminationCallBack(nullptr, countCalls, &calls, false, 1), 0);
    EXPECT_EQ(agent->terminationCallBacks().size(), 1u);
    EXPECT_EQ(komDeregisterTerminationCallBack(nullptr, countCalls, &calls, true, 1), 0);
    EXPECT_EQ(node.agent.terminationCallBacks().size(), 0u);
    EXPECT_EQ(komSignOff(nullptr, 1), 0);
    EXPECT_EQ(calls.load(), 1);

    // The server-side agent of a client's process: the client node's list.
    agent = kelptest::signOnThread(node.agent);
    ASSERT_NE(agent, nullptr);
    agent->local = false;
    EXPECT_EQ(komRegisterTerminationCallBack(nullptr, countCalls, &calls, true, 1), 0);
    EXPECT_EQ(node.agent.log.last(), "registerNodeRecordTerminationCallBack(" +
                                         std::to_string(agent->getProcessHandle().reference) + ")");
    EXPECT_EQ(komSignOff(nullptr, 1), 0);
}

TEST(NodeServices, SdsInfoNeedsNoProcessAndManagementRequestsDo) {
    InstalledNodeAgent node;
    node.agent.sdsRole = 1;
    int32_t role = -1, subrole = -1;
    DskParam flag{};
    EXPECT_EQ(komGetSDSInfo(nullptr, &role, &subrole, &flag), 0);
    EXPECT_EQ(role, 1);
    EXPECT_EQ(subrole, 0);
    EXPECT_EQ(flag.header.format, DSKBOOLEAN);

    DskParam in{}, out{};
    in.header.format = DSKINTEGER;
    in.body.integer = 3;
    EXPECT_EQ(komMgmtRequest(nullptr, nullptr, 7, 2, 1, 1, &in, &out), KOM_ERR_NOT_SIGNED_ON);
    FakeProcessAgent* agent = kelptest::signOnThread(node.agent);
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(komMgmtRequest(nullptr, nullptr, 7, 2, 1, 1, &in, &out), 0);
    EXPECT_EQ(node.agent.log.last(), "sendMgmtRequest(" +
                                         std::to_string(agent->getProcessHandle().reference) +
                                         ",-,7,2,1,1,3)");
    EXPECT_EQ(komSignOff(nullptr, 1), 0);
}

TEST(CellChecks, GroupEntriesNeedAShortIdentifierList) {
    InstalledNodeAgent node;
    FakeProcessAgent* agent = kelptest::signOnThread(node.agent);
    ASSERT_NE(agent, nullptr);
    DskParam wrong{};
    wrong.header.format = DSKOIDKEYLIST;
    EXPECT_EQ(komGetObjectGroup(nullptr, &wrong, false, 1), KOM_ERR_WRONG_FORMAT);
    EXPECT_EQ(komLockObjectGroup(nullptr, &wrong, 3, 0, 0, true, 1), KOM_ERR_WRONG_FORMAT);
    EXPECT_EQ(komUnlockObjectGroup(nullptr, nullptr, 1), KOM_ERR_WRONG_FORMAT);
    EXPECT_EQ(agent->log.size(), 0u);
    DskParam group{};
    group.header.format = DSKSHORTOIDLIST;
    group.body.shortOidList.count = 2;
    group.body.shortOidList.oids[0] = {12, 1};
    group.body.shortOidList.oids[1] = {12, 2};
    EXPECT_EQ(komLockObjectGroup(nullptr, &group, 3, 1, 500, true, 4), 0);
    EXPECT_EQ(agent->log.last(), "lockObjectGroup(2,3,1,500,1,line=4)");
    EXPECT_EQ(komSignOff(nullptr, 1), 0);
}

TEST(CellChecks, DatabaseMessagesNeedAClassNumberFrom1To20479) {
    InstalledNodeAgent node;
    FakeProcessAgent* agent = kelptest::signOnThread(node.agent);
    ASSERT_NE(agent, nullptr);
    DskParam message;
    setDbMessageCell(message, 1, 5);
    struct {
        ClassID classId;
        int expected;
    } cases[] = {
        {0, KOM_ERR_INVALID_CLASS},
        {0xC000, KOM_ERR_INVALID_CLASS}, // class number 0 in shared-transient form
        {1, 0},
        {0x3FFF, 0},
        {persistentClassIdOf(20479), 0},
        {transientClassIdOf(persistentClassIdOf(20479)), 0},
        {0xAFFF, 0}, // the global form of 0x4FFF's low bits
    };
    for (const auto& c : cases) {
        DskObjectId oid{c.classId, 0, 0, 0, 0, 0};
        EXPECT_EQ(komSendDbMsg(nullptr, &oid, &message, nullptr, nullptr, 1), c.expected)
            << c.classId;
    }
    DskObjectId oid{12, 0, 0, 0, 0, 0};
    EXPECT_EQ(komSendDbMsg(nullptr, &oid, &message, nullptr, nullptr, 2), 0);
    EXPECT_EQ(agent->log.last(), "sendDbMsg(12.0,db(1,5),-,-,line=2)");
    DskParam notAMessage{};
    notAMessage.header.format = DSKINTEGER;
    EXPECT_EQ(komSendDbMsg(nullptr, &oid, &notAMessage, nullptr, nullptr, 2), KOM_ERR_WRONG_FORMAT);
    EXPECT_EQ(komSignOff(nullptr, 1), 0);
}

} // namespace

// ctest-label: concurrency
// The frame of the process entries, through the real library: a thread
// without a process gets 1219 from every one of them; a signed-on thread
// reaches its agent with the arguments unchanged, counted, checked for
// prohibition, with the deferred result and exceptions turned into error
// numbers.
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "dsk_object.h"
#include "fake_kernel_agents.h"
#include "kom.h"

namespace {

using kelptest::FakeProcessAgent;
using kelptest::InstalledNodeAgent;

struct EntryCase {
    const char* name;
    std::function<int()> call;
};

// Every entry that works for the calling thread's process, with arguments
// that would be valid for a signed-on one.
std::vector<EntryCase> processEntries() {
    static DskObjectId oid{12, 1, 0, 0, 0, 1};
    static DskObjectId out{};
    static DskParam text{}, cell{}, group{}, message{}, integer{};
    static DskBuffer buffer{};
    static DskBuffer* bufferPtr = &buffer;
    static KomExecInstanceTable table{};
    static uint32_t word = 0;
    static uint16_t half = 0;
    static uint8_t byte = 0;
    static int32_t value = 0;
    static bool flag = false;
    static char descriptor[28] = {};
    text.header.format = DSKCSTRING;
    text.body.pText = const_cast<char*>("name");
    group.header.format = DSKSHORTOIDLIST;
    setDbMessageCell(message, 1, 1);
    integer.header.format = DSKINTEGER;
    buffer.oid = oid;
    return {
        {"komChangeAccessMode", [] { return komChangeAccessMode(nullptr, &integer, &integer, 1); }},
        {"komInitializeApplication", [] { return komInitializeApplication(nullptr, 1, &oid, 1); }},
        {"komFinalizeApplication", [] { return komFinalizeApplication(nullptr, 1, 1); }},
        {"komTerminate", [] { return komTerminate(nullptr, 0, 1); }},
        {"komIsInterrupted", [] { return komIsInterrupted(nullptr, &flag, 1); }},
        {"komSetSession", [] { return komSetSession(nullptr, &oid, 1); }},
        {"komGetAppContextByPackage",
         [] { return komGetAppContextByPackage(nullptr, &out, &oid, 1); }},
        {"komGetTransientAppByContext",
         [] { return komGetTransientAppByContext(nullptr, &out, &oid, 1); }},
        {"komGetExecInstances",
         [] {
             return komGetExecInstances(nullptr, &out, &out, &out, &out, &out, &out, &out, &out, 1);
         }},
        {"komGetAllExecInstances", [] { return komGetAllExecInstances(nullptr, &table, 1); }},
        {"komGetSystemStatus",
         [] {
             return komGetSystemStatus(nullptr, &value, &value, &value, &value, &value, &value,
                                       &cell, 1);
         }},
        {"komGetExecutingMethod",
         [] { return komGetExecutingMethod(nullptr, &value, &word, &cell, 1); }},
        {"komGetMethodsStack", [] { return komGetMethodsStack(nullptr, &oid, &cell, 1); }},
        {"komIsReceiverOnStack", [] { return komIsReceiverOnStack(nullptr, &oid, &flag, 1); }},
        {"komGetSchema", [] { return komGetSchema(nullptr, &out, 1); }},
        {"komSetSchema", [] { return komSetSchema(nullptr, &oid, 1); }},
        {"komGetWorkingSchema", [] { return komGetWorkingSchema(nullptr, &out, 1); }},
        {"komSetDelta", [] { return komSetDelta(nullptr, &oid, 1); }},
        {"komGetDelta", [] { return komGetDelta(nullptr, &out, 1); }},
        {"komBeginTransaction", [] { return komBeginTransaction(nullptr, 0, 1); }},
        {"komEndTransaction", [] { return komEndTransaction(nullptr, 0, 1); }},
        {"komAbortTransaction", [] { return komAbortTransaction(nullptr, 0, 1); }},
        {"komBeginLoad", [] { return komBeginLoad(nullptr, 1); }},
        {"komEndLoad", [] { return komEndLoad(nullptr, 1); }},
        {"komBeginLock", [] { return komBeginLock(nullptr, 1); }},
        {"komEndLock", [] { return komEndLock(nullptr, 1); }},
        {"komCreateObject", [] { return komCreateObject(nullptr, &out, 0, nullptr, nullptr, 1); }},
        {"komDeleteObject", [] { return komDeleteObject(nullptr, &oid, nullptr, nullptr, 1); }},
        {"_komDeleteObject", [] { return _komDeleteObject(&oid, nullptr, nullptr, 1, 1); }},
        {"komRecreateObject", [] { return komRecreateObject(nullptr, &oid, nullptr, 0, 0, 0, 1); }},
        {"komCloneObject",
         [] { return komCloneObject(nullptr, &oid, &bufferPtr, 12, true, true, 1); }},
        {"komCopyObject", [] { return komCopyObject(nullptr, &oid, &oid, 0, 1); }},
        {"komGetObject", [] { return komGetObject(nullptr, &oid, &cell, 1); }},
        {"komUpdateEdition", [] { return komUpdateEdition(nullptr, &oid, 1); }},
        {"komClearBuffers", [] { return komClearBuffers(nullptr, &oid, 1); }},
        {"komFlushBuffers", [] { return komFlushBuffers(nullptr, nullptr, &oid, 0, 0, 1); }},
        {"komGetObjectBuffer", [] { return komGetObjectBuffer(nullptr, &oid, &bufferPtr, 1); }},
        {"komChangeBufferSize", [] { return komChangeBufferSize(nullptr, &bufferPtr, 100, 1); }},
        {"komUpdateBufferEdition", [] { return komUpdateBufferEdition(nullptr, &buffer, 1); }},
        {"komGetObjectGroup", [] { return komGetObjectGroup(nullptr, &group, false, 1); }},
        {"komLockObjectGroup",
         [] { return komLockObjectGroup(nullptr, &group, 1, 0, 0, false, 1); }},
        {"komUnlockObjectGroup", [] { return komUnlockObjectGroup(nullptr, &group, 1); }},
        {"komGetOwner", [] { return komGetOwner(nullptr, &oid, 1); }},
        {"komCollectionPropetyHasInverse",
         [] { return komCollectionPropetyHasInverse(nullptr, &oid, &flag, 1); }},
        {"komGetLatestEdition", [] { return komGetLatestEdition(nullptr, &oid, &word, 1); }},
        {"komGetBufferEdition", [] { return komGetBufferEdition(nullptr, &out, 1); }},
        {"komGetProperty", [] { return komGetProperty(nullptr, &oid, &text, &cell, 1); }},
        {"komSetProperty", [] { return komSetProperty(nullptr, &oid, &text, &integer, 1); }},
        {"komGetPropertyDesc",
         [] { return komGetPropertyDesc(nullptr, &oid, &text, descriptor, 1); }},
        {"komGetBufferProperty",
         [] { return komGetBufferProperty(nullptr, &buffer, &text, &cell, 1); }},
        {"komSetBufferProperty",
         [] { return komSetBufferProperty(nullptr, &buffer, &text, &integer, 1); }},
        {"komSendMsg", [] { return komSendMsg(nullptr, &oid, &text, nullptr, &cell, 1); }},
        {"komSendMsgWithApp",
         [] { return komSendMsgWithApp(nullptr, &oid, &text, nullptr, &cell, &oid, 1); }},
        {"komCallPrimMethod",
         [] { return komCallPrimMethod(nullptr, 4, &integer, &text, nullptr, &cell, 1); }},
        {"komSendEventMsg",
         [] { return komSendEventMsg(nullptr, &oid, &text, nullptr, &cell, 1, 0, 0, 0, 1); }},
        {"komSendEventMsgWithApp",
         [] {
             return komSendEventMsgWithApp(nullptr, &oid, &text, nullptr, &cell, 1, 0, 0, 0, 1,
                                           &oid);
         }},
        {"komExecuteMethod",
         [] { return komExecuteMethod(nullptr, &oid, &text, nullptr, &cell, 1); }},
        {"komExecuteMethodInSchema",
         [] {
             return komExecuteMethodInSchema(nullptr, &oid, &integer, &text, nullptr, &cell, 1);
         }},
        {"komExecutePrimMethod",
         [] { return komExecutePrimMethod(nullptr, 4, &integer, &text, nullptr, &cell, 1); }},
        {"komInheritMethod", [] { return komInheritMethod(nullptr, &oid, nullptr, &cell, 1); }},
        {"komImportMethod",
         [] { return komImportMethod(nullptr, &oid, &text, nullptr, &cell, 1); }},
        {"komSendDbMsg", [] { return komSendDbMsg(nullptr, &oid, &message, nullptr, &cell, 1); }},
        {"komLoadExtMethodFunctionAddress",
         [] { return komLoadExtMethodFunctionAddress(nullptr, 12, "m", 1); }},
        {"komSendMsgToBuffer",
         [] { return komSendMsgToBuffer(nullptr, &buffer, &text, nullptr, &cell, 1); }},
        {"komSendMsgToBufferWithApp",
         [] {
             return komSendMsgToBufferWithApp(nullptr, &buffer, &text, nullptr, &cell, &oid, 1);
         }},
        {"komInvokeMethodOnBuffer",
         [] { return komInvokeMethodOnBuffer(nullptr, &buffer, &oid, &oid, nullptr, &cell, 1); }},
        {"komInvokeMethod",
         [] { return komInvokeMethod(nullptr, &oid, &oid, &oid, nullptr, &cell, 1); }},
        {"komGetBoundMethodOid",
         [] { return komGetBoundMethodOid(nullptr, &oid, &text, &out, 1); }},
        {"komBeginFilterHandler", [] { return komBeginFilterHandler(&oid, nullptr, &text, 1, 1); }},
        {"komEndFilterHandler", [] { return komEndFilterHandler(nullptr, nullptr, 1, 1); }},
        {"komLockObject", [] { return komLockObject(nullptr, &oid, 1, 0, 0, 1, &word, 1); }},
        {"komUnlockObject", [] { return komUnlockObject(nullptr, &oid, 1); }},
        {"komGetLockStatus", [] { return komGetLockStatus(nullptr, &oid, &byte, &byte, &out, 1); }},
        {"komBeginNotification",
         [] { return komBeginNotification(nullptr, &cell, nullptr, &oid, 1, 0, 0, 0, 1); }},
        {"komEndNotification",
         [] { return komEndNotification(nullptr, &oid, 1, &cell, nullptr, 1); }},
        {"komCreateVersion", [] { return komCreateVersion(nullptr, &oid, &out, 1); }},
        {"komCreateBranchVersion",
         [] { return komCreateBranchVersion(nullptr, &oid, &out, &half, 1); }},
        {"komGetObjectBranches", [] { return komGetObjectBranches(nullptr, &oid, &half, 1); }},
        {"komGetBranchObjects", [] { return komGetBranchObjects(nullptr, &oid, 0, &group, 1); }},
        {"komGetBranchLastObject",
         [] { return komGetBranchLastObject(nullptr, &oid, 0, &out, 1); }},
        {"komGetBranchObject", [] { return komGetBranchObject(nullptr, &oid, 0, 1, &out, 1); }},
        {"komGetParentObject", [] { return komGetParentObject(nullptr, &oid, &out, 1); }},
        {"komDeleteNextVersions", [] { return komDeleteNextVersions(nullptr, &oid, 1); }},
        {"komDeletePriorVersions", [] { return komDeletePriorVersions(nullptr, &oid, 1); }},
        {"komIsLatestVersion", [] { return komIsLatestVersion(nullptr, &oid, &flag, 1); }},
        {"komArmExceptionHandler",
         [] { return komArmExceptionHandler(nullptr, &oid, &oid, &text, nullptr, 0, 1); }},
        {"komDisarmExceptionHandler",
         [] { return komDisarmExceptionHandler(nullptr, &oid, 0, 1); }},
        {"komRaiseException", [] { return komRaiseException(nullptr, &oid, 0, 1); }},
        {"komGetExceptionUnwindState",
         [] { return komGetExceptionUnwindState(nullptr, 0, &flag, 1); }},
        {"komGetExceptionHistory", [] { return komGetExceptionHistory(nullptr, &cell, 1); }},
        {"komIsKindOf", [] { return komIsKindOf(nullptr, &oid, 12, &word, 1); }},
        {"komRespondsTo", [] { return komRespondsTo(nullptr, &oid, 3, &word, 1); }},
        {"komGetClassOid", [] { return komGetClassOid(nullptr, 12, &out, 1); }},
        {"komGetOidForMetaObject",
         [] { return komGetOidForMetaObject(nullptr, 1, 1, 0, 1, 1, &out, 1); }},
        {"komClassNewVersion", [] { return komClassNewVersion(nullptr, &oid, 1); }},
        {"komCloseClass", [] { return komCloseClass(nullptr, &oid, &oid, 1); }},
        {"komUpdateClass", [] { return komUpdateClass(nullptr, &oid, 77, 1); }},
        {"komUpdateMethod", [] { return komUpdateMethod(nullptr, &oid, 'm', "m", 12, 'I', 1, 1); }},
        {"komCanUpdateClass", [] { return komCanUpdateClass(nullptr, 12, 1, &cell, 1); }},
        {"komCanReorgClass", [] { return komCanReorgClass(nullptr, 12, &cell, 1); }},
        {"komCanReorgSchema", [] { return komCanReorgSchema(nullptr, 1, &cell, 1); }},
        {"komRegisterTerminationCallBack",
         [] { return komRegisterTerminationCallBack(nullptr, nullptr, nullptr, false, 1); }},
        {"komDeregisterTerminationCallBack",
         [] { return komDeregisterTerminationCallBack(nullptr, nullptr, nullptr, false, 1); }},
        {"komMgmtRequest",
         [] { return komMgmtRequest(nullptr, nullptr, 1, 1, 0, 0, &cell, &cell); }},
    };
}

// Runs the table on a new thread, which is never signed on.
std::vector<std::string> entriesNotAnswering1219() {
    std::vector<std::string> wrong;
    std::thread([&] {
        for (const EntryCase& entry : processEntries()) {
            int rc = entry.call();
            if (rc != KOM_ERR_NOT_SIGNED_ON)
                wrong.push_back(std::string(entry.name) + "=" + std::to_string(rc));
        }
        // A proxy's property read goes through the same frame.
        DskObject proxy(DskObjectId{12, 1, 0, 0, 0, 1});
        int32_t value = 0;
        int rc = proxy.getProperty("count", value, 3);
        if (rc != KOM_ERR_NOT_SIGNED_ON)
            wrong.push_back("DskObject::getProperty=" + std::to_string(rc));
    }).join();
    return wrong;
}

TEST(EntryFrame, ThreadNeverSignedOnGets1219FromEveryProcessEntry) {
    // Without a node agent of any kind.
    EXPECT_EQ(entriesNotAnswering1219(), std::vector<std::string>{});

    // With one, while another thread is signed on.
    InstalledNodeAgent node;
    FakeProcessAgent* agent = kelptest::signOnThread(node.agent);
    ASSERT_NE(agent, nullptr);
    EXPECT_EQ(entriesNotAnswering1219(), std::vector<std::string>{});
    EXPECT_EQ(agent->log.size(), 0u) << "the signed-on thread's agent was reached";
    EXPECT_EQ(komSignOff(nullptr, 1), 0);
}

class SignedOnFrame : public ::testing::Test {
protected:
    void SetUp() override {
        agent_ = kelptest::signOnThread(node_.agent);
        ASSERT_NE(agent_, nullptr);
        oid_ = agent_->addObject(12);
    }
    void TearDown() override {
        if (kernelThreadProcess()) komSignOff(nullptr, 0);
    }

    InstalledNodeAgent node_;
    FakeProcessAgent* agent_ = nullptr;
    DskObjectId oid_{};
};

TEST_F(SignedOnFrame, EveryProcessEntryReachesTheAgentCountedAndResetAtLevelZero) {
    std::vector<EntryCase> entries = processEntries();
    int calls = 0;
    for (const EntryCase& entry : entries) {
        // A management request needs a process but is the node's work.
        if (std::string(entry.name) == "komMgmtRequest") continue;
        int resetsBefore = agent_->exceptionResets();
        int rc = entry.call();
        EXPECT_NE(rc, KOM_ERR_NOT_SIGNED_ON) << entry.name;
        EXPECT_EQ(agent_->kernelCalls(), ++calls) << entry.name;
        // The agent's own work or its base answer (1068) came back, and a
        // result other than 1205 at level 0 reset the exception state.
        EXPECT_EQ(agent_->exceptionResets(), resetsBefore + 1) << entry.name;
    }
}

TEST_F(SignedOnFrame, ArgumentsReachTheAgentUnchanged) {
    DskParam feature{}, result{};
    feature.header.format = DSKCSTRING;
    feature.body.pText = const_cast<char*>("count");
    result.header.format = DSKINTEGER;
    EXPECT_EQ(komGetProperty(nullptr, &oid_, &feature, &result, 4711), 0);
    EXPECT_EQ(agent_->log.last(), "getProperty(12.1,\"count\",#4,line=4711)");

    uint32_t locked = 0;
    EXPECT_EQ(komLockObject(nullptr, &oid_, 3, 1, 250, 1, &locked, 17), 0);
    EXPECT_EQ(agent_->log.last(), "lockObject(12.1,3,1,250,1,0,line=17)");
    EXPECT_EQ(locked, 1u);

    DskParam params{};
    params.header.format = DSKINTEGER;
    params.body.integer = 5;
    EXPECT_EQ(komSendMsg(nullptr, &oid_, &feature, &params, nullptr, 9), 0);
    EXPECT_EQ(agent_->log.last(), "sendMessage(12.1,\"count\",5,-,0,line=9)");

    EXPECT_EQ(komDeleteObject(nullptr, &oid_, nullptr, nullptr, 8), 0);
    EXPECT_EQ(agent_->log.last(), "deleteObject(12.1,-,-,1,-,0,line=8)");
    EXPECT_EQ(_komDeleteObject(&oid_, nullptr, nullptr, 1, 6), KOM_ERR_OBJECT_NOT_FOUND);
    EXPECT_EQ(agent_->log.last(), "deleteObject(12.1,-,-,1,-,1,line=6)");
}

TEST_F(SignedOnFrame, ProhibitedOperationGets1271WithoutReachingTheAgent) {
    agent_->prohibited.insert(KomApi::SetProperty);
    DskParam feature{}, value{};
    feature.header.format = DSKCSTRING;
    feature.body.pText = const_cast<char*>("count");
    value.header.format = DSKINTEGER;
    EXPECT_EQ(komSetProperty(nullptr, &oid_, &feature, &value, 1), KOM_ERR_PROHIBITED);
    EXPECT_TRUE(agent_->log.callsOf("setProperty").empty());
    EXPECT_EQ(agent_->kernelCalls(), 1);
    // Other operations go on.
    EXPECT_EQ(komBeginTransaction(nullptr, 0, 1), 0);
}

TEST_F(SignedOnFrame, DeferredResultAtLevelZeroBecomesTheDeferredError) {
    agent_->failWith["beginTransaction"] = KOM_ERR_DEFERRED;
    // Without a deferred error, 1205 stays and the exception state is kept.
    EXPECT_EQ(komBeginTransaction(nullptr, 0, 1), KOM_ERR_DEFERRED);
    EXPECT_EQ(agent_->exceptionResets(), 0);
    // With one, it replaces 1205.
    agent_->deferredError = 1081;
    EXPECT_EQ(komBeginTransaction(nullptr, 0, 1), 1081);
    EXPECT_EQ(agent_->exceptionResets(), 0);
    // Inside a method call the result is handed back as it is, nothing reset.
    agent_->callLevels = 2;
    EXPECT_EQ(komBeginTransaction(nullptr, 0, 1), KOM_ERR_DEFERRED);
    agent_->failWith.clear();
    EXPECT_EQ(komBeginTransaction(nullptr, 0, 1), 0);
    EXPECT_EQ(agent_->exceptionResets(), 0);
    agent_->callLevels = 0;
    EXPECT_EQ(komBeginTransaction(nullptr, 0, 1), 0);
    EXPECT_EQ(agent_->exceptionResets(), 1);
}

TEST_F(SignedOnFrame, NoExceptionLeavesAnEntry) {
    struct {
        int kind;
        int error;
        int expected;
    } cases[] = {
        {1, 1204, 1204},
        {2, 0, KOM_ERR_NO_MEMORY},
        {3, 0, KOM_ERR_FOREIGN_EXCEPTION},
    };
    for (const auto& c : cases) {
        agent_->throwKind = c.kind;
        agent_->throwError = c.error;
        EXPECT_EQ(komBeginTransaction(nullptr, 0, 1), c.expected) << c.kind;
    }
    // The node agent's exceptions are caught too.
    agent_->throwKind = 3;
    EXPECT_EQ(komSendMsg(nullptr, &oid_, nullptr, nullptr, nullptr, 1), KOM_ERR_FOREIGN_EXCEPTION);
}

TEST_F(SignedOnFrame, AgentNotRegisteredWithTheNodeCountsAsNoProcess) {
    ProcessAgent* out = nullptr;
    EXPECT_EQ(checkProcessAgent(agent_, out), 0);
    EXPECT_EQ(out, agent_);
    // A thread that holds an agent the node does not know (one signed off
    // meanwhile) is not signed on.
    FakeProcessAgent stray(9, 99);
    EXPECT_EQ(checkProcessAgent(&stray, out), KOM_ERR_INVALID_HANDLE);
    bindKernelThreadProcess(&stray);
    EXPECT_EQ(komBeginTransaction(nullptr, 0, 1), KOM_ERR_NOT_SIGNED_ON);
    EXPECT_EQ(stray.log.size(), 0u);
    bindKernelThreadProcess(agent_);
    EXPECT_EQ(komBeginTransaction(nullptr, 0, 1), 0);
}

} // namespace

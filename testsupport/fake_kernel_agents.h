// Test agents of the object manager: a node agent and a process agent that
// keep objects and their properties in memory and record every call, so
// that the entry points, the proxies and whatever is built above them can
// be tested before the real agents exist.
//
// Every call is recorded as one line "operation(argument,...)": an
// identifier as classId.instId, a missing pointer as "-", a cell by its
// value (a text in quotes, an Integer, a Boolean, a class and feature as
// c:f, a feature reference as c:f:level, an identifier, a database message
// as db(group,number)) or else as #format. The caller's line comes last.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "fake_collections.h"
#include "node_agent.h"
#include "process_agent.h"

namespace kelptest {

// The text of a cell as the records show it.
std::string describeCell(const DskParam* cell);
std::string describeOid(const DskObjectId* oid);

// What the test agents record, with its own lock (calls come from any
// thread).
class CallLog {
public:
    void record(const std::string& call);
    std::vector<std::string> calls() const;
    // The recorded calls whose operation is that name.
    std::vector<std::string> callsOf(const std::string& operation) const;
    std::string last() const;
    size_t size() const;
    void clear();
    // While off, nothing is recorded (benchmarks).
    void setRecording(bool on) { recording_ = on; }

private:
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    bool recording_ = true;
};

// One object of the process agent's memory.
struct FakeObject {
    // The object's image: the header (identifier, edition, version) only.
    DskBuffer image{};
    // Properties by feature: a name, "c:f" for a class and feature number,
    // "#n" for an Integer feature reference.
    std::map<std::string, std::string> texts; // texts and bytes
    std::map<std::string, DskParam> values;   // everything else, as given
    uint8_t lockType = 0;
    uint8_t lockDuration = 0;
    // The first version of the object's line (the object itself when it is
    // not versioned).
    OidKey line{};
};

class FakeProcessAgent : public ProcessAgent {
public:
    FakeProcessAgent(uint16_t slot, uint32_t reference);
    ~FakeProcessAgent() override;

    CallLog log;

    // ---- controls ------------------------------------------------------------
    int32_t callLevels = 0;
    int deferredError = 0;
    // Operations refused with 1271.
    std::set<KomApi> prohibited;
    // The result every recorded operation answers instead of its own work
    // (0: work normally).
    std::map<std::string, int> failWith;
    // Thrown by the next operation: 1 the system's exception with this
    // error, 2 an allocation failure, 3 an exception of another kind.
    int throwKind = 0;
    int throwError = 0;
    // The result cells that sendMessage copies for a message name.
    std::map<std::string, DskParam> answers;
    // How many short identifiers getBranchObjects gives per call.
    uint32_t branchBatch = 86;
    bool local = true;

    int kernelCalls() const { return kernelCalls_; }
    int exceptionResets() const { return exceptionResets_; }
    const std::vector<std::pair<KomTerminationCallBack, void*>>& terminationCallBacks() const {
        return callBacks_;
    }
    // Runs the termination call-backs, newest first, with (0, value, 0).
    void runTerminationCallBacks();

    // The objects of the process's memory.
    FakeObject* find(const DskObjectId& oid);
    // A new object of the class (instance numbers from 1), versioned as the
    // version of line when line is given.
    DskObjectId addObject(ClassID classId, uint32_t version = 0, const DskObjectId* line = nullptr);
    size_t objectCount() const { return objects_.size(); }

    // ---- the frame -----------------------------------------------------------
    void countKernelCall() override;
    bool isProhibited(KomApi api, const DskObjectId* oid) override;
    int32_t getCallLevels() const override { return callLevels; }
    int getDeferredError() const override { return deferredError; }
    int resetExceptionState() override;
    bool isLocal() const override { return local; }
    DskHandleEx getProcessHandle() const override { return handle_; }

    // ---- operations with work in memory ------------------------------------
    int registerTerminationCallBack(KomTerminationCallBack callBack, void* value) override;
    int deregisterTerminationCallBack(KomTerminationCallBack callBack, void* value) override;
    int createObj(DskObjectId* oid, uint8_t creationType, DskParam* creationParameter,
                  DskParam* ownerParameter, uint8_t internal, uint32_t line) override;
    int deleteObject(const DskObjectId* oid, DskParam* parameters, DskParam* result,
                     uint32_t option3, const DskObjectId* requester, uint32_t option4,
                     uint32_t line) override;
    int cloneObject(const DskObjectId* source, DskBuffer** newBuffer, uint16_t classNo,
                    bool transient, bool copy, uint32_t line) override;
    int getObjectBuffer(const DskObjectId* oid, DskBuffer** buffer, uint32_t line) override;
    int getObjectGroup(DskParam* group, bool resynchronise, uint32_t line) override;
    int lockObjectGroup(DskParam* group, uint8_t lockType, uint8_t duration, uint32_t waitTime,
                        bool wait, uint32_t line) override;
    int clearBuffers(const DskObjectId* oid, uint32_t line) override;
    int getLatestEdition(const DskObjectId* oid, uint32_t& edition, uint32_t line) override;
    int getBufferEdition(DskObjectId* oid, uint32_t line) override;
    int getProperty(const DskObjectId* oid, DskParam* feature, DskParam* result,
                    uint32_t line) override;
    int setProperty(const DskObjectId* oid, DskParam* feature, DskParam* value,
                    uint32_t line) override;
    int getBufferProperty(DskBuffer* buffer, DskParam* feature, DskParam* result,
                          uint32_t line) override;
    int setBufferProperty(DskBuffer* buffer, DskParam* feature, DskParam* value,
                          uint32_t line) override;
    int sendMessage(const DskObjectId* receiver, DskParam* selector, DskParam* parameters,
                    DskParam* result, uint32_t flags, uint32_t line) override;
    int sendDbMsg(const DskObjectId* target, DskParam* message, DskParam* parameters,
                  DskParam* result, uint32_t line) override;
    int lockObject(const DskObjectId* oid, uint8_t lockType, uint8_t duration, uint32_t timeout,
                   uint32_t wait, uint32_t* locked, uint8_t option, uint32_t line) override;
    int unlockObject(const DskObjectId* oid, uint32_t line) override;
    int getLockStatus(const DskObjectId* oid, uint8_t& lockType, uint8_t& duration,
                      DskObjectId& owner, uint32_t line) override;
    int isKindOf(const DskObjectId* oid, uint16_t classNo, uint32_t& isKind,
                 uint32_t line) override;
    int causeEvent(const DskObjectId* target, uint32_t eventType, bool immediate,
                   DskParam* userInfo, const DskObjectId* causer, uint32_t kind,
                   uint32_t line) override;
    int beginTransaction(uint8_t kind, uint32_t line) override;
    int endTransaction(uint8_t kind, uint32_t line) override;
    int abortTransaction(uint8_t kind, uint32_t line) override;
    int getBranchObjects(const DskObjectId* oid, uint16_t branch, DskParam* result,
                         uint32_t line) override;
    int getBranchLastObject(const DskObjectId* oid, uint16_t branch, DskObjectId* last,
                            uint32_t line) override;
    int getBranchObject(const DskObjectId* oid, uint16_t branch, uint32_t version,
                        DskObjectId* found, uint32_t line) override;
    int isLatestVersion(const DskObjectId* oid, bool& latest, uint32_t line) override;
    int createVersion(const DskObjectId* oid, DskObjectId* newVersion, uint32_t line) override;

    // ---- for the proxy tests: collections, scripted messages, classes and
    // exceptions -------------------------------------------------------------
    // The collections and iterators of the process's memory; they answer
    // their messages (after onMessage and answers).
    FakeCollections collections;
    // Asked first for every message: when it returns true, the message is
    // answered with rc (the result cell as the function left it).
    std::function<bool(const DskObjectId& receiver, const std::string& message,
                       DskParam* parameters, DskParam* result, int& rc)>
        onMessage;
    // The class objects getClassOid answers, by class number (else 4).
    std::map<uint16_t, DskObjectId> classObjects;
    // What getExceptionUnwindState answers.
    bool unwinding = false;
    int getClassOid(uint16_t classNo, DskObjectId* classOid, uint32_t line) override;
    int getExceptionUnwindState(bool& unwinding, uint32_t line) override;
    int raiseExceptionObject(const DskObjectId* exception, uint8_t kind, uint32_t line) override;

private:
    // Records the call and applies the controls: 0 to go on, else the result
    // (thrown kinds throw).
    int enter(const std::string& operation, const std::string& arguments);
    int readValue(FakeObject& object, const DskParam* feature, DskParam* result);
    int writeValue(FakeObject& object, const DskParam* feature, const DskParam* value);
    std::vector<FakeObject*> versionLine(const OidKey& line);

    DskHandleEx handle_;
    int kernelCalls_ = 0;
    int exceptionResets_ = 0;
    std::vector<std::pair<KomTerminationCallBack, void*>> callBacks_;
    std::map<std::string, FakeObject> objects_; // by "classNumber.instance"
    std::map<ClassID, InstanceID> nextInstance_;
};

class FakeNodeAgent : public NodeAgent {
public:
    FakeNodeAgent();
    ~FakeNodeAgent() override;

    CallLog log;

    // ---- controls ------------------------------------------------------------
    uint32_t nodeStatus = Starting;
    bool initialized = false;
    // The result initializeNode, signOn and signOffLocalUser answer instead
    // of their work (0: work normally).
    int initializeResult = 0;
    int signOnResult = 0;
    int signOffResult = 0;
    int32_t sdsRole = 0;
    int32_t sdsSubrole = 0;

    // The process agents signed on and not yet off.
    std::vector<FakeProcessAgent*> processes() const;
    const std::vector<std::pair<KomTerminationCallBack, void*>>& terminationCallBacks() const {
        return callBacks_;
    }

    bool isInitialized() const override { return initialized; }
    uint32_t getNodeStatus() const override { return nodeStatus; }
    bool isRegistered(const ProcessAgent* agent) const override;
    int initializeNode(const char* serverType, const char* databasePath, bool systemFiles,
                       bool readOnly) override;
    int finalizeNode() override;
    int signOn(const DskHandle* existing, const char* schemaName, const char* applicationName,
               const char* userCode, const char* password, int16_t accessType, int16_t accessMode,
               ProcessAgent*& agent) override;
    int signOffLocalUser(ProcessAgent& agent) override;
    int causeEvent(const DskObjectId* target, uint32_t eventType, bool immediate,
                   DskParam* userInfo, const DskObjectId* causer, uint32_t kind,
                   uint32_t line) override;
    int registerTerminationCallBack(KomTerminationCallBack callBack, void* value) override;
    int deregisterTerminationCallBack(KomTerminationCallBack callBack, void* value) override;
    int registerNodeRecordTerminationCallBack(ProcessAgent& remote, KomTerminationCallBack callBack,
                                              void* value) override;
    int getSdsInfo(int32_t* role, int32_t* subrole, DskParam* booleanCell) override;
    int sendMgmtRequest(ProcessAgent* agent, const DskObjectId* targetNode, uint32_t group,
                        uint32_t number, uint32_t priority, uint32_t responseType, DskParam* input,
                        DskParam* output) override;

private:
    mutable std::mutex lock_;
    std::vector<FakeProcessAgent*> processes_;
    uint32_t nextReference_ = 1;
    std::vector<std::pair<KomTerminationCallBack, void*>> callBacks_;
};

// Installs a test node agent for the life of the object and puts the
// previous one back afterwards.
class InstalledNodeAgent {
public:
    InstalledNodeAgent() : previous_(installNodeAgent(&agent)) {}
    ~InstalledNodeAgent() { installNodeAgent(previous_); }
    InstalledNodeAgent(const InstalledNodeAgent&) = delete;
    InstalledNodeAgent& operator=(const InstalledNodeAgent&) = delete;

    FakeNodeAgent agent;

private:
    NodeAgent* previous_;
};

// Signs the calling thread on through the entry point (schema "TestSchema",
// application "TestApp") and gives the new agent; null on failure.
FakeProcessAgent* signOnThread(FakeNodeAgent& node);

} // namespace kelptest

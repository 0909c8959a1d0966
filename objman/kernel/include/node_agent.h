// The node agent as the entry points see it: the one agent of this node,
// through which the node starts and ends, processes sign on and off, and
// node-wide requests (events without a process, node-wide termination
// call-backs, management requests) are served. This class holds only what
// the entry points call; every operation answers KOM_ERR_NOT_SUPPORTED
// (1068) until an agent implements it.
//
// The library has a built-in agent of this class (nothing initialised,
// nothing registered) until one is installed. Installing is meant for start
// (the node's own agent) and tests; the installed agent must outlive every
// entry call that may use it. Operations are called from any thread: an
// agent guards its own state.
#pragma once

#include <atomic>
#include <cstdint>

#include "kernel_heap.h"
#include "kom_types.h"
#include "kos_export.h"
#include "kos_net.h"

class KomLog;
class ProcessAgent;

// The settings the node hands to its persistent cache ([KelpClient], or
// [KelpServer] on the server node).
struct CacheSettings {
    static constexpr uint32_t MinObjectCacheSize = 3145728;
    uint32_t objectCacheSizeLimit = 8388608;       // ObjectCacheSizeLimit
    uint32_t objectDeletionSizeThreshold = 8388608 / 20; // ObjectCacheDeletionSizeThreshold
    uint32_t objectDeletionCountThreshold = 500;   // ObjectCacheDeletionCountThreshold
    uint32_t cacheCyclesForIdle = 2;               // CacheCyclesForIdle
    bool inhibitCacheBufferRemoval = false;        // InhibitCacheBufferRemoval
};

class KOS_EXPORT NodeAgent : public KernelHeapObject {
public:
    // Values of the node status.
    enum : uint32_t { Starting = 0, Running = 2, Terminating = 3 };

    NodeAgent() = default;
    virtual ~NodeAgent();
    NodeAgent(const NodeAgent&) = delete;
    NodeAgent& operator=(const NodeAgent&) = delete;

    // ---- state -------------------------------------------------------------------
    virtual bool isInitialized() const;
    virtual uint32_t getNodeStatus() const;
    bool isTerminating() const { return getNodeStatus() == Terminating; }
    // Whether the agent is in the node's process registry.
    virtual bool isRegistered(const ProcessAgent* agent) const;

    // ---- life cycle --------------------------------------------------------------
    // serverType "remoteServer" or "localServer"; databasePath at most 260
    // characters (the caller checks).
    virtual int initializeNode(const char* serverType, const char* databasePath, bool systemFiles,
                               bool readOnly);
    virtual int finalizeNode();
    virtual int setSystemNode(ProcessAgent* caller, bool systemNode);
    virtual bool isSystemStation(const char* logFormat);
    // Writes the constants header of a freshly loaded bootstrap schema
    // (writeRootSchemaDefines).
    virtual int writeDefinesFile(const char* fileName);
    virtual int dump(const char* fileName, int32_t destination, int32_t detail);

    // ---- processes ---------------------------------------------------------------
    // A new local process for the calling thread; existing (may be null)
    // names a process whose user code and password it takes. The agent
    // comes back in agent; the entry binds it to the thread.
    virtual int signOn(const DskHandle* existing, const char* schemaName,
                       const char* applicationName, const char* userCode, const char* password,
                       int16_t accessType, int16_t accessMode, ProcessAgent*& agent);
    // Signs the process off and deletes its agent (0) or leaves it (error).
    virtual int signOffLocalUser(ProcessAgent& agent);
    virtual int asyncSignOffUser(const DskObjectId* processOid);
    virtual int getProcessThreadId(const DskHandle* process, uint32_t* threadId);

    // ---- node-wide services --------------------------------------------------------
    // An event without a process; kind 1 user, 2 synchronised database, 5
    // development environment.
    virtual int causeEvent(const DskObjectId* target, uint32_t eventType, bool immediate,
                           DskParam* userInfo, const DskObjectId* causer, uint32_t kind,
                           uint32_t line);
    // The node's own list of termination call-backs.
    virtual int registerTerminationCallBack(KomTerminationCallBack callBack, void* value);
    virtual int deregisterTerminationCallBack(KomTerminationCallBack callBack, void* value);
    // The list of the client node whose process agent (a server-side one) is
    // given.
    virtual int registerNodeRecordTerminationCallBack(ProcessAgent& remote,
                                                      KomTerminationCallBack callBack, void* value);
    virtual int deregisterNodeRecordTerminationCallBack(ProcessAgent& remote,
                                                        KomTerminationCallBack callBack,
                                                        void* value);
    virtual int getSdsInfo(int32_t* role, int32_t* subrole, DskParam* booleanCell);
    virtual int sendMgmtRequest(ProcessAgent* agent, const DskObjectId* targetNode, uint32_t group,
                                uint32_t number, uint32_t priority, uint32_t responseType,
                                DskParam* input, DskParam* output);

    // ---- caches --------------------------------------------------------------------
    // The node's cache access count: one more on every cache hit and miss;
    // the value after a buffer's creation is the buffer's birth.
    void advanceCacheClock() { _cacheClock.fetch_add(1, std::memory_order_relaxed); }
    uint64_t nextCacheClock() { return _cacheClock.fetch_add(1, std::memory_order_relaxed) + 1; }
    uint64_t cacheClock() const { return _cacheClock.load(std::memory_order_relaxed); }
    // The settings of the node's persistent cache (the base: the defaults).
    virtual CacheSettings getCacheSettings() const;
    // Writes the node's diagnostic dump (caches and processes) to the log;
    // the caches call it before a fatal assertion. The base writes the
    // node's status only.
    virtual void writeNodeDump(KomLog& log);

private:
    std::atomic<uint64_t> _cacheClock{0};
};

// The node agent the entries use: the installed one, else the built-in one.
KOS_EXPORT NodeAgent& nodeAgent();
// Installs the node's agent (null goes back to the built-in one) and returns
// the one installed before. The caller keeps ownership.
KOS_EXPORT NodeAgent* installNodeAgent(NodeAgent* agent);
// Loads the bootstrap schema for kernel version "6.1.4", writes its
// constants header to the file and releases it: the writer's result or the
// load's error. komWriteDefinesFile and the node agent's operation call it.
KOS_EXPORT int writeRootSchemaDefines(const char* fileName);

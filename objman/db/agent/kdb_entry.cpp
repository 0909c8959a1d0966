// The flat entry points through which a deployment tool, loading this library
// by name, writes configuration audit records into a database's journal:
// kdbInitialise -> kdbOpenDatabase -> kdbAuditParasiticData /
// kdbAuditVersionCheck ... -> kdbCloseDatabase -> kdbFinalise. One agent per
// process is made by kdbInitialise; every other entry point refuses any
// other agent with 3011 and touches nothing. No exception leaves an entry
// point. Each "...A" twin forwards its arguments unchanged.
#include <atomic>
#include <new>

#include "db_agent.h"
#include "db_errors.h"
#include "kom_exception.h"
#include "komdb_heap.h"

namespace {

// The process-wide agent (a zev::DbAgent made here), null for none.
std::atomic<zev::DbAgent*> processAgent{nullptr};

zev::DbAgent* checkedAgent(DbAgentInterface* agent) {
    zev::DbAgent* current = processAgent.load(std::memory_order_acquire);
    return agent && agent == current ? current : nullptr;
}

template <class Body>
int entryPoint(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return DB_ERR_NO_MEMORY;
    } catch (const KomException& e) {
        return e.errorNumber();
    } catch (...) {
        return DB_ERR_NO_MEMORY; // nothing else is thrown by the engine
    }
}

} // namespace

extern "C" {

KOS_EXPORT int kdbInitialise(const char* path, uint32_t flags, DbAgentInterface** agent) {
    return entryPoint([&] {
        zev::DbAgent* made = nullptr;
        try {
            made = new zev::DbAgent();
        } catch (const std::bad_alloc&) {
        }
        processAgent.store(made, std::memory_order_release);
        if (agent) *agent = made;
        if (!made) return DB_ERR_NO_MEMORY;
        // A failed initialisation keeps the agent: kdbFinalise ends it.
        return made->initialize("schema", path, flags);
    });
}

KOS_EXPORT int kdbOpenDatabase(DbAgentInterface* agent, const char* userName, const char*,
                               uint16_t mode, uint16_t usage, DskHandle** handle) {
    return entryPoint([&] {
        if (!handle) return DB_ERR_WRONG_FORMAT;
        void* memory = zev::heap().alloc(sizeof(DskHandle), false);
        if (!memory) return DB_ERR_NO_MEMORY;
        DskHandle* made = new (memory) DskHandle();
        zev::DbAgent* checked = checkedAgent(agent);
        if (!checked) {
            zev::heap().free(memory);
            return DB_ERR_INVALID_USER;
        }
        *handle = made;
        int result = checked->userSignOn(*made, userName, mode, usage, false);
        if (result != 0) {
            *handle = nullptr;
            zev::heap().free(memory);
        }
        return result;
    });
}

KOS_EXPORT int kdbCloseDatabase(DbAgentInterface* agent, DskHandle* handle) {
    return entryPoint([&] {
        zev::DbAgent* checked = checkedAgent(agent);
        if (!checked || !handle) return DB_ERR_INVALID_USER;
        int result = checked->userSignOff(*handle);
        zev::heap().free(handle);
        return result;
    });
}

KOS_EXPORT int kdbAuditParasiticData(DbAgentInterface* agent, const char* libraryName,
                                     const char* entryName, uint32_t length, const void* data) {
    return entryPoint([&] {
        zev::DbAgent* checked = checkedAgent(agent);
        if (!checked) return DB_ERR_INVALID_USER;
        return checked->auditParasiticData(libraryName, entryName, length, data);
    });
}

KOS_EXPORT int kdbAuditVersionCheck(DbAgentInterface* agent, const char* libraryName,
                                    const char* entryName, uint32_t length, const void* data) {
    return entryPoint([&] {
        zev::DbAgent* checked = checkedAgent(agent);
        if (!checked) return DB_ERR_INVALID_USER;
        int result = checked->auditVersionCheck(libraryName, entryName, length, data);
        // The record is complete in a closed journal once the journal has
        // switched.
        return result != 0 ? result : checked->closeCurrentJournal();
    });
}

KOS_EXPORT int kdbFinalise(DbAgentInterface* agent) {
    return entryPoint([&] {
        zev::DbAgent* checked = checkedAgent(agent);
        if (!checked) return DB_ERR_INVALID_USER;
        processAgent.store(nullptr, std::memory_order_release);
        int result = checked->finalize();
        DbAgentInterface::destroy(checked);
        return result;
    });
}

KOS_EXPORT int kdbInitialiseA(const char* path, uint32_t flags, DbAgentInterface** agent) {
    return kdbInitialise(path, flags, agent);
}

KOS_EXPORT int kdbOpenDatabaseA(DbAgentInterface* agent, const char* userName,
                                const char* reserved, uint16_t mode, uint16_t usage,
                                DskHandle** handle) {
    return kdbOpenDatabase(agent, userName, reserved, mode, usage, handle);
}

KOS_EXPORT int kdbCloseDatabaseA(DbAgentInterface* agent, DskHandle* handle) {
    return kdbCloseDatabase(agent, handle);
}

KOS_EXPORT int kdbAuditParasiticDataA(DbAgentInterface* agent, const char* libraryName,
                                      const char* entryName, uint32_t length, const void* data) {
    return kdbAuditParasiticData(agent, libraryName, entryName, length, data);
}

KOS_EXPORT int kdbAuditVersionCheckA(DbAgentInterface* agent, const char* libraryName,
                                     const char* entryName, uint32_t length, const void* data) {
    return kdbAuditVersionCheck(agent, libraryName, entryName, length, data);
}

KOS_EXPORT int kdbFinaliseA(DbAgentInterface* agent) { return kdbFinalise(agent); }

} // extern "C"

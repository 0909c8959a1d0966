// What the management requests use of the libraries above this one: the
// proxy library's application starter and the thin-client request service of
// an application server. The object manager (or the program hosting it)
// registers its implementation at start-up; until then the built-in one
// answers: no application server, and the application starter bound by name
// in the proxy library.
//
// Threads: register before requests arrive; the registered object is read
// with acquire ordering and must outlive every request (it is never freed
// here).
#pragma once

#include <cstddef>
#include <cstdint>

#include "dsk_param.h"
#include "dsk_types.h"
#include "kos_export.h"

// The application-start record handed to the proxy library's
// startFirstApplication. An in-memory record between libraries (it carries
// two text pointers), zeroed by the caller before use.
#pragma pack(push, 1)
struct AppStartRecord {
    uint32_t flag;         // 1 when parameter holds a start parameter object
    uint32_t reserved[3];  // left 0 by the caller
    const char* firstText; // optional texts, null when absent
    const char* secondText;
    DskObjectId parameter; // the start parameter object
    DskObjectId process;   // filled by the call: the started application's process
};
#pragma pack(pop)
static_assert(offsetof(AppStartRecord, firstText) == 16);
static_assert(offsetof(AppStartRecord, secondText) == 24);
static_assert(offsetof(AppStartRecord, parameter) == 32);
static_assert(offsetof(AppStartRecord, process) == 46);
static_assert(sizeof(AppStartRecord) == 60);

// The proxy library's entry point, bound by name.
extern "C" {
using StartFirstApplicationFn = int (*)(const char* schemaName, const char* applicationName,
                                        AppStartRecord* record);
}

// The thin-client request that asks the presentation client for its command
// line.
constexpr uint32_t KELP_CLIENT_REQUEST_COMMAND_LINE = 36;

class KOS_EXPORT MgmtKernelServices {
public:
    MgmtKernelServices() = default;
    virtual ~MgmtKernelServices();
    MgmtKernelServices(const MgmtKernelServices&) = delete;
    MgmtKernelServices& operator=(const MgmtKernelServices&) = delete;

    // Whether this process is an application server serving presentation
    // clients. Built in: false (this process has no thin-client service).
    virtual bool isAppServer();
    // Sends an OS request to the presentation client that the calling thread
    // serves and waits for its answer in out; 0 when the client carried it
    // out. Built in: 14147 (no thin-client link).
    virtual int callKelpClient(uint32_t request, DskParam* in, DskParam* out);
    // Starts the first application of a new process for the schema and the
    // application; the record says what the caller passes and receives the
    // started process. Built in: binds startFirstApplication in the library
    // proxyLibraryName() names (loaded now): 1006 when it does not load,
    // 1008 when the entry point is missing; else the entry point's result.
    virtual int startFirstApplication(const char* schemaName, const char* applicationName,
                                      AppStartRecord& record);

protected:
    // The library that exports startFirstApplication: "komobj".
    virtual const char* proxyLibraryName() const;
};

// Registers the services the management requests use; null goes back to the
// built-in ones. The caller keeps ownership.
KOS_EXPORT void setMgmtKernelServices(MgmtKernelServices* services);
// The registered services, else the built-in ones.
KOS_EXPORT MgmtKernelServices& mgmtKernelServices();

// Management requests of groups 7 (node and process questions) and 8
// (distribution), answered from this process's OS services.
#include "mgmt_requests.h"

#include <algorithm>
#include <cstring>
#include <limits.h>
#include <new>

#include "distrib_mgmt.h"
#include "intl_text.h"
#include "kelp_string.h"
#include "kom_exception.h"
#include "kom_log.h"
#include "kos_config.h"
#include "kos_process.h"
#include "mgmt_kernel_services.h"
#include "param_copy.h"
#include "service_client.h"

namespace {

constexpr int ErrBadParameter = MGMT_ERR_BAD_PARAMETER;
constexpr int ErrUnexpected = 3; // an exception other than the system's own

// Who sent a request: this process, or another node with the sender's rights.
struct Caller {
    bool remote;
    uint32_t rights;

    bool isAdministrator() const { return !remote || (rights & MGMT_RIGHT_ADMINISTRATOR); }
};

int refuse(uint32_t request) {
    komLog("Management request %u from another node refused: it needs the administrative right",
           request);
    return MGMT_ERR_NEEDS_ADMINISTRATOR;
}

// ---------------------------------------------------------------------------
// Cells

// Entry index of a parameter list that must hold at least count entries.
int listEntries(DskParam* list, unsigned count) {
    if (!list || list->header.format != DSKPARAMLIST) return ErrBadParameter;
    const DskParamList& entries = list->body.parameterList;
    if (entries.entries < count || entries.entries > DSKPARAMLIST_MAX_ENTRIES)
        return ErrBadParameter;
    for (unsigned i = 0; i < count; ++i)
        if (!entries.param[i]) return ErrBadParameter;
    return 0;
}

DskParam* entry(DskParam* list, unsigned index) {
    return list->body.parameterList.param[index];
}

// An entry beyond the required ones: null when the list does not hold it.
DskParam* optionalEntry(DskParam* list, unsigned index) {
    const DskParamList& entries = list->body.parameterList;
    return index < entries.entries ? entries.param[index] : nullptr;
}

int readText(const DskParam* cell, KelpTextString& text) {
    if (!cell) return ErrBadParameter;
    return text.copyFromDskParam(cell);
}

// Stores a text answer into a result cell that can take a copy: handler-held
// or untyped cells through their handler, caller buffers and inline texts by
// copying. Any other cell is refused, since it would have to point at a text
// that does not outlive the request.
int storeText(DskParam* cell, const char* text, uint32_t length) {
    if (!cell) return ErrBadParameter;
    switch (cell->header.format) {
    case DSKANY:
    case DSKKELPSTRING:
    case DSKSTRING:
    case DSKCHARBLOCKPOINTER:
        break;
    case DSKCSTRING:
        if (!cell->body.pText) return ErrBadParameter;
        break;
    default:
        komLog("Management request: result cell of format %u can't take a text",
               unsigned(cell->header.format));
        return ErrBadParameter;
    }
    int rc = paramcpy(cell, text, length);
    if (rc == 0) cell->header.more = 0;
    return rc;
}

int storeText(DskParam* cell, const char* text) {
    return storeText(cell, text, uint32_t(std::strlen(text)));
}

void setInteger(DskParam* cell, int32_t value) {
    cell->header.format = DSKINTEGER;
    cell->header.usage = USAGE_CONSTANT;
    cell->header.more = 0;
    cell->body.integer = value;
}

void setBoolean(DskParam* cell, bool value) {
    cell->header.format = DSKBOOLEAN;
    cell->header.usage = USAGE_CONSTANT;
    cell->header.more = 0;
    cell->body.boolean = value ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Requests

// Requests 10 and 15: entry 0 (Boolean) says set or get, entry 1 (Integer)
// holds the code.
int exitCodeRequest(uint32_t request, DskParam* param, const Caller& caller,
                    int (*exchange)(bool, int&)) {
    if (int rc = listEntries(param, 2)) return rc;
    DskParam* set = entry(param, 0);
    DskParam* code = entry(param, 1);
    if (set->header.format != DSKBOOLEAN || code->header.format != DSKINTEGER)
        return ErrBadParameter;
    if (set->body.boolean) {
        if (!caller.isAdministrator()) return refuse(request);
        int value = code->body.integer;
        exchange(true, value);
        return 0;
    }
    int value = 0;
    exchange(false, value);
    setInteger(code, value);
    return 0;
}

// Request 11. The platform's limit, not a fixed short buffer, decides which
// names can be read; a failed read answers the default.
int computerNameRequest(DskParam* result) {
    if (!result) return ErrBadParameter;
    char name[HOST_NAME_MAX + 2];
    std::strcpy(name, MGMT_DEFAULT_COMPUTER_NAME);
    uint32_t size = sizeof name - 1;
    if (!kosGetComputerNameAppServer(name, size)) std::strcpy(name, MGMT_DEFAULT_COMPUTER_NAME);
    return storeText(result, name);
}

bool isBlank(char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

// The whole of [text, text + length) is the name, ignoring case.
bool sameName(const char* text, size_t length, const KelpTextString& name) {
    return length != 0 && length == name.length() &&
           intlStrnicmp(text, name.c_string(), uint32_t(length)) == 0;
}

// An allowing value is "<schema>" (every application of the schema) or
// "<schema>, <application>". Names must match whole, never as a prefix.
bool valueAllows(const char* value, const KelpTextString& schema,
                 const KelpTextString& application) {
    const char* p = value;
    while (isBlank(*p))
        ++p;
    const char* schemaName = p;
    while (*p && *p != ',' && !isBlank(*p))
        ++p;
    if (!sameName(schemaName, size_t(p - schemaName), schema)) return false;
    while (isBlank(*p))
        ++p;
    if (!*p) return true;
    if (*p != ',') return false;
    ++p;
    while (isBlank(*p))
        ++p;
    const char* applicationName = p;
    const char* end = p + std::strlen(p);
    while (end > applicationName && isBlank(end[-1]))
        --end;
    return sameName(applicationName, size_t(end - applicationName), application);
}

// Whether [KelpClient] lets other nodes start the application: the switch
// AllowRemoteStartApp, then any key whose name begins with
// "AllowRemoteSchemaAndApp" whose value allows the pair.
bool remoteStartAllowed(const KelpTextString& schema, const KelpTextString& application) {
    static constexpr char Section[] = "KelpClient";
    static constexpr char KeyPrefix[] = "AllowRemoteSchemaAndApp";
    constexpr uint32_t PrefixLength = sizeof KeyPrefix - 1;
    constexpr uint32_t MaxKeyNames = 32000;

    const char* file = getIniFileName();
    if (!getIniFileBooleanParam(file, Section, "AllowRemoteStartApp", false, false)) return false;
    KelpTextString keys;
    kosGetProfileString(file, Section, nullptr, "", keys);
    const char* p = keys.c_string();
    const char* end = p + std::min(keys.length(), MaxKeyNames);
    while (p < end && *p) {
        size_t length = strnlen(p, size_t(end - p));
        if (length >= PrefixLength && intlStrnicmp(p, KeyPrefix, PrefixLength) == 0) {
            KelpTextString key(p, uint32_t(length));
            char value[128] = {};
            getIniFileStringParam(file, Section, key.c_string(), "", false, value, sizeof value);
            if (valueAllows(value, schema, application)) return true;
        }
        p += length + 1;
    }
    return false;
}

// Requests 13 and 14: schema, application, [start parameter,] two optional
// texts; the answer is the started application's process.
int startAppRequest(uint32_t request, DskParam* param, DskParam* result) {
    bool withParameter = request == MGMT_NODE_START_APP_WITH_PARAM;
    unsigned required = withParameter ? 3 : 2;
    if (int rc = listEntries(param, required)) return rc;
    if (!result) return ErrBadParameter;

    KelpTextString schema;
    KelpTextString application;
    if (int rc = readText(entry(param, 0), schema)) return rc;
    if (int rc = readText(entry(param, 1), application)) return rc;

    AppStartRecord record;
    std::memset(&record, 0, sizeof record);
    if (withParameter) {
        const DskParam* object = entry(param, 2);
        if (object->header.format == DSKOBJECTID) {
            record.parameter = object->body.oid;
        } else if (object->header.format == DSKSHORTOBJECTID) {
            // A short identifier fills the class and instance only.
            record.parameter.classId = object->body.shortOid.classId;
            record.parameter.instId = object->body.shortOid.instId;
        } else {
            return ErrBadParameter;
        }
        record.flag = 1;
    }

    if (!remoteStartAllowed(schema, application)) return MGMT_ERR_REMOTE_START_NOT_ALLOWED;

    KelpTextString texts[2];
    const char* textPointers[2] = {nullptr, nullptr};
    for (unsigned i = 0; i < 2; ++i) {
        const DskParam* text = optionalEntry(param, required + i);
        if (!text) continue;
        if (int rc = readText(text, texts[i])) return rc;
        textPointers[i] = texts[i].c_string();
    }
    record.firstText = textPointers[0];
    record.secondText = textPointers[1];

    if (int rc = mgmtKernelServices().startFirstApplication(schema.c_string(),
                                                            application.c_string(), record))
        return rc;
    result->header.format = DSKOBJECTID;
    result->header.usage = USAGE_CONSTANT;
    result->header.more = 0;
    result->body.oid = record.process;
    return 0;
}

int nodeRequest(uint32_t request, DskParam* param, DskParam* result, const Caller& caller) {
    switch (request) {
    case MGMT_NODE_GET_COMMAND_LINE:
        if (!caller.isAdministrator()) return refuse(request);
        return storeText(result, kosGetCommandLine());
    case MGMT_NODE_OS_PROCESS_ID:
        if (!result) return ErrBadParameter;
        setInteger(result, int32_t(kosGetProcessId()));
        return 0;
    case MGMT_NODE_GET_ENVIRONMENT_VARIABLE: {
        if (!caller.isAdministrator()) return refuse(request);
        KelpTextString name;
        if (int rc = readText(param, name)) return rc;
        KelpTextString value;
        kosGetEnvironmentVariable(name.c_string(), value);
        return storeText(result, value.c_string(), value.length());
    }
    case MGMT_NODE_GET_TEMP_PATH: {
        KelpTextString path;
        kosGetTempPath(path);
        return storeText(result, path.c_string(), path.length());
    }
    case MGMT_PROCESS_GET_OS_PLATFORM:
    case MGMT_NODE_GET_OS_PLATFORM: {
        OSVersionInfo info{};
        if (request == MGMT_PROCESS_GET_OS_PLATFORM)
            kosGetVersionRemote(&info);
        else
            kosGetVersion(&info);
        return formatOSPlatform(info, param, result);
    }
    case MGMT_NODE_GET_CHARACTER_SIZE:
        if (!result) return ErrBadParameter;
        setInteger(result, 1);
        return 0;
    case MGMT_NODE_GET_LINE_DELIMITER:
        return storeText(result, "\r\n");
    case MGMT_NODE_IS_SERVICE:
        if (!result) return ErrBadParameter;
        setBoolean(result, isRunAsService(nullptr));
        return 0;
    case MGMT_NODE_USER_EXIT_CODE:
        return exitCodeRequest(request, param, caller, userExitCode);
    case MGMT_NODE_SET_SYSTEM_EXIT_CODE:
        return exitCodeRequest(request, param, caller, systemExitCode);
    case MGMT_NODE_GET_COMPUTER_NAME:
        return computerNameRequest(result);
    case MGMT_NODE_PROCESS_DUMP:
        if (!caller.isAdministrator()) return refuse(request);
        kosProcessDump(ProcessDumpFullMemory);
        return 0;
    case MGMT_NODE_START_APP:
    case MGMT_NODE_START_APP_WITH_PARAM:
        return startAppRequest(request, param, result);
    case MGMT_PROCESS_GET_COMMAND_LINE: {
        if (!caller.isAdministrator()) return refuse(request);
        MgmtKernelServices& services = mgmtKernelServices();
        if (!services.isAppServer()) return storeText(result, kosGetCommandLine());
        if (!param ||
            (param->header.format != DSKOBJECTID && param->header.format != DSKSHORTOBJECTID))
            return ErrBadParameter;
        return services.callKelpClient(KELP_CLIENT_REQUEST_COMMAND_LINE, param, result);
    }
    case MGMT_NODE_GET_PATH_SEPARATOR:
        return storeText(result, "\\");
    default:
        return MGMT_ERR_UNKNOWN_REQUEST;
    }
}

// Runs a request at a library boundary: no exception leaves it.
template <class F> int guarded(F&& run) {
    try {
        return run();
    } catch (const KomException& e) {
        return e.errorNumber();
    } catch (const std::bad_alloc&) {
        return KOS_ERR_NO_MEMORY;
    } catch (...) {
        komLog("Management request: unexpected exception caught");
        return ErrUnexpected;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// OS platform

KOS_EXTERN_C int formatOSPlatform(const OSVersionInfo& info, DskParam* list, DskParam* result) {
    return guarded([&]() -> int {
        if (int rc = listEntries(list, 2)) return rc;
        if (!result) return ErrBadParameter;
        int32_t platform = int32_t(info.platform);
        int32_t code = 0;
        int32_t kind = 0;
        char text[32] = {};
        switch (platform) {
        case 1:
            code = 18;
            kind = 1;
            if (info.major > 4 || (info.major == 4 && info.minor > 10))
                std::strcpy(text, "Me");
            else if (info.major == 4 && info.minor > 0)
                std::strcpy(text, "98");
            else
                std::strcpy(text, "95");
            break;
        case 2:
        case 3:
        case -2:
        case -3:
        case -4:
            code = platform == 2 ? 17 : platform == 3 ? 19 : platform == -2 ? 33 : 34;
            kind = platform == -2 || platform == -4 ? 2 : 1;
            intlSprintf(text, "%u.%u", info.major, info.minor);
            break;
        default:
            komLog("formatOSPlatform: platformId==%d", platform);
            break;
        }
        if (int rc = storeText(entry(list, 0), text)) return rc;
        setInteger(entry(list, 1), kind);
        setInteger(result, code);
        return 0;
    });
}

// ---------------------------------------------------------------------------
// Entry points

KOS_EXTERN_C int komsuppMgmtRequest(uint32_t request, DskParam* param, DskParam* result) {
    return guarded([&] { return nodeRequest(request, param, result, Caller{false, 0}); });
}

KOS_EXTERN_C int processUtilMgmtRequest(uint32_t group, uint32_t request, DskParam* param,
                                        DskParam* result, uint32_t callerRights) {
    return guarded([&] {
        switch (group) {
        case MGMT_GROUP_NODE:
            return nodeRequest(request, param, result, Caller{true, callerRights});
        case MGMT_GROUP_DISTRIBUTION:
            return distmgmtMgmtRequest(request, param, result);
        default:
            return int(MGMT_ERR_UNKNOWN_GROUP);
        }
    });
}

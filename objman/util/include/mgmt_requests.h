// Management requests: the receiving end of the language's Node and Process
// questions about a node's operating system (command line, environment,
// temporary directory, OS platform, computer name), its exit codes, its
// process dump and the start of an application in it. A request is a number,
// a parameter cell and a result cell, answered from this process's OS
// services on the calling thread; nothing here keeps state.
//
// Local requests come through komsuppMgmtRequest and are trusted like the
// rest of the process. Requests from another node come through
// processUtilMgmtRequest with the rights of the requesting user, which the
// object manager takes from the authenticated peer: reading the command line
// or the environment, setting an exit code and forcing a dump need
// MGMT_RIGHT_ADMINISTRATOR there and are refused with 5902 without it.
//
// Text answers go into handler-held, untyped (5), nul-terminated buffer (1),
// inline (2) or character-block (14) result cells; Integer and Boolean
// answers make the result cell a DSKINTEGER or DSKBOOLEAN with usage 0. A
// failure leaves the result cell as it was.
#pragma once

#include <cstdint>

#include "dsk_param.h"
#include "kos_export.h"
#include "kos_services.h"

// Request groups handled here.
enum : uint32_t {
    MGMT_GROUP_NODE = 7,
    MGMT_GROUP_DISTRIBUTION = 8,
};

// Requests of group 7.
enum : uint32_t {
    MGMT_NODE_GET_COMMAND_LINE = 1,
    MGMT_NODE_OS_PROCESS_ID = 2,
    MGMT_NODE_GET_ENVIRONMENT_VARIABLE = 3,
    MGMT_NODE_GET_TEMP_PATH = 4,
    MGMT_PROCESS_GET_OS_PLATFORM = 5,
    MGMT_NODE_GET_OS_PLATFORM = 6,
    MGMT_NODE_GET_CHARACTER_SIZE = 7,
    MGMT_NODE_GET_LINE_DELIMITER = 8,
    MGMT_NODE_IS_SERVICE = 9,
    MGMT_NODE_USER_EXIT_CODE = 10,
    MGMT_NODE_GET_COMPUTER_NAME = 11,
    MGMT_NODE_PROCESS_DUMP = 12,
    MGMT_NODE_START_APP = 13,
    MGMT_NODE_START_APP_WITH_PARAM = 14,
    MGMT_NODE_SET_SYSTEM_EXIT_CODE = 15,
    MGMT_PROCESS_GET_COMMAND_LINE = 16,
    MGMT_NODE_GET_PATH_SEPARATOR = 20,
};

// Rights of the user who sent a request from another node.
enum : uint32_t {
    MGMT_RIGHTS_NONE = 0,
    MGMT_RIGHT_ADMINISTRATOR = 0x1,
};

// Error numbers of the management requests.
enum : int {
    MGMT_ERR_BAD_PARAMETER = 1000,
    MGMT_ERR_UNKNOWN_GROUP = 5900,
    MGMT_ERR_UNKNOWN_REQUEST = 5901,
    MGMT_ERR_NEEDS_ADMINISTRATOR = 5902,
    MGMT_ERR_REMOTE_START_NOT_ALLOWED = 14139,
};

// The computer name answered when the platform's name can't be read.
constexpr const char* MGMT_DEFAULT_COMPUTER_NAME = "localhost";

// A request of group 7 from this process.
KOS_EXTERN_C int komsuppMgmtRequest(uint32_t request, DskParam* param, DskParam* result);
// A request from another node, with the rights of the user who sent it:
// group 7 as komsuppMgmtRequest (under the rights above), group 8 to
// distmgmtMgmtRequest, other groups 5900.
KOS_EXTERN_C int processUtilMgmtRequest(uint32_t group, uint32_t request, DskParam* param,
                                        DskParam* result, uint32_t callerRights);
// Formats an OS version: entry 0 of the list (a DSKPARAMLIST of at least two
// entries) receives the platform's text, entry 1 an Integer kind, the result
// an Integer OS code. An unknown platform id answers an empty text, kind 0
// and code 0 and logs it. Returns 0, 1000 for a missing list or result, or
// the error of storing the text (the Integer entries are then not written).
KOS_EXTERN_C int formatOSPlatform(const OSVersionInfo& info, DskParam* list, DskParam* result);

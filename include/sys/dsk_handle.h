// Handles of signed-on processes and nodes, shared by the database, the
// object manager and the server.
//
// DskHandle is the handle a sign-on fills and every later call presents: a
// slot and a reference naming that one sign-on. The reference is never an
// address: a handle is matched against the slot's occupant (slot and
// reference) before anything is touched, so a stale, copied or forged
// handle is refused. In memory it is 8 bytes (u16, padding, u32); as
// exchanged it is the 6 bytes u16, u32, serialised field by field.
//
// DskHandleEx is the process or node handle that every server entry takes
// first and every remote call header carries: the object manager's slot and
// reference (the reference is not 0 while the process is signed on), the
// remote-call handle of the process's RPC user (of the node entry, in a node
// handle) and a user context. Packed, 22 bytes, as exchanged.
#pragma once

#include <cstddef>
#include <cstdint>

struct DskHandle {
    uint16_t slot = 0;
    uint32_t user = 0; // 0: no user
};

static_assert(sizeof(DskHandle) == 8);
static_assert(offsetof(DskHandle, user) == 4);

#pragma pack(push, 1)

// A handle of a network, node or RPC user: an index into a table (-1: no
// handle) and a word that tells reuses of the same index apart. Two handles
// match when their ids are equal and their second words are equal or
// either is -1.
struct KclHandle {
    int32_t id = -1;
    int32_t use = -1;
};

struct DskHandleEx {
    uint16_t slot = 0;
    uint32_t reference = 0;
    KclHandle rpcHandle;
    uint64_t userContext = 0;
};

#pragma pack(pop)

static_assert(sizeof(KclHandle) == 8);
static_assert(sizeof(DskHandleEx) == 22);
static_assert(offsetof(DskHandleEx, reference) == 2);
static_assert(offsetof(DskHandleEx, rpcHandle) == 6);
static_assert(offsetof(DskHandleEx, userContext) == 14);

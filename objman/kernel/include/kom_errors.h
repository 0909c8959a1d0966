// Error numbers of the object manager's entry points and helpers. Each has
// a text in the message file (the entry tests check it).
#pragma once

enum : int {
    KOM_ERR_NO_MEMORY = -100,
    KOM_ERR_OBJECT_NOT_FOUND = 4,
    KOM_ERR_WRONG_FORMAT = 1000,    // a cell of the wrong format
    KOM_ERR_INITIALIZE = 1001,      // node initialisation refused (path too long)
    KOM_ERR_INVALID_REQUEST = 1002, // an argument value out of range
    KOM_ERR_METHOD_NOT_FOUND = 1010,
    KOM_ERR_PROPERTY_NOT_FOUND = 1011,
    KOM_ERR_OBJECT_LOCKED = 1027,
    KOM_ERR_TEXT_TOO_LONG = 1035,     // a text does not fit its destination
    KOM_ERR_INVALID_HANDLE = 1042,    // the process agent is no longer registered
    KOM_ERR_INVALID_CLASS = 1046,     // class number outside 1 to 20479
    KOM_ERR_NOT_SUPPORTED = 1068,     // no agent implements the operation yet
    KOM_ERR_BINARY_TOO_LONG = 1091,   // bytes do not fit their destination
    KOM_ERR_ALREADY_SIGNED_ON = 1103, // the calling thread already has a process
    KOM_ERR_DEFERRED = 1205,          // a deferred result, treated like 0 by senders
    KOM_ERR_NOT_SIGNED_ON = 1219,     // the calling thread has no process
    KOM_ERR_PROHIBITED = 1271,        // the process is prohibited from the operation
    KOM_ERR_FOREIGN_EXCEPTION = 4038, // an exception of another kind reached an entry
};

// The longest database path a node accepts.
constexpr unsigned KOM_MAX_PATH = 260;
// Class numbers a database message may address: 1 to this.
constexpr unsigned KOM_MAX_CLASS_NUMBER = 20479;

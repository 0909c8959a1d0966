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
    KOM_ERR_DESCRIPTOR_MISMATCH = 1014, // a descriptor out of step, or a type it cannot serve
    KOM_ERR_CACHE_FULL = 1018,        // the object cache cannot provide the space
    KOM_ERR_NOT_IN_TRANSACTION = 1026,
    KOM_ERR_OBJECT_LOCKED = 1027,
    KOM_ERR_TEXT_TOO_LONG = 1035,     // a text does not fit its destination
    KOM_ERR_INVALID_HANDLE = 1042,    // the process agent is no longer registered
    KOM_ERR_NO_COLL_HEADER = 1045,    // a collection block's header is not in the cache
    KOM_ERR_INVALID_CLASS = 1046,     // class number outside 1 to 20479
    KOM_ERR_NOT_SUPPORTED = 1068,     // no agent implements the operation yet
    KOM_ERR_OBJECT_DELETED = 1072,    // the object's image is deleted
    KOM_ERR_BINARY_TOO_LONG = 1091,   // bytes do not fit their destination
    KOM_ERR_SUBOBJECT_OWNER = 1097,   // a slob or blob of an owner that is itself a sub-object
    KOM_ERR_ALREADY_SIGNED_ON = 1103, // the calling thread already has a process
    KOM_ERR_OWNER_NOT_READ = 1142,    // the owner of a sub-object collection could not be read
    KOM_ERR_DEFERRED = 1205,          // a deferred result, treated like 0 by senders
    KOM_ERR_INVERSE_NOT_FOUND = 1212,
    KOM_ERR_PERSISTENT_TO_TRANSIENT = 1215,
    KOM_ERR_ABSTRACT_METHOD = 1216,   // an abstract method was called
    KOM_ERR_NOT_SIGNED_ON = 1219,     // the calling thread has no process
    KOM_ERR_NO_SCHEMA_TYPE = 1232,    // a property or primitive type without schema type
    KOM_ERR_NO_MEMBER_TYPE = 1233,    // an inverse or member type missing
    KOM_ERR_BAD_BUFFER_TYPE = 1247,
    KOM_ERR_METHOD_NEEDS_RECOMPILE = 1249, // an external method without a library
    KOM_ERR_PROHIBITED = 1271,        // the process is prohibited from the operation
    KOM_ERR_REMOTE_ONLY_UPDATE = 1276, // a persistent update in a remote transaction only
    KOM_ERR_SHARED_TO_TRANSIENT = 1289,
    KOM_ERR_OBJECT_IS_DIRTY = 1294,
    // Passed on from the server agents.
    KOM_ERR_DB_ENTRY_EXISTS = 3016,       // a creation of an object the server has
    KOM_ERR_DB_SIZE_MISMATCH = 3039,
    KOM_ERR_DB_EDITION_INVALID = 3048,    // the image sent is newer than the database's
    KOM_ERR_DB_EDITION_OUT_OF_DATE = 3049,
    KOM_ERR_DB_BUFFER_TOO_SMALL = 3115,   // the image's length then holds the length needed
    KOM_ERR_DB_NOT_CURRENT = 3136,        // the cached copy must be discarded
    KOM_ERR_REMOTE_DISCONNECTED = 3504,
    KOM_ERR_DECIMAL_OVERFLOW = 4033,
    KOM_ERR_FOREIGN_EXCEPTION = 4038, // an exception of another kind reached an entry
    KOM_ERR_DECIMAL_TRUNCATED = 4043, // raised as a continuable exception before a cut store
};

// The longest database path a node accepts.
constexpr unsigned KOM_MAX_PATH = 260;
// Class numbers a database message may address: 1 to this.
constexpr unsigned KOM_MAX_CLASS_NUMBER = 20479;

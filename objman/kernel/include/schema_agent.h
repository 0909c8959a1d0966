// What the object caches ask of the schema side: for the owner of a
// sub-object collection, the class agent of the owner's class (found in the
// process's schema agent), which reads the owner's buffer and tells whether
// the owner's image already records the sub-object. The schema and class
// agents of their own subsystems implement these; the test agents stand in
// for them until then.
#pragma once

#include <cstdint>

#include "dsk_buffer.h"
#include "kos_export.h"

class CacheBuffer;
class ObjectCacheMgr;
class ProcessAgent;

class KOS_EXPORT ClassAgent {
public:
    virtual ~ClassAgent();
    // Reads the object's buffer through the cache without a lock: 0 with
    // the buffer nailed once for the caller, or an error.
    virtual int readInstanceBuffer(const DskObjectId& oid, CacheBuffer*& buffer, ProcessAgent* pa,
                                   ObjectCacheMgr* cache) = 0;
    // Whether the owner image's bitmap of the sub-object's level has the
    // sub-object's bit set.
    virtual bool getSubObjBit(const DskObjectId& subObject, const DskBuffer& owner) = 0;
};

class KOS_EXPORT SchemaAgent {
public:
    virtual ~SchemaAgent();
    // The open class agent of the class number, or none.
    virtual ClassAgent* findClassAgent(uint16_t classNo) = 0;
};

// What the kernel asks of the schema side. The object caches ask, for the
// owner of a sub-object collection, the class agent of the owner's class;
// the descriptors ask their schema agent for libraries, interpreter entry
// points, class relations and schema levels, and their class agent for the
// method descriptors of a hierarchy. The schema and class agents of their
// own subsystems implement these; until then the bodies here answer 1068
// (or nothing), and the test agents stand in.
#pragma once

#include <cstdint>

#include "dsk_buffer.h"
#include "kos_export.h"

class CacheBuffer;
class ClassDesc;
class DllDesc;
class DskClass;
class DskDeltaInfo;
class DskMethod;
class MethodDesc;
class ObjectCacheMgr;
class ProcessAgent;
class SchemaAgent;
struct DskParam;

// The interpreter's entry points, bound by name in the interpreter library.
// Language methods of classes: (0, method object, the process's interpreter
// context, receiver's buffer, parameters, result); of primitive types: (0,
// method object, context, primitive type number, receiver's value,
// parameters, result); a process's interruption: (process object, code).
extern "C" {
using InterpExecuteEntry = int (*)(int32_t zero, const ShortDskObjectId* method, void* context,
                                   DskBuffer* receiver, DskParam* parameters, DskParam* result);
using InterpPrimitiveOpEntry = int (*)(int32_t zero, const ShortDskObjectId* method, void* context,
                                       int32_t primitiveType, DskParam* receiver,
                                       DskParam* parameters, DskParam* result);
using InterpProcessSendMessageEntry = int (*)(const DskObjectId* process, int32_t code);
}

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

    // ---- what the method descriptors ask (base: none, 1068) ----
    virtual SchemaAgent* getSchemaAgent();
    // The descriptor of (type number, method number) in the agent's
    // hierarchy: 0 with null when there is none.
    virtual int getMethodDesc(uint16_t typeNo, uint16_t methodNo, MethodDesc*& desc);
    // The nearest method of that name in the classes above the type: 0 with
    // null when there is none.
    virtual int findSuperMethod(uint16_t typeNo, const char* name, MethodDesc*& desc);
};

class KOS_EXPORT SchemaAgent {
public:
    virtual ~SchemaAgent();
    // The open class agent of the class number, or none.
    virtual ClassAgent* findClassAgent(uint16_t classNo) = 0;

    // ---- kinds ----
    virtual bool isMemorySchemaAgent() const;
    virtual uint16_t getSchemaNo() const;
    // The schema object's identifier (null in the base).
    virtual DskObjectId getSchemaOid() const;

    // ---- classes ----
    // Whether subNo is superNo or a subclass of it.
    virtual int classInheritsFrom(uint16_t subNo, uint16_t superNo, ProcessAgent* pa, bool& out);
    // The schema level of a class: 1 for a class of the root schema.
    virtual int getScmLvlForCls(const DskClass& cls, uint32_t& level);
    // Whether the change description is the one the agent works in.
    virtual bool isDelta(const DskDeltaInfo& delta) const;
    // The open root class descriptor of the number, or null.
    virtual ClassDesc* getRootCD(uint16_t classNo, ProcessAgent* pa);
    // Opens (creating when needed) the root class descriptor; null with 0
    // when it cannot be opened.
    virtual int openRootClassDesc(uint16_t classNo, ClassDesc** desc, ProcessAgent* pa,
                                  ProcessAgent* user, bool reinitialise);
    // The agent's own class descriptor of the number, or null.
    virtual ClassDesc* getClassDesc(uint16_t classNo, ProcessAgent* pa);

    // ---- libraries ----
    // The library bound by name (one per node), with the interpreter's entry
    // points when the name is the interpreter's.
    virtual int getLibrary(const char* name, DllDesc** library, bool mustLoad);
    virtual InterpExecuteEntry interpExecute();
    virtual InterpPrimitiveOpEntry interpPrimitiveOp();
    virtual InterpProcessSendMessageEntry interpProcessSendMessage();
    // An external method's library and entry-point name (room for 31
    // bytes): no library leaves it null and answers 0; else the library is
    // bound by its name through getLibrary.
    int getMethodLibrary(const DskMethod& method, DllDesc** library, char* entryPoint);
};

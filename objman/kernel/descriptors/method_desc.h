// Method descriptors: the resolved form of one method of one type as one
// schema agent sees it (number, name, dispatch attributes, super method)
// and the means of running it. Type descriptors build them and hold them
// in their method tables; class agents link their super methods; the
// process agent runs a message through call.
//
// External methods are bound by entry-point name in their library (a
// DllDesc of the node's library table) on the first call or bind, and stay
// bound until unbind. The bound entry is stored and read atomically, so
// threads that bind one descriptor at once race on nothing. Every external
// and filter call is guarded: a KomException thrown inside becomes the
// call's result (the process's pending exception result when set, else the
// exception's sub-code) and the descriptor's last error.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsk_object_id.h"
#include "dsk_param.h"
#include "kom_obj.h"
#include "kos_export.h"
#include "schema_agent.h"

class ClassAgent;
class DllDesc;
class DskMethod;
class MethodDesc;
class ProcessAgent;
class SchemaAgent;
struct DskBuffer;

// A feature name: at most 30 characters.
constexpr unsigned FeatureNameMax = 30;

// The base of method and property descriptors: type number, name, feature
// number and access. Hashed by name; number equality by feature number.
class KOS_EXPORT FeatureDesc : public KomObj {
public:
    FeatureDesc(uint16_t typeNo, uint8_t typeIsInterface, const char* name, uint16_t featureNo,
                uint8_t access);
    ~FeatureDesc() override;

    uint32_t hash() const override;
    uint32_t hashNumber() const override { return _featureNo; }
    bool isEqual(uint32_t number) const override { return number == _featureNo; }
    bool isEqual(const char* name) const override;
    bool isEqual(const KomObj& other) const override;
    virtual uint16_t getClassNo() const { return _typeNo; }
    uint16_t getTypeNo() const { return _typeNo; }

    const char* getName() const { return _name; }
    uint16_t getFeatureNo() const { return _featureNo; }
    uint8_t getAccess() const { return _access; }
    bool typeIsInterface() const { return _typeIsInterface != 0; }

protected:
    void setName(const char* name);

    uint16_t _typeNo;
    uint8_t _typeIsInterface;
    char _name[FeatureNameMax + 1] = {};
    uint16_t _featureNo;
    uint8_t _access;
};

// The format of a result cell that redirects the parameters and the result
// of an external call from a language method: its body carries a
// ResultRedirect, called with (the cell, &parameters, &result).
constexpr PFormat DSKRESULTREDIRECT = 37;
extern "C" {
using ResultRedirect = void (*)(DskParam* cell, DskParam** parameters, DskParam** result);
// The collection and primitive entry forms (the object form is
// ExtMethodEntry): the context word kept in front of the receiver's buffer
// or the primitive type number come first.
using ExtCollMethodEntry = int (*)(uint32_t context, DskBuffer* receiver, DskParam* parameters,
                                   DskParam* result);
using ExtPrimMethodEntry = int (*)(int32_t primitiveType, DskParam* receiver,
                                   DskParam* parameters, DskParam* result);
}
// A prolog or epilog filter: a member of the filter owner.
using MethodFilter = int (ClassAgent::*)(MethodDesc* method, DskBuffer* receiver,
                                         DskParam* parameters, DskParam* result,
                                         ProcessAgent* pa, void* callerContext);

// What a type descriptor gives a new method descriptor.
struct MethodDescInit {
    SchemaAgent* schemaAgent = nullptr;
    const char* name = "";
    uint16_t number = 0;
    uint8_t access = 0;
    DllDesc* library = nullptr; // the library table's, not owned
    const char* entryPoint = "";
    bool lockReceiver = false;
    ShortDskObjectId methodOid{};
    bool abstract = false;
    char executionLocation = 'A';
    bool condition = false;
    bool final = false;
    bool subAccess5 = false;
    uint16_t typeNo = 0;
    int32_t schemaLevel = 0;
};

// What call receives: the receiver (an object's buffer, or a primitive
// value's cell), the cells, the caller's process and its state.
struct MethodCall {
    DskBuffer* receiver = nullptr;     // class methods
    DskParam* receiverValue = nullptr; // primitive methods
    DskParam* parameters = nullptr;
    DskParam* result = nullptr;
    ProcessAgent* pa = nullptr;
    bool callerIsLanguage = false;
    void* callerContext = nullptr;
    bool noFilters = false;
};

class KOS_EXPORT MethodDesc : public FeatureDesc {
public:
    explicit MethodDesc(const MethodDescInit& init);
    ~MethodDesc() override;

    // Runs the method: 0 or an error number.
    virtual int call(const MethodCall& call) = 0;
    virtual bool isCondition() const { return false; }
    // Called once after construction.
    virtual int prepare(const DskMethod& method);
    virtual void setFilters(ClassAgent* owner, MethodFilter prolog, MethodFilter epilog);
    virtual void clearFilters(ClassAgent* owner);
    virtual int useCheckedOutMethod(SchemaAgent* sa, const DskMethod& method);
    virtual int setMethodObject(SchemaAgent* sa, const DskMethod& method);
    virtual int resetMethodObject(SchemaAgent* sa, const DskMethod& method);
    virtual bool isLanguageMethod() const { return false; }
    virtual bool isExternal() const { return false; }
    virtual bool isAbstract() const { return false; }
    // External kinds bind their entry point when not yet bound.
    virtual int bind() { return 0; }
    virtual void unbind() {}

    // ---- the super-method chain ----
    static void setSuper(MethodDesc* m, ClassAgent* agent, MethodDesc* o, bool keep);
    void bypassSuper(const MethodDesc* removed);
    int getSuperMD(ClassAgent* agent, MethodDesc*& desc);
    uint16_t getSuperTypeNo() const { return _superTypeNo; }
    uint16_t getSuperMethodNo() const { return _superMethodNo; }
    void setSuperMethod(uint16_t typeNo, uint16_t methodNo) {
        _superTypeNo = typeNo;
        _superMethodNo = methodNo;
    }

    // Overwrites the name with "__DELETED__".
    void markDeleted();

    int32_t getSchemaLevel() const { return _schemaLevel & 0x7FFFFFFF; }
    bool isMarked() const { return (_schemaLevel & 0x80000000u) != 0; }
    int32_t getLastError() const { return _lastError.load(std::memory_order_relaxed); }
    bool runsHere() const { return _runsHere; }
    char getExecutionLocation() const { return _executionLocation; }
    bool isFinal() const { return _final; }
    bool isCacheable() const { return _cacheable; }
    bool locksReceiver() const { return _lockReceiver; }
    bool hasSubAccess5() const { return _subAccess5; }
    DllDesc* getLibrary() const { return _library; }
    const ShortDskObjectId& getMethodOid() const { return _methodOid; }
    void setMethodOid(const ShortDskObjectId& oid) { _methodOid = oid; }

protected:
    // Runs fn; a KomException thrown inside becomes the result and the
    // last error.
    template <class Fn>
    int guarded(ProcessAgent* pa, Fn&& fn);
    int exceptionResult(ProcessAgent* pa, int subCode);

    uint32_t _schemaLevel;
    std::atomic<int32_t> _lastError{0};
    uint16_t _superTypeNo = 0;
    uint16_t _superMethodNo = 0;
    bool _runsHere;
    char _executionLocation;
    bool _subAccess5;
    bool _final;
    bool _cacheable = true;
    DllDesc* _library;
    ShortDskObjectId _methodOid;
    bool _lockReceiver;
    SchemaAgent* _schemaAgent;
};

// An abstract method: its call logs and answers 1216.
class KOS_EXPORT AbstractMethodDesc : public MethodDesc {
public:
    using MethodDesc::MethodDesc;
    int call(const MethodCall& call) override;
    bool isAbstract() const override { return true; }
};

// Language methods, run by the interpreter's entry points.
class KOS_EXPORT LanguageMethodDesc : public MethodDesc {
public:
    using MethodDesc::MethodDesc;
};

class KOS_EXPORT ObjLanguageMethodDesc : public LanguageMethodDesc {
public:
    ObjLanguageMethodDesc(const MethodDescInit& init, InterpExecuteEntry entry);
    int call(const MethodCall& call) override;
    bool isLanguageMethod() const override { return true; }

protected:
    InterpExecuteEntry _entry;
};

class KOS_EXPORT PrimLanguageMethodDesc : public LanguageMethodDesc {
public:
    PrimLanguageMethodDesc(const MethodDescInit& init, InterpPrimitiveOpEntry entry);
    int call(const MethodCall& call) override;
    bool isLanguageMethod() const override { return true; }

private:
    InterpPrimitiveOpEntry _entry;
};

// A language method with the condition flag (always final).
class KOS_EXPORT ConditionMethodDesc : public ObjLanguageMethodDesc {
public:
    ConditionMethodDesc(const MethodDescInit& init, InterpExecuteEntry entry);
    bool isCondition() const override { return true; }
    bool isLanguageMethod() const override { return false; }
};

// External methods: an owned entry-point name and the bound entry.
class KOS_EXPORT ExternalMethodDesc : public MethodDesc {
public:
    explicit ExternalMethodDesc(const MethodDescInit& init);
    ~ExternalMethodDesc() override;
    bool isExternal() const override { return true; }
    int bind() override;
    void unbind() override { _entry.store(nullptr, std::memory_order_release); }
    bool isBound() const { return _entry.load(std::memory_order_acquire) != nullptr; }
    const char* getEntryPointName() const { return _entryPoint ? _entryPoint : ""; }
    // Binds the entry point: 1249 without a library (logged), 1008 when the
    // loaded library lacks it, 1006 while the library does not load.
    int bindEntryPoint(void*& entry);
    // Reads the method's library and entry point again and unbinds.
    int reloadEntryPoint(SchemaAgent* sa, const DskMethod& method);
    int useCheckedOutMethod(SchemaAgent* sa, const DskMethod& method) override;
    int setMethodObject(SchemaAgent* sa, const DskMethod& method) override;
    int resetMethodObject(SchemaAgent* sa, const DskMethod& method) override;

protected:
    // The bound entry, binding it first when unbound.
    int boundEntry(void*& entry);
    // The redirect step of a call from a language method.
    static void redirectResult(const MethodCall& call, DskParam*& parameters, DskParam*& result);

    char* _entryPoint = nullptr;
    std::atomic<void*> _entry{nullptr};
};

class KOS_EXPORT ExtObjMethodDesc : public ExternalMethodDesc {
public:
    using ExternalMethodDesc::ExternalMethodDesc;
    int call(const MethodCall& call) override;
};

class KOS_EXPORT ExtCollObjMethodDesc : public ExternalMethodDesc {
public:
    using ExternalMethodDesc::ExternalMethodDesc;
    int call(const MethodCall& call) override;
    // The first owner's filters are kept until that owner clears them.
    void setFilters(ClassAgent* owner, MethodFilter prolog, MethodFilter epilog) override;
    void clearFilters(ClassAgent* owner) override;
    ClassAgent* getFilterOwner() const { return _filterOwner; }

private:
    ClassAgent* _filterOwner = nullptr;
    MethodFilter _prolog = nullptr;
    MethodFilter _epilog = nullptr;
};

class KOS_EXPORT ExtPrimMethodDesc : public ExternalMethodDesc {
public:
    using ExternalMethodDesc::ExternalMethodDesc;
    int call(const MethodCall& call) override;
};

#include "descriptors/method_desc.h"

#include <cstring>

#include "descriptors/method_object.h"
#include "dll_desc.h"
#include "dsk_buffer.h"
#include "dsk_features.h"
#include "kom_errors.h"
#include "kom_exception.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "oid_formatter.h"
#include "obj_hash.h"
#include "process_agent.h"
#include "schema_agent.h"

// ---- FeatureDesc ----------------------------------------------------------------------

FeatureDesc::FeatureDesc(uint16_t typeNo, uint8_t typeIsInterface, const char* name,
                         uint16_t featureNo, uint8_t access)
    : _typeNo(typeNo), _typeIsInterface(typeIsInterface), _featureNo(featureNo), _access(access) {
    size_t length = name ? std::strlen(name) : 0;
    if (length == 0) {
        komLog("name null: featNo=%u, typeNo=%u", unsigned{featureNo}, unsigned{typeNo});
        kosAssertFail("Feature descriptor without a name", "name && *name", KELP_MODULE, __FILE__,
                      __LINE__);
    }
    if (length > FeatureNameMax) {
        std::memcpy(_name, name, FeatureNameMax);
        komLog("name too long: name=%s, len=%u, max=%u, featNo=%u, typeNo=%u", _name,
               static_cast<unsigned>(length), FeatureNameMax, unsigned{featureNo},
               unsigned{typeNo});
        kosAssertFail("Feature name too long", "strlen(name) <= 30", KELP_MODULE, __FILE__,
                      __LINE__);
    }
    std::memcpy(_name, name, length);
}

FeatureDesc::~FeatureDesc() = default;

uint32_t FeatureDesc::hash() const {
    return ObjHash::hashName(_name);
}

bool FeatureDesc::isEqual(const char* name) const {
    return name && std::strcmp(name, _name) == 0;
}

bool FeatureDesc::isEqual(const KomObj& other) const {
    auto* feature = dynamic_cast<const FeatureDesc*>(&other);
    return feature && std::strcmp(feature->_name, _name) == 0;
}

void FeatureDesc::setName(const char* name) {
    std::memset(_name, 0, sizeof _name);
    std::strncpy(_name, name, FeatureNameMax);
}

// ---- MethodDesc -----------------------------------------------------------------------

MethodDesc::MethodDesc(const MethodDescInit& init)
    : FeatureDesc(init.typeNo, 0, init.name, init.number, init.access),
      _schemaLevel(static_cast<uint32_t>(init.schemaLevel)),
      _runsHere(init.executionLocation == 'A'),
      _executionLocation(init.executionLocation),
      _subAccess5(init.subAccess5),
      _final(init.final),
      _library(init.library),
      _methodOid(init.methodOid),
      _lockReceiver(init.lockReceiver),
      _schemaAgent(init.schemaAgent) {}

MethodDesc::~MethodDesc() = default;

int MethodDesc::prepare(const DskMethod&) {
    return 0;
}

void MethodDesc::setFilters(ClassAgent*, MethodFilter, MethodFilter) {}

void MethodDesc::clearFilters(ClassAgent*) {}

int MethodDesc::useCheckedOutMethod(SchemaAgent*, const DskMethod& method) {
    DskMethod copy;
    int rc = method.getCheckedOutMethod(copy);
    if (rc) return rc;
    _methodOid = methodObjectOid(copy);
    return 0;
}

int MethodDesc::setMethodObject(SchemaAgent*, const DskMethod& method) {
    _methodOid = methodObjectOid(method);
    return 0;
}

int MethodDesc::resetMethodObject(SchemaAgent* sa, const DskMethod& method) {
    return setMethodObject(sa, method);
}

void MethodDesc::markDeleted() {
    setName("__DELETED__");
}

int MethodDesc::exceptionResult(ProcessAgent* pa, int subCode) {
    ProcessAgent* process = pa ? pa : kernelThreadProcess();
    int result = process && process->pendingExceptionResult ? process->pendingExceptionResult
                                                            : subCode;
    _lastError.store(result, std::memory_order_relaxed);
    return result;
}

template <class Fn>
int MethodDesc::guarded(ProcessAgent* pa, Fn&& fn) {
    try {
        return fn();
    } catch (const KomException& e) {
        return exceptionResult(pa, e.getSubCode());
    }
}

namespace {

bool isSelf(const MethodDesc* m, const MethodDesc* o) {
    return m->getTypeNo() == o->getTypeNo() && m->getFeatureNo() == o->getFeatureNo();
}

} // namespace

void MethodDesc::setSuper(MethodDesc* m, ClassAgent* agent, MethodDesc* o, bool keep) {
    m->_cacheable = false;
    o->_cacheable = false;
    if (m->_superMethodNo == 0) {
        if (m->getSchemaLevel() < o->getSchemaLevel()) {
            bool bothSystem = m->_featureNo <= 1000 && o->_featureNo <= 1000;
            if (!bothSystem && !m->isMarked()) {
                OidFormatter mo, oo;
                komLog("Superschema method will not inherit subschema method: name=%s, "
                       "this=%u:%u%s(lvl %u), sub=%u:%u%s(lvl %u)",
                       m->_name, unsigned{m->_typeNo}, unsigned{m->_featureNo},
                       mo.formatOid(m->_methodOid), unsigned(m->getSchemaLevel()),
                       unsigned{o->_typeNo}, unsigned{o->_featureNo},
                       oo.formatOid(o->_methodOid), unsigned(o->getSchemaLevel()));
                m->_schemaLevel |= 0x80000000u;
            }
        } else if (!isSelf(m, o)) {
            m->setSuperMethod(o->_typeNo, o->_featureNo);
        }
        return;
    }
    if (m->_superTypeNo == o->_typeNo && m->_superMethodNo == o->_featureNo) return;
    SchemaAgent* sa = agent ? agent->getSchemaAgent() : nullptr;
    if (!sa) {
        komLog("setSuper agt null scm: this=%u.%u, sup=%u.%u, pMth=%u.%u, clsNo=%u",
               unsigned{m->_typeNo}, unsigned{m->_featureNo}, unsigned{m->_superTypeNo},
               unsigned{m->_superMethodNo}, unsigned{o->_typeNo}, unsigned{o->_featureNo},
               unsigned{m->_typeNo});
        kosAssertFail("setSuper without a schema agent", "pSchemaAgent", KELP_MODULE, __FILE__,
                      __LINE__);
    }
    MethodDesc* s = nullptr;
    int rc = agent->getMethodDesc(m->_superTypeNo, m->_superMethodNo, s);
    if (rc) {
        OidFormatter so;
        DskObjectId schema = sa->getSchemaOid();
        komLog("setSuper: err=%d, this=%u.%u, sup=%u.%u, pMth=%u.%u, cNo=%u, scm=%s (%d)", rc,
               unsigned{m->_typeNo}, unsigned{m->_featureNo}, unsigned{m->_superTypeNo},
               unsigned{m->_superMethodNo}, unsigned{o->_typeNo}, unsigned{o->_featureNo},
               unsigned{m->_typeNo}, so.formatOid(schema), int{sa->getSchemaNo()});
        kosAssertFail("setSuper look-up failed", "result == 0", KELP_MODULE, __FILE__, __LINE__);
    }
    if (!s) {
        if (keep) return;
        MethodDesc* nearest = nullptr;
        agent->findSuperMethod(m->_typeNo, m->_name, nearest);
        if (nearest)
            m->setSuperMethod(nearest->_typeNo, nearest->_featureNo);
        else
            m->setSuperMethod(0, 0);
        return;
    }
    bool between = false;
    sa->classInheritsFrom(o->_typeNo, s->_typeNo, nullptr, between);
    if (!between) {
        setSuper(s, agent, o, keep);
        return;
    }
    if (m->getSchemaLevel() >= o->getSchemaLevel()) {
        if (!isSelf(m, o)) m->setSuperMethod(o->_typeNo, o->_featureNo);
    } else if ((m->_featureNo > 1000 || o->_featureNo > 1000) && !m->isMarked()) {
        OidFormatter mo, oo;
        komLog("Superschema method will not inherit subschema method: name=%s, "
               "self=%u:%u%s(lvl %u), sub=%u:%u%s(lvl %u) scm=%d",
               m->_name, unsigned{m->_typeNo}, unsigned{m->_featureNo},
               mo.formatOid(m->_methodOid), unsigned(m->getSchemaLevel()), unsigned{o->_typeNo},
               unsigned{o->_featureNo}, oo.formatOid(o->_methodOid),
               unsigned(o->getSchemaLevel()), int{sa->getSchemaNo()});
        m->_schemaLevel |= 0x80000000u;
    }
    setSuper(o, agent, s, keep);
}

void MethodDesc::bypassSuper(const MethodDesc* removed) {
    if (_superTypeNo == removed->_typeNo && _superMethodNo == removed->_featureNo)
        setSuperMethod(removed->_superTypeNo, removed->_superMethodNo);
}

int MethodDesc::getSuperMD(ClassAgent* agent, MethodDesc*& desc) {
    desc = nullptr;
    if (_superMethodNo == 0 && _superTypeNo == 0) return 0;
    int rc = agent->getMethodDesc(_superTypeNo, _superMethodNo, desc);
    if (rc || !desc) {
        komLog("getSuperMD: rslt=%d, md=0x%x, this=%u.%u, sup=%u.%u", rc,
               static_cast<unsigned>(reinterpret_cast<uintptr_t>(desc)), unsigned{_typeNo},
               unsigned{_featureNo}, unsigned{_superTypeNo}, unsigned{_superMethodNo});
        desc = nullptr;
    }
    return rc;
}

// ---- the kinds ------------------------------------------------------------------------

int AbstractMethodDesc::call(const MethodCall& call) {
    OidFormatter mo;
    const char* methodOid = mo.formatOid(_methodOid);
    if (call.receiver) {
        OidFormatter ro;
        komLog("Abstract method call: name=%s, typeNo=%u, oid=%s, number=%u receiver=%s", _name,
               unsigned{_typeNo}, methodOid, unsigned{_featureNo}, ro.formatOid(call.receiver->oid));
    } else {
        komLog("Abstract method call: name=%s, typeNo=%u, oid=%s, number=%u", _name,
               unsigned{_typeNo}, methodOid, unsigned{_featureNo});
    }
    return KOM_ERR_ABSTRACT_METHOD;
}

ObjLanguageMethodDesc::ObjLanguageMethodDesc(const MethodDescInit& init, InterpExecuteEntry entry)
    : LanguageMethodDesc(init), _entry(entry) {}

int ObjLanguageMethodDesc::call(const MethodCall& call) {
    if (!_entry) return KOS_ERR_ENTRY_NOT_FOUND;
    void* context = call.pa ? call.pa->interpreterContext : nullptr;
    return _entry(0, &_methodOid, context, call.receiver, call.parameters, call.result);
}

ConditionMethodDesc::ConditionMethodDesc(const MethodDescInit& init, InterpExecuteEntry entry)
    : ObjLanguageMethodDesc(init, entry) {
    _final = true;
}

PrimLanguageMethodDesc::PrimLanguageMethodDesc(const MethodDescInit& init,
                                               InterpPrimitiveOpEntry entry)
    : LanguageMethodDesc(init), _entry(entry) {}

int PrimLanguageMethodDesc::call(const MethodCall& call) {
    if (!_entry) return KOS_ERR_ENTRY_NOT_FOUND;
    void* context = call.pa ? call.pa->interpreterContext : nullptr;
    return _entry(0, &_methodOid, context, _typeNo, call.receiverValue, call.parameters,
                  call.result);
}

// ---- external kinds -------------------------------------------------------------------

namespace {

char* copyEntryPointName(const char* name) {
    size_t length = name ? std::strlen(name) : 0;
    auto* copy = static_cast<char*>(KomObj::operator new(length + 1));
    if (!copy) return nullptr;
    if (length) std::memcpy(copy, name, length);
    copy[length] = 0;
    return copy;
}

void freeEntryPointName(char* name) {
    if (name) KomObj::operator delete(name);
}

} // namespace

ExternalMethodDesc::ExternalMethodDesc(const MethodDescInit& init)
    : MethodDesc(init), _entryPoint(copyEntryPointName(init.entryPoint)) {}

ExternalMethodDesc::~ExternalMethodDesc() {
    freeEntryPointName(_entryPoint);
}

int ExternalMethodDesc::bindEntryPoint(void*& entry) {
    entry = nullptr;
    if (!_library) {
        OidFormatter mo;
        komLog("Undefined library; method needs recompile: mth=%s, typeNo=%u, oid=%s, num=%u",
               _name, unsigned{_typeNo}, mo.formatOid(_methodOid), unsigned{_featureNo});
        return KOM_ERR_METHOD_NEEDS_RECOMPILE;
    }
    void* found = _entryPoint ? _library->getMethod(_entryPoint, true) : nullptr;
    if (!found) return _library->isLoaded() ? KOS_ERR_ENTRY_NOT_FOUND : KOS_ERR_LIBRARY_NOT_LOADED;
    _entry.store(found, std::memory_order_release);
    entry = found;
    return 0;
}

int ExternalMethodDesc::bind() {
    void* entry = nullptr;
    return boundEntry(entry);
}

int ExternalMethodDesc::boundEntry(void*& entry) {
    entry = _entry.load(std::memory_order_acquire);
    return entry ? 0 : bindEntryPoint(entry);
}

int ExternalMethodDesc::reloadEntryPoint(SchemaAgent* sa, const DskMethod& method) {
    DllDesc* library = nullptr;
    char entryPoint[32] = {};
    int rc = sa->getMethodLibrary(method, &library, entryPoint);
    if (rc) return rc;
    char* copy = copyEntryPointName(entryPoint);
    if (!copy) return KOM_ERR_NO_MEMORY;
    freeEntryPointName(_entryPoint);
    _entryPoint = copy;
    _library = library;
    unbind();
    return 0;
}

int ExternalMethodDesc::useCheckedOutMethod(SchemaAgent* sa, const DskMethod& method) {
    int rc = MethodDesc::useCheckedOutMethod(sa, method);
    if (rc) return rc;
    DskObjectId oid{};
    oid.classId = _methodOid.classId;
    oid.instId = _methodOid.instId;
    DskMethod copy(oid);
    return reloadEntryPoint(sa, copy);
}

int ExternalMethodDesc::setMethodObject(SchemaAgent* sa, const DskMethod& method) {
    MethodDesc::setMethodObject(sa, method);
    return reloadEntryPoint(sa, method);
}

int ExternalMethodDesc::resetMethodObject(SchemaAgent* sa, const DskMethod& method) {
    return setMethodObject(sa, method);
}

void ExternalMethodDesc::redirectResult(const MethodCall& call, DskParam*& parameters,
                                        DskParam*& result) {
    parameters = call.parameters;
    result = call.result;
    if (!call.callerIsLanguage || !result || result->header.format != DSKRESULTREDIRECT) return;
    auto redirect = reinterpret_cast<ResultRedirect>(result->body.bodyPtr);
    if (redirect) redirect(result, &parameters, &result);
}

int ExtObjMethodDesc::call(const MethodCall& call) {
    void* entry = nullptr;
    int rc = boundEntry(entry);
    if (rc) return rc;
    DskParam* parameters;
    DskParam* result;
    redirectResult(call, parameters, result);
    auto fn = reinterpret_cast<ExtMethodEntry>(entry);
    return guarded(call.pa, [&] { return fn(call.receiver, parameters, result); });
}

int ExtPrimMethodDesc::call(const MethodCall& call) {
    void* entry = nullptr;
    int rc = boundEntry(entry);
    if (rc) return rc;
    auto fn = reinterpret_cast<ExtPrimMethodEntry>(entry);
    return guarded(call.pa, [&] {
        return fn(int32_t{_typeNo}, call.receiverValue, call.parameters, call.result);
    });
}

void ExtCollObjMethodDesc::setFilters(ClassAgent* owner, MethodFilter prolog, MethodFilter epilog) {
    if (_filterOwner && _filterOwner != owner) return;
    _filterOwner = owner;
    _prolog = prolog;
    _epilog = epilog;
}

void ExtCollObjMethodDesc::clearFilters(ClassAgent* owner) {
    if (owner != _filterOwner) return;
    _filterOwner = nullptr;
    _prolog = nullptr;
    _epilog = nullptr;
}

int ExtCollObjMethodDesc::call(const MethodCall& call) {
    void* entry = nullptr;
    int rc = boundEntry(entry);
    if (rc) return rc;
    DskParam* parameters;
    DskParam* result;
    redirectResult(call, parameters, result);
    bool filtered = (_prolog || _epilog) && !call.noFilters;
    if (filtered && !_filterOwner) {
        komLog("ExtCollObjMethodDesc::call null ClassAgent : class=%u number=%u", unsigned{_typeNo},
               unsigned{_featureNo});
        if (ProcessAgent* pa = call.pa ? call.pa : kernelThreadProcess()) pa->logState();
        kosAssertFail("Collection method filters without an owner", "pClassAgent", KELP_MODULE,
                      __FILE__, __LINE__);
    }
    if (_prolog && !call.noFilters) {
        rc = guarded(call.pa, [&] {
            return (_filterOwner->*_prolog)(this, call.receiver, parameters, result, call.pa,
                                            call.callerContext);
        });
        if (rc) return rc;
    }
    // The object cache keeps the context word in front of the buffer.
    uint32_t context = 0;
    if (call.receiver)
        std::memcpy(&context, reinterpret_cast<const char*>(call.receiver) - sizeof context,
                    sizeof context);
    auto fn = reinterpret_cast<ExtCollMethodEntry>(entry);
    rc = guarded(call.pa, [&] { return fn(context, call.receiver, parameters, result); });
    if (rc) return rc;
    if (_epilog && !call.noFilters) {
        return guarded(call.pa, [&] {
            return (_filterOwner->*_epilog)(this, call.receiver, parameters, result, call.pa,
                                            call.callerContext);
        });
    }
    return 0;
}

#include "descriptors/method_object.h"

#include <cstring>

#include "dsk_mem_schema.h"

namespace {

const DskMemExternalMethod* memMethodOf(const DskMethod& method) {
    if (method.isProxyObject()) return nullptr;
    return dynamic_cast<const DskMemExternalMethod*>(&method);
}

void copyName(char* to, const char* from) {
    std::strncpy(to, from ? from : "", 31);
    to[31] = 0;
}

} // namespace

int readMethodNumber(const DskMethod& method, uint16_t& number) {
    if (const auto* mem = memMethodOf(method)) {
        number = mem->values.number;
        return 0;
    }
    return method.getNumber(&number);
}

int readMethodAttributes(const DskMethod& method, MethodAttributes& out) {
    out = MethodAttributes{};
    if (const auto* mem = memMethodOf(method)) {
        const DskMemMethodValues& v = mem->values;
        copyName(out.name, mem->name.c_str());
        out.number = v.number;
        out.lockReceiver = v.lockReceiver;
        out.access = v.access;
        out.abstract = v.abstract;
        out.executionLocation = static_cast<char>(v.executionLocation);
        out.subAccess = v.subAccess;
        out.final = v.final;
        out.condition = false;
        return 0;
    }
    char access = 0, subAccess = 0;
    int rc = method.getName(out.name, sizeof out.name);
    if (!rc) rc = method.getNumber(&out.number);
    if (!rc) rc = method.getLockReceiver(&out.lockReceiver);
    if (!rc) rc = method.getAccess(&access);
    if (!rc) rc = method.getAbstract(&out.abstract);
    if (!rc) rc = method.getExecutionLocation(&out.executionLocation);
    if (!rc) rc = method.getSubAccess(&subAccess);
    if (!rc) rc = method.getFinal(&out.final);
    if (!rc && method.getOid().classId == KelpMethodClassNo) rc = method.getCondition(&out.condition);
    out.access = static_cast<uint8_t>(access);
    out.subAccess = static_cast<uint8_t>(subAccess);
    return rc;
}

int readMethodEntryPoint(const DskMethod& method, char* entryPoint, char* libraryName) {
    entryPoint[0] = 0;
    libraryName[0] = 0;
    if (const auto* mem = memMethodOf(method)) {
        copyName(entryPoint, mem->entrypoint.c_str());
        if (mem->values.library) copyName(libraryName, mem->values.library->name.c_str());
        return 0;
    }
    int rc = method.getEntrypoint(entryPoint, 32);
    if (rc) return rc;
    DskLibrary library;
    rc = method.getLibrary(library);
    if (rc || library.isNull()) return rc;
    return library.getName(libraryName, 32);
}

ShortDskObjectId methodObjectOid(const DskMethod& method) {
    const DskObjectId& oid = method.getOid();
    return ShortDskObjectId{oid.classId, oid.instId};
}

void readMethodName(const DskMethod& method, char* name, char* typeName) {
    name[0] = 0;
    typeName[0] = 0;
    if (const auto* mem = memMethodOf(method)) {
        copyName(name, mem->name.c_str());
        copyName(typeName, memNameOf(mem->schemaType));
        return;
    }
    method.getName(name, 32);
    DskType type;
    if (!method.getSchemaType(type) && !type.isNull()) type.getName(typeName, 32);
}

int readClassFinal(const DskClass& cls, bool& final) {
    final = false;
    if (const DskMemClassState* mem = memClassOf(&cls)) {
        final = mem->values.final;
        return 0;
    }
    return cls.getFinal(&final);
}

int readClassConstructor(const DskClass& cls, bool destructor, DskMethod*& method,
                         bool& inMemory) {
    method = nullptr;
    inMemory = false;
    if (const DskMemClassState* mem = memClassOf(&cls)) {
        inMemory = true;
        method = destructor ? mem->destructor : mem->constructor;
        return 0;
    }
    return destructor ? cls.getDestructor(method) : cls.getConstructor(method);
}

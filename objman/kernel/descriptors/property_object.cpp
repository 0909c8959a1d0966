#include "descriptors/property_object.h"

#include <algorithm>
#include <cstring>

#include "dsk_mem_schema.h"

namespace {

const DskMemProperty* memPropertyOf(const DskProperty& property) {
    if (property.isProxyObject()) return nullptr;
    return dynamic_cast<const DskMemProperty*>(&property);
}

uint16_t numberOf(const DskType* type) {
    uint16_t number = 0;
    if (type) type->getNumber(&number);
    return number;
}

void readTypeInto(const DskType* type, PropertyAttributes& out) {
    out.hasType = type != nullptr;
    if (!type) return;
    out.typeIsPrimitive = type->isPrimitive();
    out.typeNo = numberOf(type);
    out.typeIsInterface = type->isKelpInterface();
    out.typeIsCollection = type->isCollClass();
    if (!out.typeIsCollection) return;
    auto* coll = dynamic_cast<const DskMemCollClass*>(type);
    DskType* member = coll ? coll->coll().memberType : nullptr;
    out.hasMemberType = member != nullptr;
    if (member) {
        out.memberTypeNo = numberOf(member);
        out.memberTypeIsPrimitive = member->isPrimitive();
    }
}

} // namespace

int readPropertyAttributes(const DskProperty& property, PropertyAttributes& out) {
    out = PropertyAttributes{};
    const DskObjectId& oid = property.getOid();
    out.oid = ShortDskObjectId{oid.classId, oid.instId};
    out.metaClass = oid.classId;
    if (const DskMemProperty* mem = memPropertyOf(property)) {
        const DskMemPropertyValues& v = mem->values;
        std::strncpy(out.name, mem->name.c_str(), 31);
        out.number = v.number;
        out.access = v.access;
        out.isVirtual = v.isVirtual;
        out.subId = v.subId;
        out.length = v.length;
        out.embedded = v.embedded;
        out.updateMode = v.updateMode;
        out.kind = v.kind;
        out.allowTransToPersistRef = v.allowTransToPersistRef;
        out.key = mem->key;
        out.hasSchemaType = v.schemaType != nullptr;
        out.schemaTypeNo = numberOf(v.schemaType);
        readTypeInto(v.type, out);
        return 0;
    }
    uint32_t length = 0;
    char access = 0;
    int rc = property.getName(out.name, sizeof out.name);
    if (!rc) rc = property.getNumber(&out.number);
    if (!rc) rc = property.getAccess(&access);
    if (!rc) rc = property.getVirtual(&out.isVirtual);
    if (!rc) rc = property.getSubId(&out.subId);
    if (!rc) rc = property.getEmbedded(&out.embedded);
    if (!rc) rc = property.getByteLength(&length);
    if (!rc) rc = property.getKey(&out.key);
    if (rc) return rc;
    out.access = static_cast<uint8_t>(access);
    out.length = length;
    DskType* type = nullptr;
    if (!property.getType(type) && type && !type->isNull()) readTypeInto(type, out);
    delete type;
    DskType schemaType;
    if (!property.getSchemaType(schemaType) && !schemaType.isNull()) {
        out.hasSchemaType = true;
        out.schemaTypeNo = numberOf(&schemaType);
    }
    return 0;
}

bool readInverse(const DskProperty& property, uint32_t index, InverseAttributes& out) {
    const DskMemProperty* mem = memPropertyOf(property);
    if (!mem) return false;
    auto* inverse = dynamic_cast<DskMemInverse*>(mem->inverses.at(index));
    if (!inverse) return false;
    DskMemProperty* other = inverse->left == mem ? inverse->right : inverse->left;
    if (!other) {
        out.found = false;
        return true;
    }
    const DskMemPropertyValues& v = other->values;
    out.number = v.number;
    out.hasSchemaType = v.schemaType != nullptr;
    out.schemaTypeNo = numberOf(v.schemaType);
    out.hasType = v.type != nullptr;
    out.typeNo = numberOf(v.type);
    out.typeIsCollection = v.type && v.type->isCollClass();
    if (out.typeIsCollection && v.subId) {
        auto* coll = dynamic_cast<const DskMemCollClass*>(v.type);
        DskType* member = coll ? coll->coll().memberType : nullptr;
        out.hasMemberType = member != nullptr;
        out.memberTypeNo = numberOf(member);
    }
    return true;
}

int readClassLayoutValues(const DskClass& cls, uint8_t& highestSubId, bool allowed[3]) {
    if (const DskMemClassState* mem = memClassOf(&cls)) {
        highestSubId = std::max(mem->highestReferenceSubId, mem->highestPrimitiveSubId);
        allowed[0] = mem->values.persistentAllowed;
        allowed[1] = mem->values.transientAllowed;
        allowed[2] = mem->values.sharedTransientAllowed;
        return 0;
    }
    allowed[0] = allowed[1] = allowed[2] = true;
    return cls.getHighestSubId(&highestSubId);
}

// DskObject: the members that need the proxy factory or the class proxies:
// the object's class and the members of a collection property.
#include <algorithm>
#include <cstring>

#include "dsk_object.h"
#include "dsk_schema_entities.h"
#include "kom.h"
#include "kom_coll.h"
#include "proxy_factory.h"
#include "short_oid_batches.h"

namespace {

// The collection method that answers its members in batches.
constexpr const char* MsgValues = "_values";

} // namespace

int appendShortOidBatches(const DskObject& receiver, const char* message, DskParam* parameter,
                          KomColl& values, uint32_t line) {
    DskParam reply;
    std::memset(&reply, 0, sizeof reply.header + sizeof(uint16_t));
    reply.header.format = DSKSHORTOIDLIST;
    for (;;) {
        if (int rc = receiver.sendMsg(message, parameter, &reply, line)) return rc;
        if (reply.header.format != DSKSHORTOIDLIST) return KOM_ERR_WRONG_FORMAT;
        const ShortDskObjectIdList& list = reply.body.shortOidList;
        uint32_t count = std::min<uint32_t>(list.count, DSKSHORTOIDLIST_MAX_ENTRIES);
        for (uint32_t i = 0; i < count; ++i) {
            DskObject* member = createInst(list.oids[i]);
            if (!member) return KOM_ERR_NO_MEMORY;
            if (!values.add(member)) {
                delete member;
                return KOM_ERR_NO_MEMORY;
            }
        }
        // An empty batch cannot move the walk on.
        if (!reply.header.more || count == 0) return 0;
    }
}

int DskObject::getClass(DskClass& cls, uint32_t line) const {
    DskObjectId classOid{};
    int rc = komGetClassOid(nullptr, getClassNumber(), &classOid, line);
    if (rc == 0) cls.setOid(classOid);
    return rc;
}

int DskObject::valuesFromProperty(const PropertyRef& property, KomColl& values,
                                  uint32_t line) const {
    DskObject collection;
    if (int rc = getProperty(property, collection, line)) return rc;
    if (collection.isNull()) return 0;
    return appendShortOidBatches(collection, MsgValues, nullptr, values, line);
}

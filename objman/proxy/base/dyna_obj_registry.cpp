#include "dyna_obj_registry.h"

#include <map>
#include <new>

#include "dsk_object_id.h"
#include "dynamic_object.h"
#include "synch.h"

namespace {

struct KeyOrder {
    bool operator()(const OidKey& a, const OidKey& b) const { return compareOidKeys(a, b) < 0; }
};

struct Registry {
    ThreadMutex__ lock{"DynaObjects"};
    std::map<OidKey, KelpDynamicObject*, KeyOrder> objects;
};

Registry& registry() {
    // Never destroyed: objects may be looked up while the process exits.
    static Registry* made = new Registry();
    return *made;
}

} // namespace

KelpDynamicObject* createDynaObjInstance(const DskObjectId* oid) {
    if (!oid) return nullptr;
    KelpDynamicObject* made = nullptr;
    try {
        made = new KelpDynamicObject(oid);
        Registry& r = registry();
        KosLockGuard<ThreadMutex__> guard(r.lock);
        KelpDynamicObject*& slot = r.objects[oidKeyOf(*oid)];
        delete slot;
        slot = made;
        return made;
    } catch (...) {
        delete made;
        return nullptr;
    }
}

KelpDynamicObject* getDynaObjInstance(const DskObjectId* oid) {
    if (!oid) return nullptr;
    Registry& r = registry();
    KosLockGuard<ThreadMutex__> guard(r.lock);
    auto found = r.objects.find(oidKeyOf(*oid));
    return found == r.objects.end() ? nullptr : found->second;
}

void deleteDynaObjInstance(const DskObjectId* oid) {
    if (!oid) return;
    KelpDynamicObject* removed = nullptr;
    {
        Registry& r = registry();
        KosLockGuard<ThreadMutex__> guard(r.lock);
        auto found = r.objects.find(oidKeyOf(*oid));
        if (found == r.objects.end()) return;
        removed = found->second;
        r.objects.erase(found);
    }
    delete removed;
}

// The dynamic-object registry: the KelpDynamicObject of a dynamic object,
// found by the object's identifier (the edition is not part of the key).
// The registry is locked: any thread may register, find and delete. A found
// object belongs to the process of the thread that uses it; deleting it
// while another thread uses it is the callers' concern.
#pragma once

#include "dsk_types.h"
#include "kos_export.h"

class KelpDynamicObject;

// Makes and registers a dynamic object for the identifier, replacing (and
// deleting) one registered before; null when no memory is left.
KOS_EXPORT KelpDynamicObject* createDynaObjInstance(const DskObjectId* oid);
// The registered object, or null.
KOS_EXPORT KelpDynamicObject* getDynaObjInstance(const DskObjectId* oid);
// Unregisters and deletes it; nothing when none is registered.
KOS_EXPORT void deleteDynaObjInstance(const DskObjectId* oid);

// The members of a collection fetched in batches of short identifiers: the
// message is sent with its parameter and a short-identifier list result;
// while the reply says more are to come the same request is sent again (the
// reply cell goes back as the object manager left it, so it knows where to
// go on). Each identifier becomes a new proxy from the proxy factory,
// appended to the collection. A failure ends the walk; the members added
// before it stay. A reply of another format gives 1000.
#pragma once

#include <cstdint>

#include "dsk_object.h"
#include "kom_coll.h"

KOS_HIDDEN int appendShortOidBatches(const DskObject& receiver, const char* message,
                                     DskParam* parameter, KomColl& values, uint32_t line);

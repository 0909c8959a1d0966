// The heaps of the utilities library: "utl" for its own objects, "RES" for
// resources and other buffers it hands out.
#pragma once

#include "kos_export.h"
#include "xheap.h"

KOS_EXPORT XHeap& komutilHeap();
KOS_EXPORT XHeap& komutilResourceHeap();

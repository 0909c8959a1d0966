// The heap of the database engine, "zev": the engine's classes allocate
// from it through KOS_HEAP_OPERATORS(zev::heap()).
#pragma once

#include "kos_export.h"
#include "xheap.h"

namespace zev {
KOS_EXPORT XHeap& heap();
} // namespace zev

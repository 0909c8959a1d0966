#include "komdb_heap.h"

namespace {
XHeap engineHeap("zev", 0, 0, true, 768, 0);
} // namespace

XHeap& zev::heap() { return engineHeap; }

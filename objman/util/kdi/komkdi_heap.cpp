#include "komkdi_heap.h"

namespace {
XHeap kdiHeap("KDI", 0, 0xFFFF, true, 768, 0);
} // namespace

XHeap& komkdiHeap() { return kdiHeap; }

#include "komutil_heap.h"

namespace {
XHeap utilHeap("utl", 0, 0, true, 768, 0);
XHeap resourceHeap("RES", 0, 0xFFFF, true, 768, 0);
} // namespace

XHeap& komutilHeap() { return utilHeap; }
XHeap& komutilResourceHeap() { return resourceHeap; }

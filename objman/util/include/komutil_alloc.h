// The utilities library's object allocator. Everything the library allocates
// for its own objects comes from its "utl" heap, not zeroed, and goes back
// there: raw blocks through komutilAllocate and komutilFree, objects of a
// class through the class-level operators of KOMUTIL_HEAP_OPERATORS (scalar
// and array forms). Internal to the library.
#pragma once

#include <cstddef>

#include "komutil_heap.h"

// A block of size bytes from "utl", or null when the heap can't supply it.
void* komutilAllocate(size_t size);
// Gives a block of komutilAllocate back; null is ignored.
void komutilFree(void* block);

#define KOMUTIL_HEAP_OPERATORS KOS_HEAP_OPERATORS(komutilHeap())

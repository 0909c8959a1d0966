#include "komutil_alloc.h"

void* komutilAllocate(size_t size) {
    return komutilHeap().alloc(size, false);
}

void komutilFree(void* block) {
    if (block) komutilHeap().free(block);
}

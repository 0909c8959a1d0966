#include "kernel_heap.h"

XHeap& kernelHeap() {
    // Never destroyed: blocks may be freed while the process exits.
    static XHeap* heap = new XHeap("knl", 0, 0, true, XHeap::MaxThreshold, 0);
    return *heap;
}

void* KernelHeapObject::operator new(std::size_t size) noexcept {
    return kernelHeap().alloc(size, false);
}

void* KernelHeapObject::operator new[](std::size_t size) noexcept {
    return kernelHeap().alloc(size, false);
}

void KernelHeapObject::operator delete(void* block) noexcept {
    if (block) kernelHeap().free(block);
}

void KernelHeapObject::operator delete[](void* block) noexcept {
    if (block) kernelHeap().free(block);
}

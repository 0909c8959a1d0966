// The kernel's heap "knl" and the base of the objects the kernel allocates
// on it. Allocation never throws: operator new gives null when no memory is
// left (reported as -100 by whoever asked), so a caller's null test is kept
// by the compiler.
#pragma once

#include <cstddef>

#include "kos_export.h"
#include "xheap.h"

KOS_EXPORT XHeap& kernelHeap();

class KOS_EXPORT KernelHeapObject {
public:
    static void* operator new(std::size_t size) noexcept;
    static void* operator new[](std::size_t size) noexcept;
    static void operator delete(void* block) noexcept;
    static void operator delete[](void* block) noexcept;

protected:
    KernelHeapObject() = default;
    ~KernelHeapObject() = default;
};

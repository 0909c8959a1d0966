// Leaves heaps with live blocks behind when it ends: one made by
// kosCreateHeap and one on the stack of main. Unloading komos discards what
// is still in the heap table; the process must end normally.
#include <cstring>

#include "xheap.h"

int main() {
    XHeap* created = kosCreateHeap(0, 0x1000, "lft", 0);
    if (!created) return 1;
    for (int i = 0; i < 50; ++i) {
        void* block = created->alloc(64);
        if (!block) return 2;
        std::memset(block, i, 64);
    }
    static XHeap kept("kpt", 0, 0, true, 768, 0);
    if (!kept.alloc(128)) return 3;
    return 0;
}

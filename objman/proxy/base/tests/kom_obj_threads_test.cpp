// ctest-label: concurrency
// Reference counts shared by threads: eight threads each fill collections
// of their own with the same shared proxies, over and over, and register
// dynamic objects; at the end every count is exactly what the test holds
// and no proxy was deleted early or kept.
#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

#include "dsk_object.h"
#include "dyna_obj_registry.h"
#include "kom_coll.h"

namespace {

class Counted : public DskObject {
public:
    Counted(InstanceID instance, std::atomic<int>* destroyed)
        : DskObject(DskObjectId{12, instance, 0, 0, 0, 1}), destroyed_(destroyed) {}
    ~Counted() override { destroyed_->fetch_add(1); }

private:
    std::atomic<int>* destroyed_;
};

TEST(SharedReferences, EightThreadsEndWithExactCounts) {
    constexpr int Threads = 8, Rounds = 300, Shared = 16;
    std::atomic<int> destroyed{0};
    std::vector<Counted*> shared;
    for (int i = 0; i < Shared; ++i) {
        shared.push_back(new Counted(InstanceID(i + 1), &destroyed));
        shared.back()->referenceInc();
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < Rounds; ++round) {
                OrderedKomColl coll;
                for (Counted* proxy : shared)
                    coll.add(proxy);
                coll.add(new Counted(InstanceID(1000 + t), &destroyed));
                if (round % 2) coll.clear();
                DskObjectId oid{0x4021, InstanceID(t * Rounds + round + 1), 0, 0, 0, 1};
                if (createDynaObjInstance(&oid)) deleteDynaObjInstance(&oid);
            }
        });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(destroyed.load(), Threads * Rounds);
    for (Counted* proxy : shared)
        EXPECT_EQ(proxy->refCount(), 1u);
    for (Counted* proxy : shared)
        releaseKomObj(proxy);
    EXPECT_EQ(destroyed.load(), Threads * Rounds + Shared);
}

} // namespace

// The container templates: growth, 1-based and 0-based positions, null
// slots, iteration, sorted insertion, value copies, and the locked queue
// filled from several threads.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <thread>
#include <vector>

#include "containers.h"
#include "kelp_string.h"

namespace {

struct Item {
    int key;
    bool operator==(const Item& other) const { return key == other.key; }
    bool operator<(const Item& other) const { return key < other.key; }
};

// Items a, b, c, ... with stable addresses for a test.
struct Items {
    Item storage[8] = {{0}, {1}, {2}, {3}, {4}, {5}, {6}, {7}};
    Item* a = &storage[0];
    Item* b = &storage[1];
    Item* c = &storage[2];
    Item* d = &storage[3];
};

template <class A> std::vector<Item*> contents(A& array) {
    std::vector<Item*> out;
    for (uint32_t i = 0; i < array.size(); ++i)
        out.push_back(array[i]);
    return out;
}

template <unsigned N> uint32_t capacityAfterAdds(int adds) {
    Items items;
    Array<Item, N> array;
    for (int i = 0; i < adds; ++i)
        array.add(items.a);
    return array.capacity();
}

template <unsigned N> uint32_t vectorCapacityAfterAdds(int adds) {
    Vector<int, N> vector;
    for (int i = 0; i < adds; ++i)
        vector.add(i);
    return vector.capacity();
}

struct Point {
    int x;
    int y;
    bool operator==(const Point& other) const { return x == other.x && y == other.y; }
};

} // namespace

TEST(Array, GrowsByHalfPlusOne) {
    struct Case {
        uint32_t (*capacityAfter)(int);
        int adds;
        uint32_t capacity;
    };
    const Case cases[] = {
        {capacityAfterAdds<2>, 0, 2},       {capacityAfterAdds<2>, 2, 2},
        {capacityAfterAdds<2>, 3, 4},       {capacityAfterAdds<2>, 5, 7},
        {capacityAfterAdds<2>, 8, 11},      {capacityAfterAdds<2>, 12, 17},
        {capacityAfterAdds<10>, 11, 16},    {capacityAfterAdds<20>, 21, 31},
        {vectorCapacityAfterAdds<2>, 5, 7}, {vectorCapacityAfterAdds<10>, 11, 16},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.capacityAfter(c.adds), c.capacity) << c.adds;
}

TEST(Array, StorageComesFromTheDefaultHeap) {
    Items items;
    Array<Item, 4> array;
    array.add(items.a);
    EXPECT_TRUE(kosDefaultHeap.validate(0, &array[0]));
    EXPECT_GE(kosDefaultHeap.size(&array[0]), 4 * sizeof(Item*));
}

TEST(Array, InsertsAndRemovesAtOneBasedPositions) {
    Items items;
    Array<Item, 2> array;
    array.add(items.a);
    array.push(items.b);
    array.insertAt(items.c, 1);
    EXPECT_EQ(contents(array), (std::vector<Item*>{items.c, items.a, items.b}));
    EXPECT_EQ(array.removeAt(2), items.a);
    EXPECT_EQ(contents(array), (std::vector<Item*>{items.c, items.b}));
    array.addFirst(items.d);
    array.insertAt(items.a, 4); // at the end: size + 1
    EXPECT_EQ(contents(array), (std::vector<Item*>{items.d, items.c, items.b, items.a}));
    array.add(items.a);
    EXPECT_EQ(array.capacity(), 7u);
    EXPECT_EQ(array.removeAt(5), items.a);
    for (uint32_t i = array.size(); i < array.capacity(); ++i)
        EXPECT_EQ(array[i], nullptr) << i;
}

TEST(Array, RemovesByPointer) {
    Items items;
    struct Case {
        const char* name;
        void (*apply)(Array<Item, 4>&, Items&);
        std::vector<int> keys;
    };
    const Case cases[] = {
        {"remove every a", [](Array<Item, 4>& x, Items& i) { x.remove(i.a); }, {1, 3}},
        {"remove the last a", [](Array<Item, 4>& x, Items& i) { x.removeLast(i.a); }, {0, 1, 3}},
        {"remove an absent one",
         [](Array<Item, 4>& x, Items& i) { x.remove(&i.storage[7]); },
         {0, 1, 0, 3}},
        {"replace a by c", [](Array<Item, 4>& x, Items& i) { x.replace(i.a, i.c); }, {2, 1, 2, 3}},
        {"pop", [](Array<Item, 4>& x, Items&) { x.pop(); }, {0, 1, 0}},
        {"remove first", [](Array<Item, 4>& x, Items&) { x.removeFirst(); }, {1, 0, 3}},
    };
    for (const Case& c : cases) {
        Array<Item, 4> array;
        for (Item* p : {items.a, items.b, items.a, items.d})
            array.add(p);
        c.apply(array, items);
        std::vector<int> keys;
        for (Item* p : contents(array))
            keys.push_back(p->key);
        EXPECT_EQ(keys, c.keys) << c.name;
        for (uint32_t i = array.size(); i < array.capacity(); ++i)
            EXPECT_EQ(array[i], nullptr) << c.name;
    }
}

TEST(Array, LooksUpWithBoundsChecks) {
    Items items;
    Array<Item, 4> array;
    EXPECT_EQ(array.first(), nullptr);
    EXPECT_EQ(array.last(), nullptr);
    EXPECT_EQ(array.pop(), nullptr);
    EXPECT_EQ(array.removeFirst(), nullptr);
    EXPECT_FALSE(array.includes(nullptr));

    array.add(items.a);
    array.add(items.b);
    EXPECT_EQ(array.at(0), nullptr);
    EXPECT_EQ(array.at(1), items.a);
    EXPECT_EQ(array.at(2), items.b);
    EXPECT_EQ(array.at(3), nullptr);
    EXPECT_EQ(array.atGet(1), items.b);
    EXPECT_EQ(array.atGet(2), nullptr);
    EXPECT_EQ(array.first(), items.a);
    EXPECT_EQ(array.last(), items.b);
    EXPECT_TRUE(array.includes(items.b));
    EXPECT_FALSE(array.includes(items.c));

    Item copy{-1};
    EXPECT_TRUE(array.atGet(1, copy));
    EXPECT_EQ(copy.key, 1);
    EXPECT_FALSE(array.atGet(2, copy));
    EXPECT_EQ(copy.key, 1);
}

TEST(Array, AtPutGrowsAndLeavesNullSlots) {
    Items items;
    {
        Array<Item, 2> array;
        array.atPut(5, items.a);
        EXPECT_EQ(array.size(), 6u);
        EXPECT_EQ(array.capacity(), 6u);
        for (uint32_t i = 0; i < 5; ++i)
            EXPECT_EQ(array[i], nullptr) << i;
        EXPECT_EQ(array[5], items.a);
        Item copy{-1};
        EXPECT_FALSE(array.atGet(2, copy)); // a null slot has nothing to copy
    }
    {
        Array<Item, 2> array;
        array.setMinAtPutGrowthSize(10);
        array.atPut(5, items.a);
        EXPECT_EQ(array.capacity(), 10u);
        EXPECT_EQ(array.size(), 6u);
        array.atPut(12, items.b); // the larger of i + 1 and size + minimum
        EXPECT_EQ(array.capacity(), 16u);
        EXPECT_EQ(array.size(), 13u);
    }
    {
        // Inside the capacity but beyond the size: slots that enter use read
        // null, even where empty left old pointers behind.
        Array<Item, 8> array;
        for (int i = 0; i < 6; ++i)
            array.add(items.c);
        array.empty();
        EXPECT_EQ(array.size(), 0u);
        array.atPut(3, items.a);
        EXPECT_EQ(array.size(), 4u);
        EXPECT_EQ(array.capacity(), 8u);
        EXPECT_EQ(contents(array), (std::vector<Item*>{nullptr, nullptr, nullptr, items.a}));
    }
}

TEST(Array, ExtendReSizeAndClear) {
    Items items;
    Array<Item, 20> array;
    for (int i = 0; i < 100; ++i)
        array.add(items.a);
    EXPECT_GE(array.capacity(), 100u);
    array.clear();
    EXPECT_EQ(array.capacity(), 20u);
    EXPECT_EQ(array.size(), 0u);
    for (uint32_t i = 0; i < 20; ++i)
        EXPECT_EQ(array[i], nullptr);

    array.add(items.a);
    array.add(items.b);
    array.extend(25);
    EXPECT_EQ(array.size(), 25u);
    EXPECT_EQ(array.capacity(), 25u);
    EXPECT_EQ(array[1], items.b);
    for (uint32_t i = 2; i < 25; ++i)
        EXPECT_EQ(array[i], nullptr);
    array.extend(1); // shrinks the size, keeps the storage
    EXPECT_EQ(array.size(), 1u);
    EXPECT_EQ(array.capacity(), 25u);

    array.add(items.b);
    array.add(items.c);
    array.reSize(2);
    EXPECT_EQ(array.size(), 2u);
    EXPECT_EQ(array.capacity(), 2u);
    EXPECT_EQ(contents(array), (std::vector<Item*>{items.a, items.b}));
    array.reSize(0);
    EXPECT_FALSE(array.isValid());
    EXPECT_EQ(array.size(), 0u);
    array.add(items.d); // works again from no storage
    EXPECT_EQ(contents(array), (std::vector<Item*>{items.d}));
}

TEST(Array, IteratesBothWays) {
    Items items;
    Array<Item, 4> array;
    for (Item* p : {items.a, items.b, items.c})
        array.add(p);

    std::vector<std::pair<int, int32_t>> seen;
    Item* p = nullptr;
    int32_t index = -1;
    array.start(1);
    while (array.next(p, index))
        seen.push_back({p->key, index});
    EXPECT_EQ(seen, (std::vector<std::pair<int, int32_t>>{{0, 0}, {1, 1}, {2, 2}}));
    EXPECT_FALSE(array.next(p));

    seen.clear();
    array.end();
    while (array.back(p, index))
        seen.push_back({p->key, index});
    EXPECT_EQ(seen, (std::vector<std::pair<int, int32_t>>{{2, 2}, {1, 1}, {0, 0}}));
    EXPECT_FALSE(array.back(p));

    // start returns the previous cursor + 1 and may begin in the middle.
    EXPECT_EQ(array.start(2), 0);
    ASSERT_TRUE(array.next(p));
    EXPECT_EQ(p, items.b);
    EXPECT_EQ(array.start(1), 3);
    array.finish();
    EXPECT_FALSE(array.next(p));
    EXPECT_FALSE(array.back(p)); // the cursor stands behind the last item
}

TEST(Array, CopiesShareTheObjectsNotTheStorage) {
    Items items;
    Array<Item, 4> original;
    original.add(items.a);
    original.add(items.b);
    original.setMinAtPutGrowthSize(10);
    original.start(2);

    Array<Item, 4> copy(original);
    copy[0] = items.c;
    EXPECT_EQ(original[0], items.a);
    Item* p = nullptr;
    ASSERT_TRUE(copy.next(p)); // the cursor came along
    EXPECT_EQ(p, items.b);
    copy.atPut(copy.capacity(), items.d); // and the minimum growth
    EXPECT_EQ(copy.capacity(), 12u);

    Array<Item, 4> assigned;
    assigned.add(items.d);
    assigned = original;
    EXPECT_EQ(contents(assigned), (std::vector<Item*>{items.a, items.b}));
    assigned = assigned;
    EXPECT_EQ(contents(assigned), (std::vector<Item*>{items.a, items.b}));

    Array<Item, 4> none;
    none.reSize(0);
    Array<Item, 4> fromNone(none);
    EXPECT_FALSE(fromNone.isValid());
    fromNone.add(items.a);
    EXPECT_EQ(fromNone.first(), items.a);
}

TEST(SortedArray, KeepsOrderAndFindsInsertionSlots) {
    Item one{1}, three{3}, five{5}, four{4}, anotherThree{3}, two{2};
    SortedArray<Item, 4> array(false);
    array.add(&five);
    array.add(&one);
    array.add(&three);
    array.add(&four);
    EXPECT_EQ(contents(array), (std::vector<Item*>{&one, &three, &four, &five}));
    array.add(&anotherThree);
    EXPECT_EQ(array.size(), 4u);

    struct Case {
        int key;
        bool found;
        uint32_t position;
    };
    const Case cases[] = {{0, false, 0}, {1, true, 0}, {2, false, 1}, {3, true, 1},
                          {4, true, 2},  {5, true, 3}, {6, false, 4}};
    for (const Case& c : cases) {
        Item probe{c.key};
        uint32_t position = 99;
        EXPECT_EQ(array.search(&probe, position), c.found) << c.key;
        EXPECT_EQ(position, c.position) << c.key;
    }

    array.remove(&two); // absent: nothing happens
    EXPECT_EQ(array.size(), 4u);
    Item probe{3};
    array.remove(&probe); // removes the equal object
    EXPECT_EQ(contents(array), (std::vector<Item*>{&one, &four, &five}));
    EXPECT_EQ(array.remove(), &five); // the Array members remain
}

TEST(SortedArray, DuplicatesWhenAllowed) {
    Item first{3}, second{3}, low{1};
    SortedArray<Item, 2> array(true);
    array.add(&first);
    array.add(&second);
    array.add(&low);
    ASSERT_EQ(array.size(), 3u);
    EXPECT_EQ(array[0], &low);
    EXPECT_EQ(array[1]->key, 3);
    EXPECT_EQ(array[2]->key, 3);
}

TEST(SortedArray, StaysSortedUnderRandomInsertsAndRemoves) {
    std::vector<Item> pool(300);
    std::mt19937 random(7);
    for (Item& item : pool)
        item.key = int(random() % 200);
    SortedArray<Item, 8> array(true);
    for (Item& item : pool)
        array.add(&item);
    ASSERT_EQ(array.size(), pool.size());
    for (uint32_t i = 1; i < array.size(); ++i)
        ASSERT_LE(array[i - 1]->key, array[i]->key) << i;

    std::vector<int> expected;
    for (const Item& item : pool)
        expected.push_back(item.key);
    std::sort(expected.begin(), expected.end());
    for (int round = 0; round < 150; ++round) {
        Item probe{expected[random() % expected.size()]};
        array.remove(&probe);
        expected.erase(std::find(expected.begin(), expected.end(), probe.key));
    }
    std::vector<int> keys;
    for (Item* p : contents(array))
        keys.push_back(p->key);
    EXPECT_EQ(keys, expected);
}

TEST(Vector, InsertsRemovesAndCopiesValues) {
    Vector<Point, 2> vector;
    vector.add({1, 1});
    vector.add({2, 2});
    vector.insertAt({0, 0}, 1);
    vector.add({1, 1});
    ASSERT_EQ(vector.size(), 4u);
    EXPECT_EQ(vector[0], (Point{0, 0}));
    EXPECT_EQ(*vector.at(4), (Point{1, 1}));
    EXPECT_EQ(vector.at(0), nullptr);
    EXPECT_EQ(vector.at(5), nullptr);
    EXPECT_EQ(vector.atGet(4), nullptr);

    vector.remove({1, 1}); // every equal element
    ASSERT_EQ(vector.size(), 2u);
    EXPECT_EQ(vector[1], (Point{2, 2}));

    vector.removeAt(1);
    ASSERT_EQ(vector.size(), 1u);
    EXPECT_EQ(vector[0], (Point{2, 2}));

    Point out{};
    EXPECT_TRUE(vector.atGet(0, out));
    EXPECT_EQ(out, (Point{2, 2}));
    EXPECT_FALSE(vector.atGet(1, out));

    EXPECT_EQ(vector.removeFirst(), (Point{2, 2}));
    EXPECT_EQ(vector.size(), 0u);
    EXPECT_EQ(vector.removeFirst(), (Point{0, 0})); // empty: a zero-filled element
}

TEST(Vector, AtPutGrowsAndZeroesSlotsThatEnterUse) {
    Vector<int, 2> vector;
    vector.setMinAtPutGrowthSize(10);
    vector.atPut(3, 7);
    EXPECT_EQ(vector.capacity(), 10u);
    ASSERT_EQ(vector.size(), 4u);
    EXPECT_EQ(vector[0], 0);
    EXPECT_EQ(vector[3], 7);

    // removeAt leaves the old last value behind the size; it must not come
    // back when atPut passes over it.
    vector.atPut(4, 9);
    vector.removeAt(1);
    ASSERT_EQ(vector.size(), 4u);
    vector.atPut(5, 1);
    ASSERT_EQ(vector.size(), 6u);
    EXPECT_EQ(vector[4], 0);
    EXPECT_EQ(vector[5], 1);
}

TEST(Vector, AssignmentReusesLargeEnoughStorage) {
    Vector<int, 8> small;
    for (int i = 0; i < 3; ++i)
        small.add(i);
    Vector<int, 8> large;
    for (int i = 0; i < 20; ++i)
        large.add(100 + i);

    Vector<int, 8> target;
    target = small;
    EXPECT_EQ(target.capacity(), 8u); // reused
    ASSERT_EQ(target.size(), 3u);
    EXPECT_EQ(target[2], 2);

    target = large;
    EXPECT_EQ(target.capacity(), 20u);
    ASSERT_EQ(target.size(), 20u);
    EXPECT_EQ(target[19], 119);

    target = small; // shrinks the size only
    EXPECT_EQ(target.capacity(), 20u);
    ASSERT_EQ(target.size(), 3u);
    EXPECT_EQ(target[0], 0);

    Vector<int, 8> copy(large);
    copy[0] = -1;
    EXPECT_EQ(large[0], 100);
}

TEST(Vector, HoldsValuesThatOwnStorage) {
    // Strings own heap storage: growth, moves, removal and assignment must
    // copy and free them properly (ASan checks the rest).
    Vector<KelpTextString, 2> texts;
    for (int i = 0; i < 40; ++i)
        texts.add(KelpTextString(std::to_string(i).c_str()));
    texts.insertAt(texts[39], 1); // an element of itself, inserted while the vector is full
    EXPECT_STREQ(texts[0].c_string(), "39");
    texts.removeAt(2);
    EXPECT_STREQ(texts[1].c_string(), "1");
    texts.atPut(60, texts[0]);
    EXPECT_STREQ(texts[60].c_string(), "39");
    EXPECT_TRUE(texts[55].isEmpty());
    EXPECT_STREQ(texts.removeFirst().c_string(), "39");

    Vector<KelpTextString, 2> copy;
    copy = texts;
    copy[0] = "changed";
    EXPECT_STREQ(texts[0].c_string(), "1");
    Vector<KelpTextString, 2> none;
    EXPECT_TRUE(none.removeFirst().isEmpty());
}

TEST(Vector, ObjectsComeFromTheDefaultHeap) {
    auto* vector = new Vector<int, 4>;
    EXPECT_TRUE(kosDefaultHeap.validate(0, vector));
    vector->add(1);
    EXPECT_TRUE(kosDefaultHeap.validate(0, &(*vector)[0]));
    delete vector;
}

TEST(Fifo, HandsOutInOrderAndSignalsEachAdd) {
    Items items;
    Fifo<Item, 2> fifo;
    EXPECT_EQ(fifo.get(), nullptr);
    EXPECT_FALSE(fifo.getEvent().wait(0u));

    fifo.add(items.a);
    EXPECT_TRUE(fifo.getEvent().wait(0u));
    EXPECT_FALSE(fifo.getEvent().wait(0u)); // automatic reset
    fifo.add(items.b);
    EXPECT_TRUE(fifo.getEvent().wait(0u));
    EXPECT_EQ(fifo.size(), 2u);

    EXPECT_EQ(fifo.get(), items.a);
    EXPECT_EQ(fifo.get(), items.b);
    EXPECT_EQ(fifo.get(), nullptr);
    EXPECT_EQ(fifo.size(), 0u);
}

TEST(Fifo, ManyProducersOneWaitingConsumer) {
    constexpr int Producers = 4;
    constexpr int PerProducer = 2000;
    struct Message {
        int producer;
        int sequence;
    };
    std::vector<Message> messages(Producers * PerProducer);
    Fifo<Message, 4> fifo;

    std::vector<Message*> received;
    std::atomic<bool> timedOut{false};
    std::thread consumer([&] {
        while (received.size() < messages.size()) {
            if (!fifo.getEvent().wait(30000u)) {
                timedOut = true;
                return;
            }
            while (Message* m = fifo.get())
                received.push_back(m);
        }
    });
    std::vector<std::thread> producers;
    for (int p = 0; p < Producers; ++p)
        producers.emplace_back([&, p] {
            for (int i = 0; i < PerProducer; ++i) {
                Message& m = messages[p * PerProducer + i];
                m = {p, i};
                fifo.add(&m);
            }
        });
    for (auto& t : producers)
        t.join();
    consumer.join();

    ASSERT_FALSE(timedOut.load()) << "the consumer missed a signal";
    ASSERT_EQ(received.size(), messages.size());
    std::vector<int> next(Producers, 0);
    for (Message* m : received) {
        EXPECT_EQ(m->sequence, next[m->producer]) << "producer " << m->producer;
        next[m->producer] = m->sequence + 1;
    }
    EXPECT_EQ(fifo.get(), nullptr);
}

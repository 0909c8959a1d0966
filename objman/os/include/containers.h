// The container templates: Array (growable array of pointers), SortedArray
// (an Array kept in the order of the pointed-to objects), Vector (growable
// array of values) and Fifo (a locked queue of pointers with an event for
// consumers). Storage always comes from kosDefaultHeap, so containers may
// pass between libraries. Positions are 1-based in at, insertAt, removeAt
// and start, 0-based in operator[], atGet and atPut. The containers do not
// own the objects their pointers lead to.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <new>
#include <type_traits>

#include "event.h"
#include "synch.h"
#include "xheap.h"

namespace kos_detail {
// Growth of a full container: 2 -> 4 -> 7 -> 11 -> 17.
constexpr uint32_t grownCapacity(uint32_t capacity) {
    return capacity * 3 / 2 + 1;
}
} // namespace kos_detail

// A growable array of pointers with an iteration cursor; N is the initial
// capacity. Not locked: its user guards it. Slots beyond the size read as
// null after every operation that grows the storage or the size.
template <class T, unsigned N = 10> class Array {
public:
    Array() { reSize(N); }
    Array(const Array& other) { copyFrom(other); }
    Array& operator=(const Array& other) {
        if (this != &other) {
            freeStorage();
            copyFrom(other);
        }
        return *this;
    }
    virtual ~Array() { freeStorage(); }

    void reSize(uint32_t k) {
        if (k == 0) {
            if (items_) kosDefaultHeap.free(items_);
            items_ = nullptr;
            size_ = 0;
            capacity_ = 0;
            return;
        }
        T** items = static_cast<T**>(kosDefaultHeap.alloc(size_t(k) * sizeof(T*), false));
        if (!items) throw std::bad_alloc();
        uint32_t keep = capacity_ < k ? capacity_ : k;
        if (keep) std::memcpy(items, items_, keep * sizeof(T*));
        if (items_) kosDefaultHeap.free(items_);
        items_ = items;
        capacity_ = k;
        if (size_ > k) size_ = k;
        for (uint32_t i = size_; i < k; ++i)
            items_[i] = nullptr;
    }
    uint32_t size() const { return size_; }
    uint32_t capacity() const { return capacity_; }
    T*& operator[](uint32_t i) { return items_[i]; }
    T* operator[](uint32_t i) const { return items_[i]; }
    bool isValid() const { return items_ != nullptr; }

    void add(T* p) { insertAt(p, size_ + 1); }
    void push(T* p) { insertAt(p, size_ + 1); }
    void addFirst(T* p) { insertAt(p, 1); }
    void insertAt(T* p, uint32_t i) {
        if (size_ == capacity_) reSize(kos_detail::grownCapacity(capacity_));
        uint32_t slot = i - 1;
        if (slot < size_)
            std::memmove(items_ + slot + 1, items_ + slot, (size_ - slot) * sizeof(T*));
        items_[slot] = p;
        ++size_;
    }
    T* removeAt(uint32_t i) {
        uint32_t slot = i - 1;
        T* p = items_[slot];
        std::memmove(items_ + slot, items_ + slot + 1, (size_ - slot - 1) * sizeof(T*));
        items_[--size_] = nullptr;
        return p;
    }
    void remove(T* p) {
        for (uint32_t i = size_; i > 0; --i)
            if (items_[i - 1] == p) removeAt(i);
    }
    void removeLast(T* p) {
        for (uint32_t i = size_; i > 0; --i)
            if (items_[i - 1] == p) {
                removeAt(i);
                return;
            }
    }
    T* remove() { return pop(); }
    T* pop() { return size_ ? removeAt(size_) : nullptr; }
    T* removeFirst() { return size_ ? removeAt(1) : nullptr; }
    void replace(T* oldP, T* newP) {
        for (uint32_t i = 0; i < size_; ++i)
            if (items_[i] == oldP) items_[i] = newP;
    }
    bool includes(T* p) const {
        for (uint32_t i = size_; i > 0; --i)
            if (items_[i - 1] == p) return true;
        return false;
    }
    T* first() const { return size_ ? items_[0] : nullptr; }
    T* last() const { return size_ ? items_[size_ - 1] : nullptr; }
    T* at(uint32_t i) const { return i >= 1 && i <= size_ ? items_[i - 1] : nullptr; }
    T* atGet(uint32_t i) const { return i < size_ ? items_[i] : nullptr; }
    // A null slot (left by atPut or extend) has no object to copy: false.
    bool atGet(uint32_t i, T& out) const {
        if (i >= size_ || !items_[i]) return false;
        out = *items_[i];
        return true;
    }
    void atPut(uint32_t i, T* p) {
        if (i >= capacity_) {
            uint32_t want = i + 1;
            if (minGrowth_ && size_ + minGrowth_ > want) want = size_ + minGrowth_;
            reSize(want);
        }
        if (i >= size_) {
            for (uint32_t j = size_; j < i; ++j)
                items_[j] = nullptr;
            size_ = i + 1;
        }
        items_[i] = p;
    }
    void setMinAtPutGrowthSize(uint32_t m) { minGrowth_ = m; }
    void clear() {
        freeStorage();
        reSize(N);
    }
    void empty() {
        size_ = 0;
        cursor_ = 0;
    }
    void extend(uint32_t k) {
        if (capacity_ < k) reSize(k);
        for (uint32_t j = size_; j < k; ++j)
            items_[j] = nullptr;
        size_ = k;
    }

    int start(int position) {
        int previous = cursor_ + 1;
        cursor_ = position - 1;
        return previous;
    }
    bool next(T*& out) {
        int32_t index;
        return next(out, index);
    }
    bool next(T*& out, int32_t& index) {
        if (cursor_ < 0 || uint32_t(cursor_) >= size_) return false;
        out = items_[cursor_];
        index = cursor_++;
        return true;
    }
    bool back(T*& out) {
        int32_t index;
        return back(out, index);
    }
    bool back(T*& out, int32_t& index) {
        if (cursor_ < 0 || uint32_t(cursor_) >= size_) return false;
        out = items_[cursor_];
        index = cursor_--;
        return true;
    }
    void end() { cursor_ = int32_t(size_) - 1; }
    void finish() { cursor_ = int32_t(size_); }

protected:
    void freeStorage() {
        if (items_) kosDefaultHeap.free(items_);
        items_ = nullptr;
        size_ = 0;
        cursor_ = 0;
        capacity_ = 0;
    }
    void copyFrom(const Array& other) {
        if (other.size_) {
            reSize(other.size_);
            std::memcpy(items_, other.items_, other.size_ * sizeof(T*));
        }
        size_ = other.size_;
        cursor_ = other.cursor_;
        minGrowth_ = other.minGrowth_;
    }

    T** items_ = nullptr;
    uint32_t size_ = 0;
    int32_t cursor_ = 0;
    uint32_t capacity_ = 0;
    uint32_t minGrowth_ = 0;
};

// An Array kept in ascending order of the pointed-to objects (T's == and <).
// Inserting through the Array members breaks the order: use add.
template <class T, unsigned N = 10> class SortedArray : public Array<T, N> {
    using Base = Array<T, N>;

public:
    explicit SortedArray(bool allowDuplicates = false) : allowDuplicates_(allowDuplicates) {}

    // Bisection: true when an object equal to *p is held; position is its
    // 0-based slot, or the slot where p would be inserted.
    bool search(const T* p, uint32_t& position) const {
        int64_t low = 0, high = int64_t(this->size_) - 1;
        while (low <= high) {
            int64_t middle = (low + high) / 2;
            const T& held = *this->items_[middle];
            if (held == *p) {
                position = uint32_t(middle);
                return true;
            }
            if (*p < held || *p == held)
                high = middle - 1;
            else
                low = middle + 1;
        }
        position = uint32_t(low);
        return false;
    }
    void add(T* p) {
        uint32_t position;
        if (!search(p, position) || allowDuplicates_) Base::insertAt(p, position + 1);
    }
    void remove(T* p) {
        uint32_t position;
        if (search(p, position)) Base::removeAt(position + 1);
    }
    using Base::remove;

private:
    bool allowDuplicates_;
};

// A growable array of T values, copied one by one with T's assignment.
// Not locked: its user guards it.
template <class T, unsigned N = 10> class Vector {
public:
    Vector() { clear(); }
    Vector(const Vector& other) {
        clear();
        *this = other;
    }
    Vector& operator=(const Vector& other) {
        if (this == &other) return *this;
        size_ = 0;
        if (other.size_ && other.size_ > capacity_) {
            // Too small: fresh storage, nothing of the old content kept.
            destroyItems();
            capacity_ = 0;
            reSize(other.size_);
        }
        for (uint32_t i = 0; i < other.size_; ++i) {
            items_[i] = other.items_[i];
            ++size_;
        }
        cursor_ = other.cursor_;
        minGrowth_ = other.minGrowth_;
        return *this;
    }
    virtual ~Vector() { freeStorage(); }

    static void* operator new(std::size_t n) {
        void* p = kosDefaultHeap.alloc(n, false);
        if (!p) throw std::bad_alloc();
        return p;
    }
    static void operator delete(void* p) noexcept { kosDefaultHeap.free(p); }

    void reSize(uint32_t k) {
        if (k == 0) {
            freeStorage();
            return;
        }
        T* items = static_cast<T*>(kosDefaultHeap.alloc(size_t(k) * sizeof(T), true));
        if (!items) throw std::bad_alloc();
        for (uint32_t i = 0; i < k; ++i)
            new (items + i) T();
        uint32_t keep = capacity_ < k ? capacity_ : k;
        for (uint32_t i = 0; i < keep; ++i)
            items[i] = items_[i];
        destroyItems();
        items_ = items;
        capacity_ = k;
        if (size_ > k) size_ = k;
    }
    uint32_t size() const { return size_; }
    uint32_t capacity() const { return capacity_; }
    T& operator[](uint32_t i) { return items_[i]; }
    const T& operator[](uint32_t i) const { return items_[i]; }
    bool isValid() const { return items_ != nullptr; }

    void add(const T& value) { insertAt(value, size_ + 1); }
    void insertAt(const T& value, uint32_t i) {
        T copy = value; // value may be an element of this vector
        if (size_ == capacity_) reSize(kos_detail::grownCapacity(capacity_));
        uint32_t slot = i - 1;
        for (uint32_t j = size_; j > slot; --j)
            items_[j] = items_[j - 1];
        items_[slot] = copy;
        ++size_;
    }
    void removeAt(uint32_t i) {
        for (uint32_t j = i; j < size_; ++j)
            items_[j - 1] = items_[j];
        if (size_) --size_;
    }
    void remove(const T& value) {
        T copy = value;
        for (uint32_t i = size_; i > 0; --i)
            if (items_[i - 1] == copy) removeAt(i);
    }
    // On an empty vector: a zero-filled element.
    T removeFirst() {
        if (!size_) return zeroValue();
        T first = items_[0];
        removeAt(1);
        return first;
    }
    T* at(uint32_t i) { return i >= 1 && i <= size_ ? &items_[i - 1] : nullptr; }
    const T* at(uint32_t i) const { return i >= 1 && i <= size_ ? &items_[i - 1] : nullptr; }
    T* atGet(uint32_t i) { return i < size_ ? &items_[i] : nullptr; }
    const T* atGet(uint32_t i) const { return i < size_ ? &items_[i] : nullptr; }
    bool atGet(uint32_t i, T& out) const {
        if (i >= size_) return false;
        out = items_[i];
        return true;
    }
    void atPut(uint32_t i, const T& value) {
        T copy = value; // value may be an element of this vector
        if (i >= capacity_) {
            uint32_t want = i + 1;
            if (minGrowth_ && size_ + minGrowth_ > want) want = size_ + minGrowth_;
            reSize(want);
        }
        if (i >= size_) {
            // Elements that enter use unwritten read as zero, also where
            // removeAt left a stale copy behind the size.
            for (uint32_t j = size_; j < i; ++j)
                items_[j] = zeroValue();
            size_ = i + 1;
        }
        items_[i] = copy;
    }
    void setMinAtPutGrowthSize(uint32_t m) { minGrowth_ = m; }
    void clear() {
        freeStorage();
        reSize(N);
    }

private:
    static T zeroValue() {
        if constexpr (std::is_trivially_copyable_v<T>) {
            T zero;
            std::memset(static_cast<void*>(&zero), 0, sizeof zero);
            return zero;
        } else {
            return T();
        }
    }
    void destroyItems() {
        if (!items_) return;
        for (uint32_t i = 0; i < capacity_; ++i)
            items_[i].~T();
        kosDefaultHeap.free(items_);
        items_ = nullptr;
    }
    void freeStorage() {
        destroyItems();
        size_ = 0;
        cursor_ = 0;
        capacity_ = 0;
    }

    T* items_ = nullptr;
    uint32_t size_ = 0;
    int32_t cursor_ = 0;
    uint32_t capacity_ = 0;
    uint32_t minGrowth_ = 0;
};

// A first-in first-out queue of pointers that any thread may fill and empty.
// A consumer waits on getEvent (automatic reset, signalled after every add)
// and then calls get until it returns null.
template <class T, unsigned N = 10> class Fifo {
public:
    Fifo() : lock_("FifoLock"), event_(false) {}
    virtual ~Fifo() = default;
    Fifo(const Fifo&) = delete;
    Fifo& operator=(const Fifo&) = delete;

    void add(T* p) {
        lock_.acquire();
        items_.add(p);
        count_.store(items_.size(), std::memory_order_relaxed);
        lock_.relinquish();
        event_.cause();
    }
    T* get() {
        KosLockGuard<ThreadMutex__> hold(lock_);
        T* p = items_.removeFirst();
        count_.store(items_.size(), std::memory_order_relaxed);
        return p;
    }
    // Read without the mutex: a snapshot that may already be out of date.
    uint32_t size() const { return count_.load(std::memory_order_relaxed); }
    Event& getEvent() { return event_; }

private:
    Array<T, N> items_;
    ThreadMutex__ lock_;
    Event event_;
    std::atomic<uint32_t> count_{0};
};

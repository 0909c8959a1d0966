// Interlocked counters. AtomicCounter is a signed 32-bit value whose
// arithmetic is one fetch-and-add; reads and plain assignment are single
// accesses of an aligned word. AtomicCounter64 is an unsigned 64-bit value
// every access of which, reads included, is atomic. Neither is copied: a
// counter is shared by reference.
#pragma once

#include <atomic>
#include <cstdint>

class AtomicCounter {
public:
    AtomicCounter() = default;
    AtomicCounter(int value) : value_(value) {}
    AtomicCounter(const AtomicCounter&) = delete;

    operator int() const { return value_.load(std::memory_order_relaxed); }
    int getValue() const { return value_.load(std::memory_order_relaxed); }
    int operator=(int value) {
        value_.store(value, std::memory_order_relaxed);
        return value;
    }
    int operator=(const AtomicCounter&) = delete;

    int operator++() { return plus(value_.fetch_add(1), 1); }
    int operator--() { return plus(value_.fetch_sub(1), -1); }
    int operator++(int) { return value_.fetch_add(1); }
    int operator--(int) { return value_.fetch_sub(1); }
    int operator+=(int n) { return plus(value_.fetch_add(n), n); }
    int operator-=(int n) { return int32_t(uint32_t(value_.fetch_sub(n)) - uint32_t(n)); }

private:
    // The counter wraps like the machine word it is.
    static int plus(int a, int b) { return int32_t(uint32_t(a) + uint32_t(b)); }

    std::atomic<int32_t> value_{0};
};

class AtomicCounter64 {
public:
    AtomicCounter64() = default;
    AtomicCounter64(uint64_t value) : value_(value) {}
    AtomicCounter64(const AtomicCounter64&) = delete;

    operator uint64_t() const { return value_.load(); }
    uint64_t getValue() const { return value_.load(); }
    void setValue(uint64_t value) { value_.store(value); }
    // Both assignments answer the previous value, not the new one.
    uint64_t operator=(uint64_t value) { return value_.exchange(value); }
    uint64_t operator=(const AtomicCounter64& other) { return value_.exchange(other.getValue()); }

    uint64_t operator++() { return value_.fetch_add(1) + 1; }
    uint64_t operator--() { return value_.fetch_sub(1) - 1; }
    uint64_t operator++(int) { return value_.fetch_add(1); }
    uint64_t operator--(int) { return value_.fetch_sub(1); }
    uint64_t operator+=(uint64_t n) { return value_.fetch_add(n) + n; }
    uint64_t operator-=(uint64_t n) { return value_.fetch_sub(n) - n; }

private:
    std::atomic<uint64_t> value_{0};
};

static_assert(sizeof(AtomicCounter) == 4 && sizeof(AtomicCounter64) == 8,
              "counters are one word each");

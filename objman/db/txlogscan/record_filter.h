// The record selection of a session: class and collection filters, the
// excludes switch, the time range and the access mode (rules in
// kji_session.h).
#pragma once

#include <cstdint>

#include "containers.h"
#include "record_facts.h"

namespace kji {

class RecordFilter {
public:
    static constexpr int LastClassNumber = 20479;
    static constexpr uint16_t FirstUserClass = 2048;

    // 0, or 1002 for a value out of range (nothing registered then).
    int addClass(int classNumber);
    int addCollection(int classNumber, int collectionClass);
    int setTimeRange(uint64_t from, uint64_t to);
    // Classes, collections and the time range.
    void clear();
    void setExcludes(bool excludes) { _excludes = excludes; }
    void setAccessMode(int mode) { _mode = mode >= 0 && mode <= 4 ? mode : 0; }
    int accessMode() const { return _mode; }

    // Whether a record with these facts at this local time is kept.
    bool passes(const RecordFacts& facts, uint64_t localTime) const;

private:
    struct Collection {
        uint16_t owner = 0;
        uint16_t collection = 0; // 0: any
        bool operator==(const Collection&) const = default;
    };
    bool matches(const RecordFacts& facts) const;

    Vector<uint16_t> _classes;
    Vector<Collection> _collections;
    uint64_t _from = 0;
    uint64_t _to = 0;
    bool _excludes = false;
    int _mode = 0;
};

} // namespace kji

#include "record_filter.h"

#include "kji_session.h"

namespace kji {

namespace {
constexpr int BadValue = KJISession::BadValue;
} // namespace

int RecordFilter::addClass(int classNumber) {
    if (classNumber < 1 || classNumber > LastClassNumber) return BadValue;
    for (uint32_t i = 0; i < _classes.size(); ++i)
        if (_classes[i] == classNumber) return 0;
    _classes.add(uint16_t(classNumber));
    return 0;
}

int RecordFilter::addCollection(int classNumber, int collectionClass) {
    if (classNumber < 1 || classNumber > LastClassNumber) return BadValue;
    if (collectionClass < 0 || collectionClass > LastClassNumber) return BadValue;
    const Collection entry{uint16_t(classNumber), uint16_t(collectionClass)};
    for (uint32_t i = 0; i < _collections.size(); ++i)
        if (_collections[i] == entry) return 0;
    _collections.add(entry);
    return 0;
}

int RecordFilter::setTimeRange(uint64_t from, uint64_t to) {
    if (from != 0 && to != 0 && from > to) return BadValue;
    _from = from;
    _to = to;
    return 0;
}

void RecordFilter::clear() {
    _classes.clear();
    _collections.clear();
    _from = 0;
    _to = 0;
}

bool RecordFilter::matches(const RecordFacts& facts) const {
    if (facts.operation == OpNone) return false;
    for (uint32_t i = 0; i < _classes.size(); ++i)
        if (_classes[i] == facts.testedClass) return true;
    if (facts.operation != OpCollectionBlock && facts.operation != OpCollectionHeader)
        return false;
    for (uint32_t i = 0; i < _collections.size(); ++i) {
        const Collection& c = _collections[i];
        if (c.owner == facts.ownerClass && (c.collection == 0 || c.collection == facts.collectionClass))
            return true;
    }
    return false;
}

bool RecordFilter::passes(const RecordFacts& facts, uint64_t localTime) const {
    if (_from != 0 && localTime < _from) return false;
    if (_to != 0 && localTime > _to) return false;
    const int op = facts.operation;
    if (op != OpNone) {
        if (_mode == 0 && (op == OpBlob || op == OpCollectionBlock)) return false;
        if (_mode != 4 && (op == OpCollectionBlock || facts.testedClass < FirstUserClass))
            return false;
    }
    if (_classes.size() == 0 && _collections.size() == 0) return true;
    return matches(facts) != _excludes;
}

} // namespace kji

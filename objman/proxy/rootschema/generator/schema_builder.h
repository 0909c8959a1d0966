// Completes a schema read from the content file: resolves every reference
// by name, refuses duplicates and unresolved names, and derives what the
// resource records carry beyond the file (superclass links, levels, the
// hierarchy order, class-object instance numbers, ordinals, sub-identifiers,
// stored lengths and number bases).
#pragma once

#include <algorithm>
#include <functional>

#include "diagnostics.h"
#include "schema_model.h"

namespace rootschema {

// Returns false (with the reasons in diagnostics) when the schema cannot be
// written.
bool buildSchema(Schema& schema, Diagnostics& diagnostics);

// Look-ups of a built schema (null when absent).
const Class* findClass(const Schema& schema, const std::string& name);
const Primitive* findPrimitive(const Schema& schema, const std::string& name);
const PseudoType* findPseudoType(const Schema& schema, const std::string& name);
// The property of that name in the class or its superclasses.
const Property* findPropertyInHierarchy(const Class& cls, const std::string& name);

// Name order of the resource and the header: ascending bytes, unsigned.
bool nameLess(const std::string& a, const std::string& b);

// Pointers to the items that pass the filter, ordered by nameLess of the
// name that key gives (the order of the file among equal names).
template <typename T, typename Key = std::string T::*>
std::vector<const T*> byName(const std::vector<T>& items, Key key = &T::name,
                             const std::function<bool(const T&)>& filter = nullptr) {
    std::vector<const T*> list;
    for (const T& item : items)
        if (!filter || filter(item))
            list.push_back(&item);
    std::stable_sort(list.begin(), list.end(),
                     [&](const T* a, const T* b) { return nameLess(a->*key, b->*key); });
    return list;
}

} // namespace rootschema

// Resolution, checks and derived numbering of the root schema.
#include "schema_builder.h"

#include <algorithm>
#include <map>
#include <set>

namespace rootschema {

bool nameLess(const std::string& a, const std::string& b) {
    // std::string compares characters as unsigned bytes.
    return a < b;
}

const Class* findClass(const Schema& schema, const std::string& name) {
    auto it = std::lower_bound(schema.classesByName.begin(), schema.classesByName.end(), name,
                               [](const Class* c, const std::string& n) { return nameLess(c->name, n); });
    return it != schema.classesByName.end() && (*it)->name == name ? *it : nullptr;
}

const Primitive* findPrimitive(const Schema& schema, const std::string& name) {
    for (const Primitive& p : schema.primitives)
        if (p.name == name)
            return &p;
    return nullptr;
}

const PseudoType* findPseudoType(const Schema& schema, const std::string& name) {
    for (const PseudoType& p : schema.pseudoTypes)
        if (p.name == name)
            return &p;
    return nullptr;
}

const Property* findPropertyInHierarchy(const Class& cls, const std::string& name) {
    for (const Class* c = &cls; c; c = c->superclass)
        for (const Property& p : c->properties)
            if (p.name == name)
                return &p;
    return nullptr;
}

namespace {

// Byte size of a value of a fixed-size primitive type, by type number.
uint32_t fixedLength(uint16_t typeNumber) {
    switch (typeNumber) {
    case 6:  // Character
    case 7:  // Boolean
        return 1;
    case 4:  // Integer
    case 16: // Date
    case 17: // Time
        return 4;
    case 8:  // Point
    case 18: // TimeStamp
    case 21: // Real
    case 44: // MemoryAddress
        return 8;
    case 19: // Decimal
        return 14;
    default:
        return 0;
    }
}

constexpr uint16_t kStringType = 1;
constexpr uint16_t kBinaryType = 11;
constexpr const char* kRootClass = "Object";

class Builder {
public:
    Builder(Schema& schema, Diagnostics& diagnostics) : _schema(schema), _d(diagnostics) {}

    void run() {
        indexTypes();
        linkClasses();
        if (!_hierarchyOk)
            return;
        for (Class& cls : _schema.classes)
            checkClass(cls);
        checkInverses();
        checkConstantNames();
        checkStorage();
        numberClassObjects();
    }

private:
    void error(int line, const std::string& message) { _d.error(line, message); }

    // Is the name a class, primitive or pseudo type of the schema?
    bool isType(const std::string& name, bool pseudoAllowed) const {
        return findClass(_schema, name) || findPrimitive(_schema, name) ||
               (pseudoAllowed && findPseudoType(_schema, name));
    }
    bool isLibrary(const std::string& name) const {
        return std::find(_schema.libraries.begin(), _schema.libraries.end(), name) !=
               _schema.libraries.end();
    }
    void checkLibrary(const std::string& name, int line, const std::string& user) {
        if (!name.empty() && !isLibrary(name))
            error(line, user + " names library \"" + name + "\", which is not defined");
    }

    void indexTypes() {
        std::map<std::string, int> typeNames;
        auto typeName = [&](const std::string& name, int line) {
            auto [it, added] = typeNames.emplace(name, line);
            if (!added)
                error(line, "duplicate type name \"" + name + "\" (first at line " +
                                std::to_string(it->second) + ")");
        };
        std::map<uint16_t, const Class*> classNumbers;
        for (Class& cls : _schema.classes) {
            typeName(cls.name, cls.line);
            if (cls.number == 0)
                error(cls.line, "class \"" + cls.name + "\" has number 0");
            auto [it, added] = classNumbers.emplace(cls.number, &cls);
            if (!added)
                error(cls.line, "duplicate class number " + std::to_string(cls.number) + " (\"" +
                                    it->second->name + "\" and \"" + cls.name + "\")");
            _schema.classesByName.push_back(&cls);
        }
        std::stable_sort(_schema.classesByName.begin(), _schema.classesByName.end(),
                         [](const Class* a, const Class* b) { return nameLess(a->name, b->name); });
        std::set<uint16_t> primitiveNumbers;
        for (const Primitive& p : _schema.primitives) {
            typeName(p.name, p.line);
            if (!primitiveNumbers.insert(p.number).second)
                error(p.line, "duplicate primitive type number " + std::to_string(p.number));
        }
        std::set<uint16_t> pseudoNumbers;
        for (const PseudoType& p : _schema.pseudoTypes) {
            typeName(p.name, p.line);
            if (!pseudoNumbers.insert(p.number).second)
                error(p.line, "duplicate pseudo type number " + std::to_string(p.number));
        }
        std::set<std::string> libraries;
        for (size_t i = 0; i < _schema.libraries.size(); ++i)
            if (!libraries.insert(_schema.libraries[i]).second)
                error(_schema.libraryLines[i], "duplicate library \"" + _schema.libraries[i] + "\"");
    }

    // Superclass links, subclass lists, levels and the hierarchy order.
    void linkClasses() {
        Class* root = nullptr;
        for (Class& cls : _schema.classes) {
            if (cls.super.empty()) {
                if (cls.name == kRootClass)
                    root = &cls;
                else
                    error(cls.line, "class \"" + cls.name + "\" has no superclass");
                continue;
            }
            if (cls.name == kRootClass)
                error(cls.line, std::string("the root class \"") + kRootClass + "\" has a superclass");
            Class* super = const_cast<Class*>(findClass(_schema, cls.super));
            if (!super) {
                error(cls.line, "superclass \"" + cls.super + "\" of class \"" + cls.name +
                                    "\" is not defined");
                _hierarchyOk = false;
                continue;
            }
            cls.superclass = super;
        }
        if (!root) {
            error(0, std::string("no root class \"") + kRootClass + "\"");
            _hierarchyOk = false;
        }
        for (Class& cls : _schema.classes) {
            size_t depth = 0;
            for (const Class* c = cls.superclass; c && depth <= _schema.classes.size(); c = c->superclass)
                ++depth;
            if (depth > _schema.classes.size()) {
                error(cls.line, "class \"" + cls.name + "\" is its own superclass");
                _hierarchyOk = false;
            } else if (depth + 1 > 255) {
                error(cls.line, "class \"" + cls.name + "\" lies too deep");
                _hierarchyOk = false;
            } else {
                cls.level = uint8_t(depth + 1);
            }
        }
        if (!_hierarchyOk)
            return;
        for (Class* cls : _schema.classesByName)
            if (cls->superclass)
                cls->superclass->subclasses.push_back(cls); // by name, as the list is
        std::vector<Class*> stack{root};
        while (!stack.empty()) {
            Class* cls = stack.back();
            stack.pop_back();
            _schema.hierarchy.push_back(cls);
            for (auto it = cls->subclasses.rbegin(); it != cls->subclasses.rend(); ++it)
                stack.push_back(*it);
        }
    }

    void checkClass(Class& cls) {
        const std::string& name = cls.name;
        const std::string meta = !cls.meta.empty() ? cls.meta : cls.isCollection() ? "CollClass" : "Class";
        if (const Class* metaClass = findClass(_schema, meta))
            cls.metaClassNumber = metaClass->number;
        else
            error(cls.line, "meta class \"" + meta + "\" of class \"" + name + "\" is not defined");
        if (cls.isCollection()) {
            if (!isType(cls.members, false))
                error(cls.line, "member type \"" + cls.members + "\" of class \"" + name +
                                    "\" is not defined");
        } else {
            for (const std::string& option : cls.collectionOptions)
                error(cls.line, "class \"" + name + "\" is not a collection class but has " + option);
            if (!cls.keys.empty())
                error(cls.keys.front().line, "class \"" + name + "\" is not a collection class but has keys");
        }
        checkKeys(cls);
        for (const std::optional<Routine>* routine : {&cls.constructor, &cls.destructor})
            if (*routine)
                checkLibrary((*routine)->library, (*routine)->line, "the routine of class \"" + name + "\"");
        checkProperties(cls);
        checkMethods(cls);
    }

    void checkKeys(const Class& cls) {
        const Class* members = cls.isCollection() ? findClass(_schema, cls.members) : nullptr;
        std::set<std::string> seen;
        for (const Key& key : cls.keys) {
            if (!seen.insert(key.property).second)
                error(key.line, "duplicate key \"" + key.property + "\" of class \"" + cls.name + "\"");
            if (!members) {
                if (cls.isCollection())
                    error(key.line, "class \"" + cls.name + "\" has keys but no class as member type");
                continue;
            }
            if (!findPropertyInHierarchy(*members, key.property))
                error(key.line, "key property \"" + key.property + "\" of class \"" + cls.name +
                                    "\" is not a property of \"" + members->name + "\"");
        }
    }

    void checkProperties(Class& cls) {
        std::map<std::string, int> names;
        std::map<uint16_t, std::string> numbers;
        std::map<uint16_t, std::string> ordinals;
        for (Property& p : cls.properties) {
            const std::string what = "property \"" + cls.name + "." + p.name + "\"";
            if (!names.emplace(p.name, p.line).second)
                error(p.line, "duplicate " + what);
            for (const Class* s = cls.superclass; s; s = s->superclass)
                for (const Property& q : s->properties)
                    if (q.name == p.name)
                        error(p.line, "duplicate " + what + ": its superclass \"" + s->name +
                                          "\" has a property of that name");
            if (p.number == 0)
                error(p.line, what + " has number 0");
            else if (auto [it, added] = numbers.emplace(p.number, p.name); !added)
                error(p.line, "duplicate property number " + std::to_string(p.number) + " in class \"" +
                                  cls.name + "\" (\"" + it->second + "\" and \"" + p.name + "\")");
            if (p.ordinal == 0)
                p.ordinal = p.number;
            if (p.ordinal != 0)
                if (auto [it, added] = ordinals.emplace(p.ordinal, p.name); !added)
                    error(p.line, "duplicate ordinal " + std::to_string(p.ordinal) + " in class \"" +
                                      cls.name + "\" (\"" + it->second + "\" and \"" + p.name + "\")");
            if (p.kind == PropertyKind::Attribute) {
                const Primitive* type = findPrimitive(_schema, p.type);
                if (!type) {
                    error(p.line, "type \"" + p.type + "\" of " + what + " is not a primitive type");
                    continue;
                }
                const bool sized = type->number == kStringType || type->number == kBinaryType;
                if (p.length && !sized)
                    error(p.line, what + " has a length but is neither String nor Binary");
                p.storedLength = sized ? p.length.value_or(kNoMaximumLength) : fixedLength(type->number);
                p.embedded = !sized || p.storedLength <= kLongestEmbedded;
            } else {
                const Class* type = findClass(_schema, p.type);
                if (!type) {
                    error(p.line, "type \"" + p.type + "\" of " + what + " is not a class");
                    continue;
                }
                p.embedded = !type->isCollection();
            }
        }
        // Sub-identifiers of what lives outside the object, in number order;
        // attributes and references are counted apart.
        std::vector<Property*> byNumber;
        for (Property& p : cls.properties)
            byNumber.push_back(&p);
        std::stable_sort(byNumber.begin(), byNumber.end(),
                         [](const Property* a, const Property* b) { return a->number < b->number; });
        unsigned primitiveSubIds = 0, referenceSubIds = 0;
        for (Property* p : byNumber) {
            cls.propertyNumberBase = std::max(cls.propertyNumberBase, p->number);
            cls.ordinalBase = std::max(cls.ordinalBase, p->ordinal);
            if (p->embedded)
                continue;
            unsigned& counter = p->kind == PropertyKind::Attribute ? primitiveSubIds : referenceSubIds;
            if (++counter > 255) {
                error(p->line, "class \"" + cls.name + "\" has more than 255 sub-identifiers");
                return;
            }
            p->subId = uint8_t(counter);
        }
        cls.primitiveSubIdBase = uint8_t(primitiveSubIds);
        cls.referenceSubIdBase = uint8_t(referenceSubIds);
    }

    void checkMethods(Class& cls) {
        std::map<std::string, int> names;
        std::map<uint16_t, std::string> numbers;
        for (const Method& m : cls.methods) {
            const std::string what = "method \"" + cls.name + "." + m.name + "\"";
            if (!names.emplace(m.name, m.line).second)
                error(m.line, "duplicate " + what);
            if (m.number == 0)
                error(m.line, what + " has number 0");
            else if (auto [it, added] = numbers.emplace(m.number, m.name); !added)
                error(m.line, "duplicate method number " + std::to_string(m.number) + " in class \"" +
                                  cls.name + "\" (\"" + it->second + "\" and \"" + m.name + "\")");
            cls.methodNumberBase = std::max(cls.methodNumberBase, m.number);
            if (!m.returns.empty() && !isType(m.returns, true))
                error(m.line, "return type \"" + m.returns + "\" of " + what + " is not defined");
            checkLibrary(m.library, m.line, what);
            std::set<std::string> params;
            for (const Param& p : m.params) {
                if (!params.insert(p.name).second)
                    error(p.line, "duplicate parameter \"" + p.name + "\" of " + what);
                if (!isType(p.type, true))
                    error(p.line, "type \"" + p.type + "\" of parameter \"" + p.name + "\" of " + what +
                                      " is not defined");
            }
        }
    }

    // Resolves one end of an inverse to the explicit reference it names.
    Property* inverseEnd(const Inverse& inverse, const std::string& className,
                         const std::string& reference) {
        const std::string what = "\"" + className + "." + reference + "\"";
        Class* cls = const_cast<Class*>(findClass(_schema, className));
        if (!cls) {
            error(inverse.line, "inverse end " + what + ": class not defined");
            return nullptr;
        }
        const Property* found = findPropertyInHierarchy(*cls, reference);
        if (!found) {
            error(inverse.line, "inverse end " + what + ": no such property");
            return nullptr;
        }
        if (found->kind != PropertyKind::ExplicitRef) {
            error(inverse.line, "inverse end " + what + " is not an explicit inverse reference");
            return nullptr;
        }
        // The resource names the class that defines the reference.
        const bool own = std::any_of(cls->properties.begin(), cls->properties.end(),
                                     [&](const Property& p) { return &p == found; });
        if (!own) {
            error(inverse.line, "inverse end " + what + ": the reference is defined in a superclass");
            return nullptr;
        }
        return const_cast<Property*>(found);
    }

    void checkInverses() {
        std::set<const Property*> paired;
        std::set<std::pair<const Property*, const Property*>> pairs;
        for (const Inverse& inverse : _schema.inverses) {
            Property* left = inverseEnd(inverse, inverse.leftClass, inverse.leftReference);
            Property* right = inverseEnd(inverse, inverse.rightClass, inverse.rightReference);
            if (!left || !right)
                continue;
            if (!pairs.insert({left, right}).second)
                error(inverse.line, "duplicate inverse " + inverse.leftClass + "." + inverse.leftReference +
                                        " / " + inverse.rightClass + "." + inverse.rightReference);
            paired.insert(left);
            paired.insert(right);
        }
        for (const Class& cls : _schema.classes)
            for (const Property& p : cls.properties)
                if (p.kind == PropertyKind::ExplicitRef && !paired.count(&p))
                    error(p.line, "explicit inverse reference \"" + cls.name + "." + p.name +
                                      "\" has no inverse");
    }

    // The constants header names PRP_<class>_<property> and
    // MTH_<class>_<method>; underscores in names could make two alike.
    void checkConstantNames() {
        std::map<std::string, int> constants;
        auto add = [&](const std::string& name, int line) {
            if (auto [it, added] = constants.emplace(name, line); !added)
                error(line, "duplicate constant " + name + " (first at line " + std::to_string(it->second) + ")");
        };
        for (const Class* cls : _schema.classesByName) {
            for (const Property& p : cls->properties)
                add("PRP_" + cls->name + "_" + p.name, p.line);
            for (const Method& m : cls->methods)
                add("MTH_" + cls->name + "_" + m.name, m.line);
        }
    }

    void checkStorage() {
        std::set<std::string> servers;
        for (const Server& s : _schema.servers)
            if (!servers.insert(s.name).second)
                error(s.line, "duplicate server \"" + s.name + "\"");
        std::set<std::string> databases;
        for (const Database& db : _schema.databases) {
            if (!databases.insert(db.name).second)
                error(db.line, "duplicate database \"" + db.name + "\"");
            if (!servers.count(db.server))
                error(db.line, "server \"" + db.server + "\" of database \"" + db.name + "\" is not defined");
        }
        std::set<std::pair<std::string, std::string>> files;
        std::set<std::pair<std::string, uint16_t>> fileNumbers;
        std::set<std::string> defaults;
        for (const DbFile& f : _schema.files) {
            if (!databases.count(f.database))
                error(f.line, "database \"" + f.database + "\" of file \"" + f.name + "\" is not defined");
            if (!files.insert({f.database, f.name}).second)
                error(f.line, "duplicate file \"" + f.name + "\" in database \"" + f.database + "\"");
            if (!fileNumbers.insert({f.database, f.number}).second)
                error(f.line, "duplicate file number " + std::to_string(f.number) + " in database \"" +
                                  f.database + "\"");
            if (f.isDefault && !defaults.insert(f.database).second)
                error(f.line, "database \"" + f.database + "\" has a second default file");
        }
        std::set<std::pair<std::string, std::string>> maps;
        for (const ClassMap& m : _schema.maps) {
            if (!databases.count(m.database))
                error(m.line, "database \"" + m.database + "\" of the map of class \"" + m.className +
                                  "\" is not defined");
            else if (!files.count({m.database, m.file}))
                error(m.line, "file \"" + m.file + "\" of the map of class \"" + m.className +
                                  "\" is not a file of database \"" + m.database + "\"");
            if (!findClass(_schema, m.className))
                error(m.line, "mapped class \"" + m.className + "\" is not defined");
            if (!maps.insert({m.database, m.className}).second)
                error(m.line, "duplicate map of class \"" + m.className + "\" in database \"" +
                                  m.database + "\"");
        }
    }

    // Instance numbers of the class objects: one counter per meta class,
    // counting in hierarchy order.
    void numberClassObjects() {
        std::map<uint16_t, uint32_t> counters;
        for (Class* cls : _schema.hierarchy)
            cls->instanceNumber = ++counters[cls->metaClassNumber];
    }

    Schema& _schema;
    Diagnostics& _d;
    bool _hierarchyOk = true;
};

} // namespace

bool buildSchema(Schema& schema, Diagnostics& diagnostics) {
    Builder(schema, diagnostics).run();
    return !diagnostics.failed();
}

} // namespace rootschema

// The root schema as the generator holds it: what the content file says
// (read by content_reader), completed by schema_builder with the references
// resolved and the derived numbers (levels, class-object instance numbers,
// ordinals, sub-identifiers, number bases) filled in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace rootschema {

// Longest name of any schema element: a name field of 31 bytes holds at
// most 30 characters and a zero byte.
constexpr size_t kMaxNameLength = 30;
// Longest version text.
constexpr size_t kMaxVersionLength = 9;
// Length that stands for a String or Binary without a declared maximum.
constexpr uint32_t kNoMaximumLength = 0xFFFFFFFFu;
// A String or Binary attribute up to this length lives inside the object.
constexpr uint32_t kLongestEmbedded = 540;

struct Class;

struct Param {
    std::string name;
    std::string type;
    uint8_t usage = 0;
    int line = 0;
};

struct Method {
    std::string name;
    uint16_t number = 0;
    std::string returns; // empty: none
    std::string entry;   // empty: none
    std::string library; // empty: none
    uint8_t access = 0;
    uint8_t subAccess = 0;
    bool abstract = false;
    bool updating = false;
    bool lockReceiver = false;
    bool final = false;
    bool subschemaFinal = false;
    bool subschemaCopyFinal = false;
    uint8_t location = 'A';
    std::vector<Param> params;
    int line = 0;
};

enum class PropertyKind { Attribute, ImplicitRef, ExplicitRef };

struct Property {
    PropertyKind kind = PropertyKind::Attribute;
    std::string name;
    uint16_t number = 0;
    std::string type;
    std::optional<uint32_t> length; // attributes: the declared maximum
    uint16_t ordinal = 0;           // 0: the property number
    uint8_t access = 0;
    uint8_t subAccess = 0;
    bool isVirtual = false;
    uint8_t updateMode = 0;
    uint8_t refKind = 0;
    bool allowTransToPersistRef = false;
    int line = 0;
    // Derived.
    uint32_t storedLength = 0; // attributes only
    bool embedded = true;
    uint8_t subId = 0;
};

struct Key {
    std::string property;
    bool caseInsensitive = false;
    int line = 0;
};

// A constructor or destructor.
struct Routine {
    std::string entry;
    std::string library;
    int line = 0;
};

struct Class {
    std::string name;
    uint16_t number = 0;
    std::string super;   // empty only for the root class
    std::string members; // set: a collection class
    std::string meta;    // empty: Class or CollClass
    bool abstract = false;
    bool transient = false;
    bool final = false;
    bool subschemaFinal = false;
    uint8_t access = 0;
    uint8_t subAccess = 0;
    uint32_t volatility = 0;
    bool persistentAllowed = true;
    bool transientAllowed = true;
    bool sharedTransientAllowed = true;
    bool subclassPersistentAllowed = true;
    bool subclassTransientAllowed = true;
    bool subclassSharedTransientAllowed = true;
    // Collection classes only.
    bool duplicatesAllowed = false;
    uint32_t maxBlockSize = 0;
    uint32_t maxLogicalBlockSize = 0;
    uint32_t blockSize = 0;
    uint32_t loadFactor = 0;
    uint32_t expectedPopulation = 0;
    std::vector<std::string> collectionOptions; // given on a plain class: refused

    std::vector<Key> keys;
    std::optional<Routine> constructor;
    std::optional<Routine> destructor;
    std::vector<Property> properties; // in the order of the file
    std::vector<Method> methods;      // in the order of the file
    int line = 0;

    bool isCollection() const { return !members.empty(); }

    // Derived.
    Class* superclass = nullptr;
    std::vector<Class*> subclasses; // by name
    uint8_t level = 0;              // 1 for the root class
    uint16_t metaClassNumber = 0;
    uint32_t instanceNumber = 0;
    uint16_t propertyNumberBase = 0;
    uint16_t ordinalBase = 0;
    uint16_t methodNumberBase = 0;
    uint8_t referenceSubIdBase = 0;
    uint8_t primitiveSubIdBase = 0;
};

struct Primitive {
    std::string name;
    uint16_t number = 0;
    uint16_t methodBase = 0;
    uint8_t access = 0;
    uint8_t subAccess = 0;
    int line = 0;
};

struct PseudoType {
    std::string name;
    uint16_t number = 0;
    uint8_t access = 0;
    uint8_t subAccess = 0;
    int line = 0;
};

struct Server {
    std::string name;
    std::string dbLibrary;
    uint16_t location = 0;
    uint16_t port = 0;
    uint16_t connection = 0;
    std::string network;
    int line = 0;
};

struct Database {
    std::string name;
    uint16_t number = 0;
    std::string server;
    int line = 0;
};

struct DbFile {
    std::string database;
    std::string name;
    uint16_t number = 0;
    bool isDefault = false;
    int line = 0;
};

struct ClassMap {
    std::string database;
    std::string className;
    std::string file;
    uint8_t mode = 0;
    uint8_t remapMode = 0;
    int line = 0;
};

struct Inverse {
    std::string leftClass;
    std::string leftReference;
    std::string rightClass;
    std::string rightReference;
    uint8_t kind = 0;
    int line = 0;
};

struct Schema {
    std::string version;
    std::string name;
    std::vector<std::string> libraries;
    std::vector<int> libraryLines;
    std::vector<Server> servers;
    std::vector<Database> databases;
    std::vector<DbFile> files;
    std::vector<ClassMap> maps;
    std::vector<Primitive> primitives;
    std::vector<PseudoType> pseudoTypes;
    std::vector<Class> classes; // in the order of the file; never resized after reading
    std::vector<Inverse> inverses;

    // Derived by the builder: every class by name, and the hierarchy
    // order (the root class, then depth first, subclasses by name).
    std::vector<Class*> classesByName;
    std::vector<Class*> hierarchy;
};

} // namespace rootschema

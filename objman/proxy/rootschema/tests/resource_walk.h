// A reader of the built-in schema resource written for the tests, apart
// from the generator: it splits the bytes into the version text, the
// schema blocks and their 21 sections of fixed-size records, and gives
// typed access to record fields by offset.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace resourcewalk {

enum Section : size_t {
    Classes,
    Primitives,
    PseudoTypes,
    CollClasses,
    Subclasses,
    PrimAttributes,
    InverseRefs,
    ImplicitRefs,
    Relationships,
    DictKeys,
    Libraries,
    Methods,
    TypeMethods,
    Constructors,
    Destructors,
    AccessTypes,
    Params,
    Servers,
    Databases,
    Files,
    Maps,
    SectionCount
};

struct SectionLayout {
    const char* name;
    size_t recordSize;
    size_t endTestByte; // the byte that is zero in the terminator record only
};
extern const std::array<SectionLayout, SectionCount> kLayouts;

// One record: a view into the resource.
struct Record {
    std::string_view bytes;

    // The text of a name field: up to its first zero byte (the whole field
    // when it holds none, which the checks report).
    std::string name(size_t offset, size_t width) const;
    bool nameTerminated(size_t offset, size_t width) const;
    uint8_t u8(size_t offset) const { return uint8_t(bytes[offset]); }
    uint16_t u16(size_t offset) const { return uint16_t(u8(offset) | u8(offset + 1) << 8); }
    uint32_t u32(size_t offset) const {
        return uint32_t(u16(offset)) | uint32_t(u16(offset + 2)) << 16;
    }
};

struct Block {
    Record schema;
    std::array<std::vector<Record>, SectionCount> sections;
    std::array<Record, SectionCount> terminators;
};

struct Walk {
    std::string version;
    std::vector<Block> blocks;
    size_t consumed = 0;         // bytes read up to the end of the last block
    std::vector<std::string> errors; // what kept the walk from the end
};

Walk walk(const void* data, size_t size);

} // namespace resourcewalk

#include <map>
#include <set>

namespace resourcewalk {

// What a block says, indexed by name for the reference and numbering checks.
struct ClassInfo {
    std::string name;
    bool collection = false;
    uint16_t number = 0;
    uint16_t metaClassNumber = 0;
    uint32_t instanceNumber = 0;
    std::string superclass; // from the subclass records
    Record record;
};

struct PropertyInfo {
    Section section = PrimAttributes;
    Record record;
};

struct SchemaIndex {
    std::map<std::string, ClassInfo> classes;                            // plain and collection
    std::map<std::string, std::map<std::string, PropertyInfo>> properties; // own, per class
    std::map<std::string, std::set<std::string>> methods;                 // own, per class
    std::set<std::string> primitives, pseudoTypes, libraries, databases;
    std::map<std::string, std::set<std::string>> files; // per database

    const PropertyInfo* findInHierarchy(const std::string& cls, const std::string& property) const;
    // The root class, then depth first, each class before its subclasses,
    // subclasses by name.
    std::vector<std::string> hierarchy(const std::string& root) const;
    // 1 plus the number of superclasses.
    int level(const std::string& cls) const;
};

SchemaIndex indexBlock(const Block& block);

} // namespace resourcewalk

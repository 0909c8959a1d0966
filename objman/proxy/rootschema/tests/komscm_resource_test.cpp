// The built-in schema resource as komscm carries it, read back with the
// tests' own walker: its size and version, the record counts and
// terminators of its sections, the order of the records, every name
// reference, the numbering of the class objects and the values that later
// code relies on.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "dll_desc.h"
#include "resource_walk.h"

using namespace resourcewalk;

namespace {

constexpr size_t kResourceSize = 264657;

std::string_view builtInResource() {
    static DllDesc library("komscm", true);
    uint32_t size = 0;
    const void* data = library.getResource(1024, 1, size);
    return data ? std::string_view(static_cast<const char*>(data), size) : std::string_view();
}

const Walk& builtInWalk() {
    static const Walk walked = [] {
        const std::string_view bytes = builtInResource();
        return walk(bytes.data(), bytes.size());
    }();
    return walked;
}

const Block& rootBlock() {
    const Walk& w = builtInWalk();
    if (w.blocks.empty())
        throw std::runtime_error("the resource holds no schema block");
    return w.blocks.front();
}

const SchemaIndex& rootIndex() {
    static const SchemaIndex index = indexBlock(rootBlock());
    return index;
}

} // namespace

TEST(BuiltInResource, LoadsByNameBesideTheVersionEntryPoint) {
    DllDesc library("komscm", true);
    ASSERT_TRUE(library.isLoaded());
    EXPECT_NE(library.getMethod("DllGetVersion", true), nullptr);
    const std::string_view bytes = builtInResource();
    ASSERT_EQ(bytes.size(), kResourceSize);
    EXPECT_EQ(bytes.substr(0, 6), std::string_view("6.1.4\0", 6));
    uint32_t size = 0;
    EXPECT_EQ(library.getResource(1024, 2, size), nullptr);
    EXPECT_EQ(library.getResource(1025, 1, size), nullptr);
}

TEST(BuiltInResource, OneBlockOfTwentyOneSectionsToTheExactEnd) {
    const Walk& w = builtInWalk();
    ASSERT_TRUE(w.errors.empty()) << w.errors.front();
    EXPECT_EQ(w.version, "6.1.4");
    ASSERT_EQ(w.blocks.size(), 1u);
    EXPECT_EQ(w.consumed, kResourceSize);
    const Block& block = w.blocks.front();
    EXPECT_EQ(block.schema.name(0, 31), "RootSchema");
    EXPECT_EQ(block.schema.name(31, 31), ""); // no superschema

    const size_t expected[SectionCount] = {156, 13, 6,   142, 297, 411, 279, 53, 174, 62, 6,
                                           325, 0,  7,   14,  0,   194, 2,   1,  17,  195};
    for (size_t s = 0; s < SectionCount; ++s) {
        SCOPED_TRACE(kLayouts[s].name);
        EXPECT_EQ(block.sections[s].size(), expected[s]);
        // Every terminator is a whole record of zero bytes.
        const std::string_view end = block.terminators[s].bytes;
        EXPECT_EQ(end.size(), kLayouts[s].recordSize);
        EXPECT_EQ(end.find_first_not_of('\0'), std::string_view::npos);
        for (const Record& r : block.sections[s])
            EXPECT_NE(r.u8(kLayouts[s].endTestByte), 0);
    }
    // The parameter section ends at the record whose name (byte 62) is
    // empty; its records start with their class name, never with zero.
    EXPECT_EQ(kLayouts[Params].endTestByte, 62u);
    for (const Record& r : block.sections[Params])
        EXPECT_NE(r.u8(0), 0);
}

TEST(BuiltInResource, RecordsComeInTheirSectionOrders) {
    const Block& block = rootBlock();
    const SchemaIndex& index = rootIndex();
    auto keys = [&](Section s, auto key) {
        std::vector<std::string> list;
        for (const Record& r : block.sections[s])
            list.push_back(key(r));
        return list;
    };
    auto byName = [&](Section s, size_t offset, size_t width) {
        return keys(s, [=](const Record& r) { return r.name(offset, width); });
    };
    auto ascending = [](const std::vector<std::string>& list, bool strict) {
        for (size_t i = 1; i < list.size(); ++i)
            if (strict ? !(list[i - 1] < list[i]) : list[i] < list[i - 1])
                return false;
        return true;
    };
    // Byte order: upper-case before lower-case.
    EXPECT_TRUE(ascending(byName(Classes, 0, 32), true));
    EXPECT_TRUE(ascending(byName(Primitives, 0, 32), true));
    EXPECT_TRUE(ascending(byName(PseudoTypes, 0, 32), true));
    EXPECT_TRUE(ascending(byName(CollClasses, 0, 32), true));
    EXPECT_TRUE(ascending(byName(Subclasses, 31, 31), true));
    EXPECT_TRUE(ascending(byName(Libraries, 0, 31), true));
    EXPECT_TRUE(ascending(byName(Servers, 0, 31), true));
    EXPECT_TRUE(ascending(byName(Databases, 0, 32), true));
    // Class name, then the second name; 0x01 separates the two.
    auto pair = [](size_t first, size_t second) {
        return [=](const Record& r) { return r.name(first, 31) + '\x01' + r.name(second, 31); };
    };
    for (Section s : {PrimAttributes, InverseRefs, ImplicitRefs, Files, Maps})
        EXPECT_TRUE(ascending(keys(s, pair(0, 31)), true)) << kLayouts[s].name;
    EXPECT_TRUE(ascending(keys(Relationships, pair(32, 94)), false));
    EXPECT_TRUE(ascending(byName(DictKeys, 0, 31), false));
    EXPECT_TRUE(ascending(byName(Constructors, 0, 31), true));
    EXPECT_TRUE(ascending(byName(Destructors, 0, 31), true));
    EXPECT_TRUE(ascending(keys(Params, pair(0, 31)), false));
    EXPECT_EQ(byName(Classes, 0, 32).front(), "AccessPattern");
    EXPECT_EQ(byName(Classes, 0, 32).back(), "Window");

    // Methods: classes in hierarchy order, each class's methods by name.
    std::vector<std::string> expected;
    for (const std::string& cls : index.hierarchy("Object"))
        if (auto it = index.methods.find(cls); it != index.methods.end())
            for (const std::string& method : it->second)
                expected.push_back(cls + '\x01' + method);
    EXPECT_EQ(keys(Methods, pair(0, 31)), expected);
}

TEST(BuiltInResource, EveryNameReferenceResolves) {
    const Block& block = rootBlock();
    const SchemaIndex& index = rootIndex();
    std::vector<std::string> unresolved;
    auto isClass = [&](const std::string& n) { return index.classes.count(n) > 0; };
    auto isPrimitive = [&](const std::string& n) { return index.primitives.count(n) > 0; };
    auto isType = [&](const std::string& n) {
        return isClass(n) || isPrimitive(n) || index.pseudoTypes.count(n) > 0;
    };
    auto expect = [&](bool resolved, Section s, const Record& r, size_t offset, size_t width) {
        if (!resolved)
            unresolved.push_back(std::string(kLayouts[s].name) + ": " + r.name(offset, width));
    };
    for (const Record& r : block.sections[CollClasses]) {
        expect(isClass(r.name(43, 31)) || isPrimitive(r.name(43, 31)), CollClasses, r, 43, 31);
    }
    for (const Record& r : block.sections[Subclasses]) {
        expect(isClass(r.name(0, 31)), Subclasses, r, 0, 31);
        expect(isClass(r.name(31, 31)), Subclasses, r, 31, 31);
    }
    for (Section s : {PrimAttributes, InverseRefs, ImplicitRefs}) {
        for (const Record& r : block.sections[s]) {
            expect(isClass(r.name(0, 31)), s, r, 0, 31);
            const std::string type = r.name(62, 31);
            expect(s == PrimAttributes ? isPrimitive(type) : isClass(type), s, r, 62, 31);
        }
    }
    for (const Record& r : block.sections[Relationships]) {
        for (auto [cls, ref] : {std::pair<size_t, size_t>{32, 94}, {125, 156}}) {
            const PropertyInfo* p = index.findInHierarchy(r.name(cls, 31), r.name(ref, 31));
            expect(p && p->section == InverseRefs, Relationships, r, ref, 31);
        }
    }
    for (const Record& r : block.sections[DictKeys]) {
        auto dict = index.classes.find(r.name(0, 31));
        expect(dict != index.classes.end() && dict->second.collection, DictKeys, r, 0, 31);
        const std::string members = dict == index.classes.end() ? "" : dict->second.record.name(43, 31);
        expect(index.findInHierarchy(members, r.name(31, 31)) != nullptr, DictKeys, r, 31, 31);
    }
    auto library = [&](Section s, const Record& r, size_t offset) {
        const std::string name = r.name(offset, 31);
        expect(name.empty() || index.libraries.count(name), s, r, offset, 31);
    };
    for (const Record& r : block.sections[Methods]) {
        expect(isClass(r.name(0, 31)), Methods, r, 0, 31);
        library(Methods, r, 93);
        const std::string returns = r.name(124, 31);
        expect(returns.empty() || isType(returns), Methods, r, 124, 31);
    }
    for (Section s : {Constructors, Destructors}) {
        for (const Record& r : block.sections[s]) {
            expect(isClass(r.name(0, 31)), s, r, 0, 31);
            library(s, r, 62);
        }
    }
    for (const Record& r : block.sections[Params]) {
        const std::string owner = r.name(0, 31);
        expect(isClass(owner) || isPrimitive(owner), Params, r, 0, 31);
        auto methods = index.methods.find(owner);
        expect(methods != index.methods.end() && methods->second.count(r.name(31, 31)), Params, r, 31, 31);
        expect(isType(r.name(94, 31)), Params, r, 94, 31);
    }
    for (const Record& r : block.sections[Files])
        expect(index.databases.count(r.name(0, 31)) > 0, Files, r, 0, 31);
    for (const Record& r : block.sections[Maps]) {
        expect(index.databases.count(r.name(0, 31)) > 0, Maps, r, 0, 31);
        expect(isClass(r.name(31, 31)), Maps, r, 31, 31);
        auto files = index.files.find(r.name(0, 31));
        expect(files != index.files.end() && files->second.count(r.name(62, 31)), Maps, r, 62, 31);
    }
    EXPECT_TRUE(unresolved.empty()) << unresolved.size() << " unresolved, first " << unresolved.front();
    // Every class but the root names its one superclass.
    EXPECT_EQ(block.sections[Subclasses].size() + 1, index.classes.size());
    EXPECT_EQ(index.classes.at("Object").superclass, "");
}

TEST(BuiltInResource, ClassObjectsAreNumberedPerMetaClassInHierarchyOrder) {
    const SchemaIndex& index = rootIndex();
    struct Case {
        const char* cls;
        uint16_t meta;
        uint32_t instance;
    } cases[] = {
        {"Object", 2, 1},        {"AccessPattern", 2, 2}, {"ActiveXClass", 2, 3},
        {"ActiveXFeature", 2, 4}, {"ActiveXLibrary", 2, 5}, {"Application", 2, 6},
        {"RootSchemaApp", 2, 7}, {"Exception", 4, 1},     {"FatalError", 4, 2},
        {"NormalException", 4, 3}, {"Window", 5, 1},     {"Form", 5, 2},
        {"Collection", 3, 1},    {"Btree", 3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cls);
        const ClassInfo& info = index.classes.at(c.cls);
        EXPECT_EQ(info.metaClassNumber, c.meta);
        EXPECT_EQ(info.instanceNumber, c.instance);
    }
    // Each meta class counts 1, 2, 3, ... along the hierarchy walk.
    const std::vector<std::string> order = index.hierarchy("Object");
    ASSERT_EQ(order.size(), index.classes.size());
    std::map<uint16_t, uint32_t> counters;
    for (const std::string& name : order) {
        const ClassInfo& info = index.classes.at(name);
        EXPECT_EQ(info.instanceNumber, ++counters[info.metaClassNumber]) << name;
        // Collection classes are of meta class CollClass, the others of
        // Class, ExceptionClass or GUIClass.
        if (info.collection)
            EXPECT_EQ(info.metaClassNumber, 3) << name;
        else
            EXPECT_TRUE(info.metaClassNumber == 2 || info.metaClassNumber == 4 ||
                        info.metaClassNumber == 5)
                << name;
    }
    EXPECT_EQ(counters[2], 144u);
    EXPECT_EQ(counters[3], 142u);
    EXPECT_EQ(counters[4], 10u);
    EXPECT_EQ(counters[5], 2u);
}

TEST(BuiltInResource, CountsAndValueSetsOfTheContent) {
    const Block& block = rootBlock();
    // Primitive attributes: sub-identifiers exactly for those stored
    // outside the object (String or Binary longer than 540).
    size_t withSubId = 0, withoutSubId = 0;
    std::map<std::string, size_t> types;
    for (const Record& r : block.sections[PrimAttributes]) {
        ++types[r.name(62, 31)];
        const std::string type = r.name(62, 31);
        const bool outside = (type == "String" || type == "Binary") && r.u32(100) > 540;
        EXPECT_EQ(r.u8(98) != 0, outside) << r.name(0, 31) << "." << r.name(31, 31);
        (r.u8(98) ? withSubId : withoutSubId)++;
    }
    EXPECT_EQ(withSubId, 86u);
    EXPECT_EQ(withoutSubId, 325u);
    EXPECT_EQ(types, (std::map<std::string, size_t>{{"Binary", 48}, {"Boolean", 102}, {"Character", 36},
                                                    {"Integer", 105}, {"Real", 1}, {"String", 108},
                                                    {"Time", 3}, {"TimeStamp", 8}}));

    std::map<uint8_t, size_t> locations;
    std::map<std::string, size_t> libraries;
    std::set<std::string> classesWithMethods;
    std::set<uint8_t> access, subAccess;
    for (const Record& r : block.sections[Methods]) {
        ++locations[r.u8(166)];
        ++libraries[r.name(93, 31)];
        classesWithMethods.insert(r.name(0, 31));
        access.insert(r.u8(163));
        subAccess.insert(r.u8(164));
        EXPECT_EQ(r.u8(167), 0) << "super method flag of " << r.name(31, 31);
        EXPECT_NE(r.u16(156), 0) << r.name(31, 31);
    }
    EXPECT_EQ(locations, (std::map<uint8_t, size_t>{{65, 323}, {83, 2}}));
    EXPECT_EQ(libraries, (std::map<std::string, size_t>{{"komsupp", 155}, {"komsys", 119}, {"kom", 19},
                                                        {"klncomp", 6}, {"klnintp", 2}, {"kelpsql", 2},
                                                        {"", 22}}));
    EXPECT_EQ(classesWithMethods.size(), 53u);
    EXPECT_EQ(access, (std::set<uint8_t>{0, 2}));
    EXPECT_EQ(subAccess, (std::set<uint8_t>{0, 4, 6}));

    std::map<uint8_t, size_t> usages;
    for (const Record& r : block.sections[Params])
        ++usages[r.u8(93)];
    EXPECT_EQ(usages, (std::map<uint8_t, size_t>{{0, 140}, {1, 38}, {2, 6}, {3, 10}}));

    std::set<uint8_t> updateModes, kinds;
    for (const Record& r : block.sections[InverseRefs]) {
        updateModes.insert(r.u8(99));
        kinds.insert(r.u8(100));
    }
    EXPECT_EQ(updateModes, (std::set<uint8_t>{0, 1, 2}));
    EXPECT_EQ(kinds, (std::set<uint8_t>{0, 1, 2}));
    std::set<uint8_t> inverseKinds;
    for (const Record& r : block.sections[Relationships]) {
        inverseKinds.insert(r.u8(31));
        EXPECT_EQ(r.name(0, 31), "X");
        EXPECT_EQ(r.name(63, 31), "X");
    }
    EXPECT_EQ(inverseKinds, (std::set<uint8_t>{0, 1}));

    std::vector<std::string> caseInsensitive;
    for (const Record& r : block.sections[DictKeys])
        if (r.u8(62))
            caseInsensitive.push_back(r.name(0, 31) + "." + r.name(31, 31));
    EXPECT_EQ(caseInsensitive, std::vector<std::string>{"DbFileNDict.name"});

    std::set<uint8_t> classSubAccess;
    for (const Record& r : block.sections[Classes]) {
        EXPECT_EQ(r.u32(32), 0u) << "volatility of " << r.name(0, 32);
        EXPECT_EQ(r.u8(45), 0) << "access of " << r.name(0, 32);
        classSubAccess.insert(r.u8(46));
    }
    std::set<uint32_t> logicalBlockSizes;
    for (const Record& r : block.sections[CollClasses]) {
        classSubAccess.insert(r.u8(42));
        logicalBlockSizes.insert(r.u32(96));
        for (size_t offset : {92, 100, 104, 108, 112})
            EXPECT_EQ(r.u32(offset), 0u) << r.name(0, 32) << " at " << offset;
    }
    EXPECT_EQ(classSubAccess, (std::set<uint8_t>{0, 4, 6}));
    EXPECT_EQ(logicalBlockSizes, (std::set<uint32_t>{0, 100, 150, 200, 400, 680}));

    std::set<uint8_t> mapModes;
    for (const Record& r : block.sections[Maps]) {
        mapModes.insert(r.u8(93));
        EXPECT_EQ(r.u8(94), 0);
    }
    EXPECT_EQ(mapModes, (std::set<uint8_t>{0, 2}));
}

// What the kernel and the collection library expect of the numbering and
// the block sizes.
TEST(BuiltInResource, NumberingAndBlockSizesMeetTheirUsers) {
    const Block& block = rootBlock();
    const SchemaIndex& index = rootIndex();
    for (const auto& [cls, properties] : index.properties) {
        SCOPED_TRACE(cls);
        const Record& record = index.classes.at(cls).record;
        const bool collection = index.classes.at(cls).collection;
        uint16_t highestNumber = 0, highestOrdinal = 0;
        std::map<bool, std::set<uint8_t>> subIds; // by "is an attribute"
        std::set<uint16_t> numbers, ordinals;
        for (const auto& [name, p] : properties) {
            const uint16_t number = p.record.u16(94), ordinal = p.record.u16(96);
            EXPECT_NE(number, 0) << name;
            EXPECT_NE(ordinal, 0) << name;
            EXPECT_TRUE(numbers.insert(number).second) << name;
            EXPECT_TRUE(ordinals.insert(ordinal).second) << name;
            highestNumber = std::max(highestNumber, number);
            highestOrdinal = std::max(highestOrdinal, ordinal);
            const uint8_t subId = p.record.u8(98);
            if (p.section != PrimAttributes) {
                // A reference to a collection class holds an owned
                // collection and needs a sub-identifier; others none.
                const bool toCollection = index.classes.at(p.record.name(62, 31)).collection;
                EXPECT_EQ(subId != 0, toCollection) << name;
            }
            if (subId) {
                EXPECT_TRUE(subIds[p.section == PrimAttributes].insert(subId).second) << name;
            }
        }
        // The bases: new numbers continue above everything in use.
        const size_t base = collection ? 76 : 48;
        EXPECT_GE(record.u16(base), highestNumber);
        EXPECT_GE(record.u16(base + 2), highestOrdinal);
        const uint8_t highestReferenceSubId = subIds[false].empty() ? 0 : *subIds[false].rbegin();
        const uint8_t highestPrimitiveSubId = subIds[true].empty() ? 0 : *subIds[true].rbegin();
        EXPECT_GE(record.u8(base + 6), highestReferenceSubId);
        EXPECT_GE(record.u8(base + 7), highestPrimitiveSubId);
    }
    // A collection class that gets a collection description (sets,
    // dictionaries with keys, arrays) takes its entries per block from
    // maxLogicalBlockSize, since maxBlockSize is 0.
    std::set<std::string> keyed;
    for (const Record& r : block.sections[DictKeys])
        keyed.insert(r.name(0, 31));
    auto inherits = [&](std::string cls, const std::string& base) {
        for (size_t steps = 0; !cls.empty() && steps <= index.classes.size(); ++steps) {
            if (cls == base)
                return true;
            cls = index.classes.at(cls).superclass;
        }
        return false;
    };
    for (const Record& r : block.sections[CollClasses]) {
        const std::string name = r.name(0, 32);
        const bool described = (inherits(name, "Set") || inherits(name, "Array") || keyed.count(name)) &&
                               name != "ReferenceSet" && !inherits(name, "VirtualColl");
        if (described) {
            EXPECT_GT(r.u32(96), 0u) << name;
        }
    }
}

// Unused bytes and the bytes after each name's zero are zero: the same
// content always gives the same resource.
TEST(BuiltInResource, UnusedBytesAreZero) {
    struct Field {
        size_t offset, width;
    };
    const std::vector<Field> names[SectionCount] = {
        {{0, 32}},                                                // classes
        {{0, 32}},                                                // primitive types
        {{0, 32}},                                                // pseudo types
        {{0, 32}, {43, 31}},                                      // collection classes
        {{0, 31}, {31, 31}},                                      // subclasses
        {{0, 31}, {31, 31}, {62, 31}},                            // primitive attributes
        {{0, 31}, {31, 31}, {62, 31}},                            // explicit references
        {{0, 31}, {31, 31}, {62, 31}},                            // implicit references
        {{0, 31}, {32, 31}, {63, 31}, {94, 31}, {125, 31}, {156, 31}}, // relationships
        {{0, 31}, {31, 31}},                                      // dictionary keys
        {{0, 31}},                                                // libraries
        {{0, 31}, {31, 31}, {62, 31}, {93, 31}, {124, 31}},       // methods
        {{0, 31}, {31, 31}, {62, 31}, {93, 31}, {124, 31}},       // type methods
        {{0, 31}, {31, 31}, {62, 31}},                            // constructors
        {{0, 31}, {31, 31}, {62, 31}},                            // destructors
        {{0, 31}, {31, 31}},                                      // access types
        {{0, 31}, {31, 31}, {62, 31}, {94, 31}},                  // parameters
        {{0, 31}, {31, 31}, {68, 32}},                            // servers
        {{0, 32}, {34, 32}},                                      // databases
        {{0, 31}, {31, 31}},                                      // files
        {{0, 31}, {31, 31}, {62, 31}},                            // maps
    };
    const std::vector<size_t> unused[SectionCount] = {
        {}, {}, {}, {}, {}, {93, 99, 107}, {93, 105}, {93}, {187, 188}, {}, {},
        {155}, {155}, {}, {}, {}, {}, {}, {}, {63}, {},
    };
    const Block& block = rootBlock();
    std::vector<std::string> dirty;
    auto checkNames = [&](const Record& r, const std::vector<Field>& fields, const char* what) {
        for (const Field& f : fields) {
            const std::string_view field = r.bytes.substr(f.offset, f.width);
            const size_t zero = field.find('\0');
            if (zero == std::string_view::npos ||
                field.find_first_not_of('\0', zero) != std::string_view::npos)
                dirty.push_back(std::string(what) + " name at " + std::to_string(f.offset));
        }
    };
    checkNames(block.schema, {{0, 31}, {31, 31}}, "schema");
    for (size_t s = 0; s < SectionCount; ++s) {
        for (const Record& r : block.sections[s]) {
            checkNames(r, names[s], kLayouts[s].name);
            for (size_t offset : unused[s])
                if (r.u8(offset) != 0)
                    dirty.push_back(std::string(kLayouts[s].name) + " byte " + std::to_string(offset));
        }
    }
    EXPECT_TRUE(dirty.empty()) << dirty.size() << " dirty fields, first " << dirty.front();
}

// The in-memory bootstrap schema: its containers, loading the built-in
// resource (and changed copies of it), the dump writer, the constants
// header and storing the schema into the test agent's memory.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "dll_desc.h"
#include "dsk_mem_schema.h"
#include "fake_schema_tree.h"
#include "kelp_test_support.h"
#include "kom.h"
#include "kom_errors.h"
#include "komscm_defines.h"
#include "memory/resource_layout.h"

namespace fs = std::filesystem;
using namespace memresource;

namespace {

std::string builtInResource() {
    DllDesc library("komscm", true);
    uint32_t size = 0;
    const void* bytes = library.getResource(1024, 1, size);
    return bytes ? std::string(static_cast<const char*>(bytes), size) : std::string();
}

// A loaded schema, released at the end of the test.
struct Loaded {
    DskMemSchema* schema = nullptr;
    int rc = 0;
    explicit Loaded(const std::string& bytes, const char* version = "6.1.4") {
        rc = DskMemSchema::loadBootstrapSchema(schema, version, bytes.data(), bytes.size());
    }
    Loaded() { rc = DskMemSchema::loadBootstrapSchema(schema, "6.1.4"); }
    ~Loaded() {
        if (schema) releaseKomObj(schema);
    }
};

// Section starts of the first block of a resource.
std::vector<size_t> sectionStarts(const std::string& bytes) {
    std::vector<size_t> starts;
    size_t pos = bytes.find('\0') + 1 + SchemaRecordSize;
    for (unsigned s = 0; s < SectionCount; ++s) {
        starts.push_back(pos);
        while (bytes[pos + EndTestByte(s)] != 0) pos += RecordSize[s];
        pos += RecordSize[s];
    }
    starts.push_back(pos);
    return starts;
}

std::vector<std::string> names(const KomColl& values) {
    std::vector<std::string> result;
    const auto& ordered = static_cast<const OrderedKomColl&>(values);
    for (uint32_t i = 0; i < ordered.size(); ++i)
        result.push_back(memNameOf(static_cast<DskObject*>(ordered[i])));
    return result;
}

DskMemLibrary* library(const char* name) {
    return new DskMemLibrary(name);
}

} // namespace

// ---- containers ------------------------------------------------------------------------

TEST(MemContainers, NameKeysOrderGrowthAndOwnership) {
    DskMemNameDict dict;
    const char* keys[] = {"abstract", "Object", "aa", "ZZ", "b", "c", "d", "e", "f"};
    std::vector<uint32_t> capacities;
    for (const char* key : keys) {
        ASSERT_EQ(dict.putAtKey(key, library(key)), 0);
        capacities.push_back(dict.capacity());
    }
    EXPECT_EQ(capacities[4], 5u);
    EXPECT_EQ(capacities[5], 8u); // the sixth entry
    EXPECT_EQ(capacities[8], 13u); // the ninth
    OrderedKomColl all;
    dict.values(all);
    EXPECT_EQ(names(all)[0], "Object");
    EXPECT_EQ(names(all)[1], "ZZ");
    EXPECT_EQ(names(all)[2], "aa");

    // The 31-character key; a second value under a held key is refused and
    // not taken.
    const std::string longName(31, 'x');
    auto* first = library("first");
    first->referenceInc();
    ASSERT_EQ(dict.putAtKey((longName + "1").c_str(), first), 0);
    auto* second = library("second");
    EXPECT_EQ(dict.putAtKey((longName + "2").c_str(), second), DskMemKeyPresent);
    EXPECT_EQ(second->refCount(), 0u);
    delete second;
    DskObject* found = nullptr;
    dict.getAtKey((longName + "zzz").c_str(), found);
    EXPECT_EQ(found, first);

    // remove of an absent object changes nothing; destroying the
    // dictionary leaves a value held elsewhere alive with one reference.
    DskMemLibrary stranger("x");
    const uint32_t before = dict.size();
    EXPECT_EQ(dict.remove(&stranger), 0);
    EXPECT_EQ(dict.size(), before);
    {
        DskMemNameDict other;
        other.putAtKey("kept", first);
        EXPECT_EQ(first->refCount(), 3u);
    }
    EXPECT_EQ(first->refCount(), 2u);
    dict.remove(first);
    EXPECT_EQ(first->refCount(), 1u);
    releaseKomObj(first);
}

TEST(MemContainers, NumbersAscendAndArrayKeepsOrder) {
    DskMemNumberDict dict;
    for (int32_t key : {7, -3, 12, 0})
        ASSERT_EQ(dict.putAtKey(key, library(std::to_string(key).c_str())), 0);
    EXPECT_EQ(dict.putAtKey(7, library("again")), DskMemKeyPresent) << "refused, not leaked";
    OrderedKomColl all;
    dict.values(all);
    EXPECT_EQ(names(all), (std::vector<std::string>{"-3", "0", "7", "12"}));

    DskMemArray array;
    DskMemLibrary* b = library("b");
    array.add(library("c"));
    array.add(b);
    array.add(library("a"));
    array.remove(b);
    OrderedKomColl members;
    array.values(members);
    EXPECT_EQ(names(members), (std::vector<std::string>{"c", "a"}));
}

// ---- loading ---------------------------------------------------------------------------

TEST(MemSchemaLoad, BuiltInRootSchema) {
    Loaded loaded;
    ASSERT_EQ(loaded.rc, 0);
    DskMemSchema& root = *loaded.schema;
    EXPECT_STREQ(root.name(), "RootSchema");
    EXPECT_FALSE(root.isProxyObject());
    OrderedKomColl classes(300);
    root.classes(classes);
    ASSERT_EQ(classes.size(), 298u);
    const auto classNames = names(classes);
    EXPECT_TRUE(std::is_sorted(classNames.begin(), classNames.end()));
    EXPECT_EQ(classNames.front(), "AccessPattern");
    EXPECT_EQ(classNames.back(), "Window");
    EXPECT_EQ(root.primitiveDict().size(), 13u);
    EXPECT_EQ(root.pseudoTypeDict().size(), 6u);
    EXPECT_EQ(root.libraryDict().size(), 6u);
    EXPECT_EQ(root.dbServerDict().size(), 2u);
    DskMemDatabase* database = nullptr;
    root.getDatabase("RootSchemaDb", database);
    ASSERT_NE(database, nullptr);
    EXPECT_EQ(database->fileDict.size(), 17u);
    ASSERT_NE(database->defaultFile, nullptr);
    EXPECT_STREQ(database->defaultFile->name.c_str(), "_sysdef");
    EXPECT_EQ(database->classMapDict.size(), 195u);

    // Kinds, identifiers and look-ups of the elements.
    DskType* type = nullptr;
    root.getType("SelfType", type);
    ASSERT_NE(type, nullptr);
    EXPECT_TRUE(type->isPseudoType());
    EXPECT_FALSE(type->isPrimitive());
    root.getType("String", type);
    EXPECT_TRUE(type->isPrimitive());
    EXPECT_FALSE(type->isPseudoType());
    DskClass* object = nullptr;
    DskClass* exception = nullptr;
    root.getLocalClass("Object", object);
    root.getLocalClass("Exception", exception);
    ASSERT_TRUE(object && exception);
    EXPECT_EQ(uint32_t(object->getOid().classId), 2);
    EXPECT_EQ(uint32_t(object->getOid().instId), 1u);
    EXPECT_EQ(uint32_t(exception->getOid().classId), 4);
    EXPECT_EQ(uint32_t(exception->getOid().instId), 1u);

    // The class edge cases: no superclass, indirect superclasses, look-ups.
    OrderedKomColl above;
    object->allSuperclasses(above);
    EXPECT_EQ(above.size(), 0u);
    OrderedKomColl withSelf;
    object->withAllSuperclasses(withSelf);
    EXPECT_EQ(names(withSelf), std::vector<std::string>{"Object"});
    DskClass* fatal = nullptr;
    root.getLocalClass("FatalError", fatal);
    bool inherits = false;
    fatal->inheritsFrom(uint16_t(1 /* unused */ * 0 + memClassOf(object)->values.number),
                        &inherits);
    EXPECT_TRUE(inherits);
    exception->inheritsFrom(memClassOf(fatal)->values.number, &inherits);
    EXPECT_FALSE(inherits) << "a subclass's number";
    OrderedKomColl chain;
    fatal->withAllSuperclasses(chain);
    EXPECT_EQ(names(chain).front(), "Object");
    EXPECT_EQ(names(chain).back(), "FatalError");

    // Names honour the caller's size; size 0 means 31 bytes.
    char buffer[31];
    EXPECT_EQ(fatal->getName(buffer, 0), 0);
    EXPECT_STREQ(buffer, "FatalError");
    char small[4] = "abc";
    EXPECT_EQ(fatal->getName(small, sizeof small), KOM_ERR_TEXT_TOO_LONG);
    EXPECT_STREQ(small, "abc");
    // The proxy form of getSchema leaves the caller's proxy as it was.
    DskSchema proxy(uint16_t(1));
    const DskObjectId before = proxy.getOid();
    EXPECT_EQ(fatal->getSchema(proxy), 0);
    EXPECT_EQ(std::memcmp(&before, &proxy.getOid(), sizeof before), 0);
}

TEST(MemSchemaLoad, NumberingOfFeaturesWithoutNumbers) {
    // A small schema built in memory: base 10 and no numbered property gives
    // 11; a constructor, a destructor and base 0 give the first method 3;
    // lengths decide embedding.
    DskMemSchema* schema = new DskMemSchema("RootSchema", "6.1.4");
    schema->referenceInc();
    auto* string = new DskMemPrimType("String", 1, 0, 0, 0);
    schema->addPrimitive(string);
    DskMemClassValues values;
    values.name = "Object";
    values.number = 201;
    values.propertyNumberBase = 10;
    auto* cls = new DskMemClass(values);
    schema->addClass(cls);
    DskMemPropertyValues p;
    p.name = "b";
    p.type = string;
    auto* b = new DskMemProperty(12, p);
    p.name = "a";
    p.embedded = false;
    auto* a = new DskMemProperty(12, p);
    cls->mem().addProperty(b);
    cls->mem().addProperty(a);
    DskMemMethodValues m;
    cls->mem().constructor = new DskMemExternalMethod(m);
    cls->mem().destructor = new DskMemExternalMethod(m);
    m.name = "run";
    auto* run = new DskMemExternalMethod(m);
    cls->mem().addMethod(run);
    ASSERT_EQ(schema->allocateFeatureNums(), 0);
    EXPECT_EQ(a->values.number, 11);
    EXPECT_EQ(b->values.number, 12);
    EXPECT_EQ(a->values.subId, 1) << "a non-embedded attribute gets a sub-identifier";
    EXPECT_EQ(b->values.subId, 0);
    EXPECT_EQ(run->values.number, 3);
    EXPECT_EQ(run->typeNumber, 201);
    OrderedKomColl order;
    cls->propertyOrder(order);
    EXPECT_EQ(names(order), (std::vector<std::string>{"a", "b"}));
    // The class number outside the root of all schemas.
    cls->mem().allocateNewNumber();
    EXPECT_EQ(cls->mem().values.number, 1480);
    releaseKomObj(schema);
}

TEST(MemSchemaLoad, EmbeddingByTypeAndLength) {
    Loaded loaded;
    ASSERT_EQ(loaded.rc, 0);
    // Every String or Binary longer than 540 (or without a length) is held
    // outside the object and so carries a sub-identifier; the rest do not.
    OrderedKomColl classes(300);
    loaded.schema->classes(classes);
    int outside = 0;
    for (uint32_t i = 0; i < classes.size(); ++i) {
        const DskMemNameDict& properties = memClassOf(static_cast<DskObject*>(classes[i]))->properties;
        for (uint32_t j = 0; j < properties.size(); ++j) {
            auto* p = static_cast<DskMemProperty*>(properties.at(j));
            if (!p->isMemPrimAttribute()) continue;
            const uint16_t type = static_cast<DskMemPrimType*>(p->values.type)->number();
            const bool longText = (type == 1 || type == 11) && p->values.length > 540;
            EXPECT_EQ(p->values.embedded, !longText) << p->name.c_str();
            EXPECT_EQ(p->values.subId != 0, longText) << p->name.c_str();
            outside += longText;
        }
    }
    EXPECT_EQ(outside, 86);
}

TEST(MemSchemaLoad, BadResourcesAreRefused) {
    const std::string good = builtInResource();
    ASSERT_EQ(good.size(), 264657u);
    const std::vector<size_t> at = sectionStarts(good);
    const size_t versionEnd = good.find('\0') + 1;

    const auto changed = [&](size_t offset, const std::string& text, size_t width) {
        std::string copy = good;
        std::string field = text;
        field.resize(width, '\0');
        copy.replace(offset, width, field);
        return copy;
    };
    // A schema block with no elements: the record and 21 terminators.
    const auto emptyBlock = [](const std::string& name, const std::string& superschema) {
        std::string block(SchemaRecordSize, '\0');
        block.replace(0, name.size(), name);
        block.replace(31, superschema.size(), superschema);
        for (unsigned s = 0; s < SectionCount; ++s) block.append(RecordSize[s], '\0');
        return block;
    };
    // The first method record that names a library.
    size_t method = at[Methods];
    while (good[method + 93] == 0) method += RecordSize[Methods];
    const std::string subFirst = good.substr(0, versionEnd) + emptyBlock("Sub", "RootSchema") +
                                 good.substr(versionEnd);
    const std::string other = changed(versionEnd, "OtherSchema", 31);
    const std::string duplicate = changed(at[Classes] + RecordSize[Classes],
                                          good.substr(at[Classes], 32), 32);

    struct Case {
        const char* what;
        std::string bytes;
        const char* version;
        int expected;
    } cases[] = {
        {"kernel version one character longer", good, "6.1.45", KOM_ERR_SCHEMA_VERSION},
        {"kernel version with a trailing blank", good, "6.1.4 ", KOM_ERR_SCHEMA_VERSION},
        {"method naming an unknown library", changed(method + 93, "nolibrary", 31), "6.1.4",
         KOM_ERR_BAD_SCHEMA_RESOURCE},
        {"subschema block before its superschema", subFirst, "6.1.4", KOM_ERR_BAD_SCHEMA_RESOURCE},
        {"no RootSchema", other, "6.1.4", KOM_ERR_BAD_SCHEMA_RESOURCE},
        {"duplicate class name", duplicate, "6.1.4", KOM_ERR_BAD_SCHEMA_RESOURCE},
        {"cut inside the last record", good.substr(0, good.size() - 10), "6.1.4",
         KOM_ERR_BAD_SCHEMA_RESOURCE},
        {"cut inside a class record", good.substr(0, at[Classes] + 20), "6.1.4",
         KOM_ERR_BAD_SCHEMA_RESOURCE},
        {"version without its zero byte", good.substr(0, versionEnd - 1), "6.1.4",
         KOM_ERR_BAD_SCHEMA_RESOURCE},
        {"subschema after its superschema", good + emptyBlock("Sub", "RootSchema"), "6.1.4", 0},
    };
    for (const Case& c : cases) {
        Loaded loaded(c.bytes, c.version);
        EXPECT_EQ(loaded.rc, c.expected) << c.what;
        EXPECT_EQ(loaded.schema != nullptr, c.expected == 0) << c.what;
    }

    DskMemSchema* schema = nullptr;
    EXPECT_EQ(DskMemSchema::loadBootstrapSchema(schema, "6.1.4", "no_such_library_here"),
              KOM_ERR_LIBRARY_NOT_LOADED);
    EXPECT_EQ(schema, nullptr);
}

TEST(MemSchemaLoad, SubschemaLooksUpTheSuperschema) {
    const std::string good = builtInResource();
    std::string block(SchemaRecordSize, '\0');
    block.replace(0, 3, "Sub");
    block.replace(31, 10, "RootSchema");
    for (unsigned s = 0; s < SectionCount; ++s) block.append(RecordSize[s], '\0');
    Loaded loaded(good + block);
    ASSERT_EQ(loaded.rc, 0);
    DskMemSchema* sub = nullptr;
    loaded.schema->getSubschema("Sub", sub);
    ASSERT_NE(sub, nullptr);
    DskClass* found = nullptr;
    sub->getSchemaClass("Object", found);
    EXPECT_NE(found, nullptr);
    DskClass scratch(uint16_t(2));
    const DskObjectId before = scratch.getOid();
    EXPECT_EQ(sub->getSchemaClass("Object", scratch), 0);
    EXPECT_EQ(std::memcmp(&before, &scratch.getOid(), sizeof before), 0);
    // The dump writes both blocks, the subschema after its superschema.
    std::string bytes;
    loaded.schema->dumpSchema(bytes);
    const std::string expected = good + block;
    EXPECT_EQ(bytes.size(), expected.size());
    EXPECT_EQ(std::mismatch(bytes.begin(), bytes.end(), expected.begin(), expected.end()).first -
                  bytes.begin(),
              std::ptrdiff_t(bytes.size()));
}

// ---- the dump writer --------------------------------------------------------------------

TEST(MemSchemaDump, EqualsTheResourceByteForByte) {
    kelptest::TempDir dir;
    Loaded loaded;
    ASSERT_EQ(loaded.rc, 0);
    const std::string path = dir.path() + "/root.res";
    ASSERT_EQ(loaded.schema->dumpSchema(path.c_str()), 0);
    std::ifstream in(path, std::ios::binary);
    std::stringstream written;
    written << in.rdbuf();
    EXPECT_TRUE(written.str() == builtInResource());

    EXPECT_EQ(loaded.schema->dumpSchema((dir.path() + "/missing/root.res").c_str()),
              KOM_ERR_DUMP_OPEN);
}

TEST(MemSchemaDump, WriteFailureLeavesNoFile) {
    kelptest::TempDir dir;
    Loaded loaded;
    ASSERT_EQ(loaded.rc, 0);
    const std::string path = dir.path() + "/root.res";
    // Files of this process may not grow past 4096 bytes while the dump runs.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit old{};
    getrlimit(RLIMIT_FSIZE, &old);
    rlimit limit = old;
    limit.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    const int rc = loaded.schema->dumpSchema(path.c_str());
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, SIG_DFL);
    EXPECT_NE(rc, 0);
    EXPECT_FALSE(fs::exists(path));
}

// ---- the constants header ----------------------------------------------------------------

namespace {

std::string fileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The text after the 13 banner lines.
std::string afterBanner(const std::string& text) {
    size_t pos = 0;
    for (int i = 0; i < 13 && pos != std::string::npos; ++i) pos = text.find("\r\n", pos) + 2;
    return text.substr(pos);
}

int writeDefinesByName(const std::string& path) {
    DllDesc kom("kom", true);
    using Entry = int (*)(const DskParam*);
    auto entry = reinterpret_cast<Entry>(kom.getMethod("komWriteDefinesFile", false));
    if (!entry) return -1;
    DskParam cell{};
    cell.header.format = DSKCSTRING;
    cell.body.pText = const_cast<char*>(path.c_str());
    return entry(&cell);
}

} // namespace

TEST(MemSchemaDefines, WrittenByTheEntryEqualsTheGeneratedHeader) {
    kelptest::TempDir dir;
    const std::string path = dir.path() + "/kommthno.h";
    { std::ofstream old(path); old << "old contents"; }
    ASSERT_EQ(writeDefinesByName(path), 0);
    const std::string written = fileText(path);
    EXPECT_EQ(afterBanner(written), afterBanner(fileText(KOMMTHNO_PATH)));
    EXPECT_EQ(written.rfind("#endif /* KOMMTHNO_H */\r\n"), written.size() - 25);
    EXPECT_EQ(written.find("\n"), written.find("\r\n") + 1) << "CR LF lines";
    EXPECT_NE(written.find("const KomClassFeatureLevel PRP_Object_"), std::string::npos);
    EXPECT_NE(written.find("*  Primitive Type: Any (5)\r\n"), std::string::npos);

    // A translation unit that includes the written header compiles.
    const std::string unit = dir.path() + "/unit.cpp";
    { std::ofstream tu(unit); tu << "#include \"kom_types.h\"\n#include \"" << path << "\"\n"
                                 << "int main() { return PRP_Schema_name.level - 2; }\n"; }
    const std::string command = std::string(KELP_CXX) + " -std=c++20 -fsyntax-only -I" +
                                KERNEL_INCLUDE + " -I" + SYS_INCLUDE + " " + unit;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
}

TEST(MemSchemaDefines, FileThatCannotBeDeleted) {
    kelptest::TempDir dir;
    // A directory in the file's place: it exists and cannot be deleted as a
    // file.
    const std::string path = dir.path() + "/held";
    fs::create_directory(path);
    fs::create_directory(path + "/inside");
    const int rc = writeDefinesByName(path);
    EXPECT_NE(rc, 0);
    EXPECT_TRUE(fs::is_directory(path + "/inside"));
}

// ---- storing into the test agent's memory -------------------------------------------------

namespace {

// Node initialisation's store: a transaction around both phases, aborted
// when either fails.
int storeRootSchema(DskMemSchema& schema) {
    if (int rc = komBeginTransaction(nullptr, 0, 0)) return rc;
    int rc = schema.storeOnDisk1();
    if (rc == 0) rc = schema.storeOnDisk2();
    if (rc) {
        komAbortTransaction(nullptr, 0, 0);
        return rc;
    }
    return komEndTransaction(nullptr, 0, 0);
}

std::string featureKey(const KomClassFeatureLevel& f) {
    return std::to_string(f.classNo) + ":" + std::to_string(f.featureNo);
}

} // namespace

TEST(MemSchemaStore, ClassObjectsKeepTheResourceNumbers) {
    kelptest::SignedOnTree signedOn;
    auto& agent = *signedOn.agent;
    agent.log.setRecording(true);
    Loaded loaded;
    ASSERT_EQ(loaded.rc, 0);
    std::map<std::string, DskObjectId> resourceOids;
    OrderedKomColl classes(300);
    loaded.schema->classes(classes);
    for (uint32_t i = 0; i < classes.size(); ++i) {
        auto* cls = static_cast<DskClass*>(classes[i]);
        resourceOids[memNameOf(cls)] = cls->getOid();
    }

    ASSERT_EQ(storeRootSchema(*loaded.schema), 0);
    EXPECT_EQ(agent.log.callsOf("endTransaction").size(), 1u);
    EXPECT_TRUE(agent.log.callsOf("abortTransaction").empty());
    for (uint32_t i = 0; i < classes.size(); ++i) {
        auto* cls = static_cast<DskClass*>(classes[i]);
        const DskObjectId& expected = resourceOids[memNameOf(cls)];
        EXPECT_EQ(uint32_t(cls->getOid().classId), uint32_t(expected.classId)) << memNameOf(cls);
        EXPECT_EQ(uint32_t(cls->getOid().instId), uint32_t(expected.instId)) << memNameOf(cls);
        kelptest::FakeObject* stored = agent.find(cls->getOid());
        ASSERT_NE(stored, nullptr);
        EXPECT_TRUE(stored->values.count("_systemBasic")) << memNameOf(cls);
        if (cls->isMemCollClass()) {
            ASSERT_TRUE(stored->values.count(featureKey(PRP_CollClass_memberTypeSize)));
            EXPECT_EQ(stored->values[featureKey(PRP_CollClass_memberTypeSize)].body.integer, 6);
        }
    }
    EXPECT_NE(uint32_t(loaded.schema->getOid().instId), 0u);
    EXPECT_FALSE(agent.find(loaded.schema->getOid())->values.count("_systemBasic"));
    DskMemDbServer* server = nullptr;
    loaded.schema->getDbServer("remoteServer", server);
    ASSERT_NE(server, nullptr);
    EXPECT_FALSE(agent.find(server->getOid())->values.count("_systemBasic"));
    DskMemDatabase* database = nullptr;
    loaded.schema->getDatabase("RootSchemaDb", database);
    EXPECT_TRUE(agent.find(database->getOid())->values.count("_systemBasic"));
}

TEST(MemSchemaStore, AWrongInstanceNumberAbortsTheTransaction) {
    kelptest::SignedOnTree signedOn;
    auto& agent = *signedOn.agent;
    // An exception class object already there: Exception would get 2.
    agent.addObject(4);
    Loaded loaded;
    ASSERT_EQ(loaded.rc, 0);
    EXPECT_NE(storeRootSchema(*loaded.schema), 0);
    EXPECT_EQ(agent.log.callsOf("abortTransaction").size(), 1u);
    EXPECT_TRUE(agent.log.callsOf("endTransaction").empty());
}

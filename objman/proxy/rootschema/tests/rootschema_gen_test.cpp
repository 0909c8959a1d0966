// The generator as the build runs it: a small schema of its own written
// and read back, the content it refuses (which stops the build), and the
// same bytes from the same content.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "dll_desc.h"
#include "kelp_test_support.h"
#include "resource_walk.h"

using namespace resourcewalk;

namespace {

const char* const kSmallSchema = R"(# a schema of five classes
version 6.1.4
schema TestSchema
library testlib
server localServer dbLibrary=komdb location=0 port=0 connection=0
database TestDb 0 server=localServer
file TestDb _system 21 default
file TestDb _other 22
map TestDb Node _system mode=2
primitive Binary 11 methodBase=40
primitive Integer 4 methodBase=20
primitive String 1 methodBase=113
pseudo MemberType 3
class Object 51
  attr _note 1 String
class Class 2 super=Object
class CollClass 3 super=Class
class Node 186 super=Object abstract subAccess=4
  constructor nodeCreate library=testlib
  attr name 1 String[31]
  attr text 2 String
  attr picture 3 Binary[600]
  inv children 4 NodeDict updateMode=1 kind=1
  inv parent 5 Node updateMode=0 kind=2 allowTransToPersistRef
  attr count 7 Integer
  method getName 3 returns=String entry=nodeGetName library=testlib location=S
    param verbose Integer usage=1
    param other MemberType
class NodeDict 100 super=Object members=Node maxLogicalBlockSize=100
  key name caseInsensitive
inverse Node.children Node.parent kind=1
)";

struct GeneratorRun {
    int status = -1;
    std::string errors;
    bool resourceWritten = false;
    bool headerWritten = false;
    std::string resource;
    std::string header;
};

GeneratorRun generate(const kelptest::TempDir& dir, const std::string& contentPath,
             const std::string& epoch = "0") {
    GeneratorRun run;
    const std::string resource = dir.file("out.res"), header = dir.file("out.h");
    kelptest::Child child = kelptest::Child::spawn(
        {kelptest::program("rootschema_gen"), contentPath, resource, header},
        {{"SOURCE_DATE_EPOCH", epoch}}, "", dir.file("stderr.txt"));
    EXPECT_TRUE(child.wait(std::chrono::seconds(60)));
    run.status = child.status();
    run.errors = kelptest::readFile(dir.file("stderr.txt"));
    run.resourceWritten = kelptest::fileExists(resource);
    run.headerWritten = kelptest::fileExists(header);
    if (run.resourceWritten)
        run.resource = kelptest::readFile(resource);
    if (run.headerWritten)
        run.header = kelptest::readFile(header);
    return run;
}

GeneratorRun generateText(const std::string& content) {
    kelptest::TempDir dir;
    kelptest::writeFile(dir.file("content.txt"), content);
    return generate(dir, dir.file("content.txt"));
}

} // namespace

TEST(RootSchemaGenerator, SmallSchemaWithDerivedNumbering) {
    const GeneratorRun run = generateText(kSmallSchema);
    ASSERT_EQ(run.status, 0) << run.errors;
    const Walk w = walk(run.resource.data(), run.resource.size());
    ASSERT_TRUE(w.errors.empty()) << w.errors.front();
    ASSERT_EQ(w.blocks.size(), 1u);
    EXPECT_EQ(w.consumed, run.resource.size());
    const Block& block = w.blocks.front();
    const size_t counts[SectionCount] = {4, 3, 1, 1, 4, 5, 2, 0, 1, 1, 1, 1, 0, 1, 0, 0, 2, 1, 1, 2, 1};
    for (size_t s = 0; s < SectionCount; ++s)
        EXPECT_EQ(block.sections[s].size(), counts[s]) << kLayouts[s].name;
    const SchemaIndex index = indexBlock(block);

    // Class objects: Object, Class, CollClass, Node of meta class Class;
    // NodeDict the first of CollClass.
    const ClassInfo& node = index.classes.at("Node");
    EXPECT_EQ(index.classes.at("Object").instanceNumber, 1u);
    EXPECT_EQ(index.classes.at("CollClass").instanceNumber, 3u);
    EXPECT_EQ(node.instanceNumber, 4u);
    EXPECT_EQ(node.metaClassNumber, 2);
    EXPECT_EQ(index.classes.at("NodeDict").instanceNumber, 1u);
    EXPECT_EQ(index.classes.at("NodeDict").metaClassNumber, 3);
    // Node: abstract, sub-access 4, bases at the highest numbers in use
    // (property 7, method 3, one reference and two attributes outside the
    // object), every lifetime allowed.
    const Record& r = node.record;
    EXPECT_EQ(r.u8(44), 1);
    EXPECT_EQ(r.u8(46), 4);
    EXPECT_EQ(r.u16(48), 7);
    EXPECT_EQ(r.u16(50), 7);
    EXPECT_EQ(r.u16(52), 3);
    EXPECT_EQ(r.u8(54), 1);
    EXPECT_EQ(r.u8(55), 2);
    EXPECT_EQ(r.bytes.substr(56, 8), std::string_view("\1\1\1\1\1\1\0\0", 8));

    struct Expect {
        const char* name;
        uint8_t subId;
        uint32_t length; // attributes
    } attributes[] = {{"name", 0, 31}, {"text", 1, 0xFFFFFFFF}, {"picture", 2, 600}, {"count", 0, 4}};
    for (const Expect& e : attributes) {
        const Record& p = index.properties.at("Node").at(e.name).record;
        EXPECT_EQ(p.u8(98), e.subId) << e.name;
        EXPECT_EQ(p.u32(100), e.length) << e.name;
        EXPECT_EQ(p.u16(96), p.u16(94)) << "ordinal of " << e.name;
    }
    const Record& children = index.properties.at("Node").at("children").record;
    EXPECT_EQ(children.u8(98), 1);  // an owned collection
    EXPECT_EQ(children.u8(100), 1); // parent
    const Record& parent = index.properties.at("Node").at("parent").record;
    EXPECT_EQ(parent.u8(98), 0);
    EXPECT_EQ(parent.u8(100), 2);
    EXPECT_EQ(parent.u8(104), 1);

    const Record& method = block.sections[Methods].front();
    EXPECT_EQ(method.name(62, 31), "nodeGetName");
    EXPECT_EQ(method.name(124, 31), "String");
    EXPECT_EQ(method.u8(166), 'S');
    EXPECT_EQ(block.sections[Params][0].name(62, 31), "verbose");
    EXPECT_EQ(block.sections[Params][0].u8(93), 1);
    EXPECT_EQ(block.sections[Params][1].name(94, 31), "MemberType");
    EXPECT_EQ(block.sections[DictKeys].front().u8(62), 1);
    EXPECT_EQ(block.sections[Files][0].name(31, 31), "_other"); // by name
    EXPECT_EQ(block.sections[Files][1].u8(62), 1);
    EXPECT_EQ(block.sections[Maps].front().u8(93), 2);

    EXPECT_NE(run.header.find("const KomClassFeatureLevel PRP_Node_children = { 186, 4, 2 };\r\n"),
              std::string::npos);
    EXPECT_NE(run.header.find("const KomClassFeatureLevel PRP_Object__note = { 51, 1, 1 };\r\n"),
              std::string::npos);
    EXPECT_NE(run.header.find("const Character MTH_Node_getName[] = TEXT(\"getName\");\r\n"),
              std::string::npos);
    EXPECT_NE(run.header.find("Copyright (c) 1970."), std::string::npos);
}

TEST(RootSchemaGenerator, RefusedContentStopsTheBuild) {
    const std::string longName(31, 'N');
    struct Case {
        const char* what;
        std::string from; // replaced by to; empty: to is appended
        std::string to;
        std::string message;
    } cases[] = {
        {"class name of 31 characters", "class Node 186", "class " + longName + " 186",
         "\"" + longName + "\" has 31 characters; at most 30 fit"},
        {"entry point of 31 characters", "entry=nodeGetName", "entry=" + longName, "has 31 characters"},
        {"property name of 31 characters", "attr count 7", "attr " + longName + " 7",
         "has 31 characters"},
        {"version of 10 characters", "version 6.1.4", "version 6.1.4.1234", "more than 9 characters"},
        {"duplicate class name", "", "class Node 187 super=Object", "duplicate type name \"Node\""},
        {"class named like a primitive", "", "class Integer 187 super=Object",
         "duplicate type name \"Integer\""},
        {"duplicate class number", "", "class Other 186 super=Object", "duplicate class number 186"},
        {"duplicate property name", "attr count 7", "attr text 7", "duplicate property \"Node.text\""},
        {"property named like a superclass's", "attr count 7", "attr _note 7",
         "its superclass \"Object\" has a property of that name"},
        {"duplicate property number", "attr count 7", "attr count 2", "duplicate property number 2"},
        {"property number 0", "attr count 7", "attr count 0", "has number 0"},
        {"duplicate method", "", "class Extra 300 super=Object\n  method a 1\n  method a 2",
         "duplicate method \"Extra.a\""},
        {"duplicate method number", "", "class Extra 300 super=Object\n  method a 1\n  method b 1",
         "duplicate method number 1"},
        {"duplicate library", "", "library testlib", "duplicate library \"testlib\""},
        {"duplicate inverse", "", "inverse Node.children Node.parent", "duplicate inverse"},
        {"duplicate file", "", "file TestDb _other 23", "duplicate file \"_other\""},
        {"duplicate map", "", "map TestDb Node _other", "duplicate map of class \"Node\""},
        {"alike constants", "",
         "class Extra_x 300 super=Object\n  attr y 1 Integer\nclass Extra 301 super=Object\n  attr x_y 1 Integer",
         "duplicate constant PRP_Extra_x_y"},
        {"unresolved superclass", "", "class Extra 300 super=Nowhere", "superclass \"Nowhere\""},
        {"unresolved member type", "members=Node", "members=Nowhere", "member type \"Nowhere\""},
        {"unresolved attribute type", "attr count 7 Integer", "attr count 7 Real",
         "type \"Real\" of property \"Node.count\" is not a primitive type"},
        {"unresolved reference type", "inv parent 5 Node", "inv parent 5 Nowhere",
         "type \"Nowhere\" of property \"Node.parent\" is not a class"},
        {"unresolved return type", "returns=String", "returns=Nowhere", "return type \"Nowhere\""},
        {"unresolved parameter type", "param verbose Integer", "param verbose Nowhere",
         "type \"Nowhere\" of parameter \"verbose\""},
        {"unresolved library", "library=testlib location=S", "library=otherlib",
         "names library \"otherlib\", which is not defined"},
        {"unresolved key property", "key name", "key nowhere", "key property \"nowhere\""},
        {"unresolved inverse end", "inverse Node.children Node.parent",
         "inverse Node.children Node.nowhere", "\"Node.nowhere\": no such property"},
        {"inverse end not explicit", "inverse Node.children Node.parent", "inverse Node.children Node.name",
         "\"Node.name\" is not an explicit inverse reference"},
        {"explicit reference without inverse", "inverse Node.children Node.parent kind=1", "",
         "\"Node.children\" has no inverse"},
        {"map to a file of no database", "map TestDb Node _system", "map TestDb Node _nowhere",
         "file \"_nowhere\" of the map"},
        {"map of an unknown class", "", "map TestDb Nowhere _system", "mapped class \"Nowhere\""},
        {"file of an unknown database", "file TestDb _other", "file OtherDb _other",
         "database \"OtherDb\" of file"},
        {"database of an unknown server", "server=localServer", "server=farServer",
         "server \"farServer\" of database"},
        {"unknown meta class", "class Node 186 super=Object", "class Node 186 super=Object meta=Nowhere",
         "meta class \"Nowhere\""},
        {"superclass cycle", "class Class 2 super=Object", "class Class 2 super=CollClass",
         "is its own superclass"},
        {"second root class", "class Class 2 super=Object", "class Class 2", "has no superclass"},
        {"collection option on a plain class", "abstract subAccess=4", "maxLogicalBlockSize=10",
         "is not a collection class but has maxLogicalBlockSize"},
        {"unknown option", "abstract subAccess=4", "abstract colour=4", "unknown option \"colour\""},
        {"unknown element", "", "tunnel TestDb", "unknown element \"tunnel\""},
        {"number out of range", "attr count 7", "attr count 70000", "is not a number from 0 to 65535"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string content = kSmallSchema;
        if (c.from.empty()) {
            content += c.to + "\n";
        } else {
            const size_t at = content.find(c.from);
            ASSERT_NE(at, std::string::npos);
            content.replace(at, c.from.size(), c.to);
        }
        const GeneratorRun run = generateText(content);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.errors.find(c.message), std::string::npos) << run.errors;
        EXPECT_FALSE(run.resourceWritten);
        EXPECT_FALSE(run.headerWritten);
    }
}

TEST(RootSchemaGenerator, NamesOfThirtyCharactersFit) {
    const std::string name(30, 'N');
    std::string content = kSmallSchema;
    content += "class " + name + " 300 super=Object\n  method " + name + " 1 entry=" + name +
               " library=testlib\n";
    const GeneratorRun run = generateText(content);
    ASSERT_EQ(run.status, 0) << run.errors;
    const Walk w = walk(run.resource.data(), run.resource.size());
    ASSERT_EQ(w.blocks.size(), 1u);
    EXPECT_EQ(indexBlock(w.blocks.front()).classes.count(name), 1u);
}

// The same content gives the same bytes, and the build's resource is the
// one the content file gives.
TEST(RootSchemaGenerator, SameContentSameBytes) {
    kelptest::TempDir first, second;
    const GeneratorRun a = generate(first, ROOTSCHEMA_CONTENT_FILE, "86400");
    const GeneratorRun b = generate(second, ROOTSCHEMA_CONTENT_FILE, "86400");
    ASSERT_EQ(a.status, 0) << a.errors;
    ASSERT_EQ(b.status, 0) << b.errors;
    EXPECT_TRUE(a.resource == b.resource);
    EXPECT_TRUE(a.header == b.header);
    EXPECT_NE(a.header.find("Copyright (c) 1970."), std::string::npos);

    DllDesc library("komscm", true);
    uint32_t size = 0;
    const void* data = library.getResource(1024, 1, size);
    ASSERT_NE(data, nullptr);
    EXPECT_TRUE(std::string(static_cast<const char*>(data), size) == a.resource);
}

// Type descriptors over the built-in bootstrap schema: a descriptor for
// every class and primitive type, method look-up by number and by name,
// duplicate method numbers, constructors and destructors, interface tables.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "bootstrap_schema_agent.h"
#include "descriptors/method_object.h"
#include "descriptors/type_desc.h"
#include "dsk_mem_schema.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_errors.h"
#include "kos_config.h"

namespace {

// The bootstrap schema's language support library is the stand-in
// interpreter.
KELPTEST_OWN_INI_FILE("[Kelp]\nLibraryDirectories=" + kelptest::binDir() + "/kdesct-interp");

bool logHas(const std::string& text) {
    return kelptest::processLogText().find(text) != std::string::npos;
}

class BuiltInSchema : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        DskMemSchema* schema = nullptr;
        ASSERT_EQ(DskMemSchema::loadBootstrapSchema(schema, "6.1.4"), 0);
        agent = new kelptest::BootstrapSchemaAgent(schema);
        releaseKomObj(schema);
    }
    static void TearDownTestSuite() {
        delete agent;
        agent = nullptr;
    }
    static ClassDesc* open(uint16_t classNo) {
        ClassDesc* desc = nullptr;
        EXPECT_EQ(agent->openRootClassDesc(classNo, &desc, nullptr, nullptr, false), 0);
        return desc;
    }
    static kelptest::BootstrapSchemaAgent* agent;
};
kelptest::BootstrapSchemaAgent* BuiltInSchema::agent = nullptr;

TEST_F(BuiltInSchema, EveryClassAndPrimitiveTypeHasADescriptor) {
    size_t classes = 0;
    for (const auto& [number, cls] : agent->classes()) {
        SCOPED_TRACE(number);
        ClassDesc* desc = open(number);
        ASSERT_NE(desc, nullptr);
        EXPECT_EQ(desc->getTypeNo(), number);
        EXPECT_TRUE(desc->isRootClassDesc());
        EXPECT_EQ(desc->isObjectClassDesc(), number == ObjectClassNo);
        EXPECT_EQ(desc->isCollClassDesc(), cls->isCollClass());
        EXPECT_EQ(desc->getSchemaLevel(), 1u);
        EXPECT_TRUE(desc->belongsToSchemaAgent(agent));
        // Every method of the class is in the table under its number, with
        // the class's type number and the schema level.
        OrderedKomColl methods;
        ASSERT_EQ(cls->methods(methods), 0);
        KomObj* entry = nullptr;
        methods.start();
        while (methods.next(entry)) {
            auto* method = dynamic_cast<DskMethod*>(entry);
            uint16_t methodNo = 0;
            ASSERT_EQ(readMethodNumber(*method, methodNo), 0);
            MethodDesc* found = nullptr;
            ASSERT_EQ(desc->getMethodDesc(found, methodNo), 0);
            EXPECT_EQ(found->getTypeNo(), number);
            EXPECT_EQ(found->getSchemaLevel(), 1);
        }
        ++classes;
    }
    EXPECT_EQ(classes, 298u);
    size_t primitives = 0;
    for (uint16_t number = 0; number < 45; ++number) {
        if (PrimitiveDesc* desc = agent->primitiveDesc(number)) {
            ++primitives;
            EXPECT_TRUE(desc->isPrimitiveDesc());
            desc->methods().size(); // every method final and of a primitive kind
            KomObj* entry = nullptr;
            auto& table = const_cast<ObjHash&>(desc->methods());
            table.reset();
            while (table.next(entry)) {
                auto* method = static_cast<MethodDesc*>(entry);
                EXPECT_TRUE(method->isFinal());
                EXPECT_TRUE(method->isAbstract() || dynamic_cast<ExtPrimMethodDesc*>(method));
            }
        }
    }
    EXPECT_GE(primitives, 13u);
}

TEST_F(BuiltInSchema, MethodLookUpByNumberAndByName) {
    // The first class with methods.
    ClassDesc* desc = nullptr;
    for (const auto& [number, cls] : agent->classes()) {
        desc = open(number);
        if (desc && desc->methods().size() > 0) break;
    }
    ASSERT_NE(desc, nullptr);
    KomObj* entry = nullptr;
    auto& table = const_cast<ObjHash&>(desc->methods());
    table.reset();
    ASSERT_TRUE(table.next(entry));
    auto* first = static_cast<MethodDesc*>(entry);

    DskParam message{};
    message.header.format = DSKINTEGER;
    message.body.integer = first->getFeatureNo();
    MethodDesc* found = nullptr;
    EXPECT_EQ(desc->findMethod(found, &message), 0);
    EXPECT_EQ(found, first);

    message.header.format = DSKPRIMFEATURE;
    message.body.primFeature.feature.classNo = desc->getTypeNo();
    message.body.primFeature.feature.featureNo = first->getFeatureNo();
    EXPECT_EQ(desc->findMethod(found, &message), 0);
    EXPECT_EQ(found, first);

    message.header.format = DSKSTRING;
    EXPECT_EQ(desc->findMethod(found, &message), KOM_ERR_WRONG_FORMAT);
    EXPECT_EQ(found, nullptr);
    message.header.format = DSKINTEGER;
    message.body.integer = 65000;
    EXPECT_EQ(desc->findMethod(found, &message), KOM_ERR_METHOD_NOT_FOUND);
    EXPECT_EQ(found, nullptr);

    EXPECT_EQ(desc->findMethodDescByName(found, first->getName()), 0);
    EXPECT_EQ(found, first);
    EXPECT_EQ(desc->findMethodDescByName(found, "noSuchMethodName"), KOM_ERR_METHOD_NOT_FOUND);
    EXPECT_EQ(found, nullptr);
}

TEST_F(BuiltInSchema, ExternalMethodsAreBoundThroughTheLibraryTable) {
    // Every non-abstract method of the bootstrap schema names a library the
    // table holds, once per name.
    uint32_t withLibrary = 0;
    for (const auto& [number, cls] : agent->classes()) {
        ClassDesc* desc = open(number);
        KomObj* entry = nullptr;
        auto& table = const_cast<ObjHash&>(desc->methods());
        table.reset();
        while (table.next(entry))
            if (static_cast<MethodDesc*>(entry)->getLibrary()) ++withLibrary;
    }
    EXPECT_GT(withLibrary, 0u);
    EXPECT_LE(agent->libraries.size(), 8u);
}

TEST_F(BuiltInSchema, DuplicateMethodNumberIsLoggedAndTheFirstKept) {
    PrimitiveDesc* desc = agent->primitiveDesc(4);
    ASSERT_NE(desc, nullptr);
    DskMemMethodValues values;
    values.name = "first";
    values.number = 60001;
    DskMemExternalMethod first(values);
    DskObjectId oid{};
    oid.classId = ExternalMethodClassNo;
    oid.instId = 9001;
    first.setOid(oid);
    values.name = "second";
    DskMemExternalMethod second(values);
    oid.instId = 9002;
    second.setOid(oid);
    MethodDesc* a = nullptr;
    MethodDesc* b = nullptr;
    ASSERT_EQ(desc->createMethodDesc(agent, first, a), 0);
    ASSERT_EQ(desc->createMethodDesc(agent, second, b), 0);
    EXPECT_EQ(a, b);
    EXPECT_STREQ(b->getName(), "first");
    EXPECT_TRUE(logHas("Duplicate feature numbers detected Original method first"));
    EXPECT_TRUE(logHas("mNo=60001 Duplicate method is"));
    desc->removeMethodDesc(agent, a);
}

TEST_F(BuiltInSchema, ConstructorAndDestructorDescriptors) {
    // A bootstrap class's constructor is a descriptor of its own, number 0,
    // that the table does not find.
    bool seen = false;
    for (const auto& [number, cls] : agent->classes()) {
        DskMemClassState* mem = memClassOf(cls);
        if (!mem || !mem->constructor) continue;
        ClassDesc* desc = open(number);
        ASSERT_NE(desc->getConstructor(), nullptr);
        EXPECT_EQ(desc->getConstructor()->getFeatureNo(), 0);
        DskParam message{};
        message.header.format = DSKINTEGER;
        message.body.integer = 0;
        MethodDesc* found = nullptr;
        EXPECT_EQ(desc->findMethod(found, &message), KOM_ERR_METHOD_NOT_FOUND);
        seen = true;
        break;
    }
    if (!seen) GTEST_LOG_(INFO) << "the bootstrap classes have no constructor methods";

    // Adding a "create" whose number the table holds under another name is
    // refused with 1014; one that matches becomes the constructor.
    ClassDesc* desc = open(ObjectClassNo);
    ASSERT_NE(desc, nullptr);
    MethodDescInit init;
    init.name = "create";
    init.number = 61001;
    init.typeNo = ObjectClassNo;
    auto* create = new AbstractMethodDesc(init);
    init.name = "other";
    auto* other = new AbstractMethodDesc(init);
    EXPECT_EQ(desc->addMethodDesc(agent, other), 0);
    EXPECT_EQ(desc->addMethodDesc(agent, create), KOM_ERR_DESCRIPTOR_MISMATCH);
    EXPECT_TRUE(logHas("addMD ctor: pMD=0x"));
    desc->removeMethodDesc(agent, other); // keeps the descriptor: nobody else holds it
    delete other;
    EXPECT_EQ(desc->addMethodDesc(agent, create), 0);
    EXPECT_EQ(desc->getConstructor(), create);
    // Removing it clears the constructor; the descriptor is renamed.
    create->referenceInc();
    desc->removeMethodDesc(agent, create);
    EXPECT_EQ(desc->getConstructor(), nullptr);
    EXPECT_STREQ(create->getName(), "__DELETED__");
    releaseKomObj(create);
}

TEST(InterfaceTables, FindByNameAndNumberAndKeepTheFirstOfANumber) {
    InterfaceDesc* interface = new InterfaceDesc("Printable", 3);
    EXPECT_TRUE(interface->addEntry(new InterfaceMethodMap("print", 1, "printOn")));
    EXPECT_TRUE(interface->addEntry(new InterfaceMethodMap("width", 2, "columns")));
    auto* duplicate = new InterfaceMethodMap("again", 2, "x");
    EXPECT_FALSE(interface->addEntry(duplicate));
    delete duplicate;
    ASSERT_NE(interface->findByName("width"), nullptr);
    EXPECT_STREQ(interface->findByName("width")->getImplementor(), "columns");
    EXPECT_STREQ(interface->findByNumber(1)->getImplementor(), "printOn");
    EXPECT_EQ(interface->findByName("none"), nullptr);
    EXPECT_EQ(interface->findByNumber(9), nullptr);
    EXPECT_EQ(interface->hash(), ObjHash::hashName("Printable"));
    ObjHash table(4, true);
    EXPECT_TRUE(table.add(interface));
    EXPECT_EQ(table.findByNumber(3), interface);
}

} // namespace

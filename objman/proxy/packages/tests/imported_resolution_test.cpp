// Imported classes and features against a schema tree in the test process
// agent: the originals behind them, the root-schema superclass through a
// chain of imports, the superclasses as the importing schema sees them,
// and the searches along an imported class's hierarchy.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "dsk_proxies.h"
#include "fake_kernel_agents.h"
#include "fake_schema_tree.h"
#include "kom.h"
#include "kom_coll.h"
#include "kom_params.h"
#include "komscm_defines.h"

namespace {

using kelptest::FakeProcessAgent;
using kelptest::FakeSchemaTree;
using kelptest::memberOids;
using kelptest::oidText;
using kelptest::SignedOnTree;
using Oids = std::vector<std::string>;

// RootSchema holds Object and Base; the schema Exp exports its class Orig
// (a subclass of Base); Imp imports it as the imported class Orig below its
// own imported class ImpBase; Imp2 imports Imp's imported class again.
class ImportedResolutionTest : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = tree_->schema("RootSchema");
        const InstanceID rootInstance = root_.instId;
        ASSERT_EQ(rootInstance, 1u);
        object_ = tree_->cls(root_, "Object", 1);
        base_ = tree_->cls(root_, "Base", 10, &object_);
        exp_ = tree_->schema("Exp", &root_);
        orig_ = tree_->cls(exp_, "Orig", 2050, &base_);
        imp_ = tree_->schema("Imp", &root_);
        impBase_ = tree_->cls(imp_, "ImpBase", 2060, nullptr, 599);
        impClass_ = importOf(imp_, "Orig", 2061, orig_, &impBase_);
        imp2_ = tree_->schema("Imp2", &root_);
        imp2Class_ = importOf(imp2_, "Orig", 2070, impClass_, nullptr);
        // The schemas answer "getClass" with the root schema's class of the
        // name.
        agent_->onMessage = [this](const DskObjectId&, const std::string& message,
                                   DskParam* parameters, DskParam* result, int& rc) {
            if (message != "getClass") return false;
            const char* text = nullptr;
            uint32_t length = 0;
            rc = paramGetString(parameters, text, length);
            auto found = rootClasses_.find(std::string(text ? text : "", text ? length : 0));
            result->header.format = DSKOBJECTID;
            result->body.oid = found == rootClasses_.end() ? DskObjectId{} : found->second;
            return true;
        };
        rootClasses_ = {{"Object", object_}, {"Base", base_}};
    }

    // An imported class of the schema standing, through an exported class,
    // for the original, in a package of the schema.
    DskObjectId importOf(const DskObjectId& schema, const std::string& name, uint16_t number,
                         const DskObjectId& original, const DskObjectId* superclass) {
        DskObjectId exported = tree_->object(598);
        tree_->setRef(exported, PRP_KelpExportedClass_originalClass, original);
        DskObjectId package = tree_->object(587);
        tree_->setRef(package, PRP_KelpPackage_schema, schema);
        DskObjectId imported = tree_->cls(schema, name, number, superclass, 599);
        tree_->setRef(imported, PRP_KelpImportedClass_exportedClass, exported);
        tree_->setRef(imported, PRP_KelpImportedClass_package, package);
        return imported;
    }

    SignedOnTree session_;
    FakeProcessAgent* agent_ = session_.agent;
    FakeSchemaTree* tree_ = session_.tree.get();
    DskObjectId root_{}, object_{}, base_{}, exp_{}, orig_{}, imp_{}, impBase_{}, impClass_{},
        imp2_{}, imp2Class_{};
    std::map<std::string, DskObjectId> rootClasses_;
};

TEST_F(ImportedResolutionTest, OriginalsAndTheRootSchemaSuperclass) {
    DskClass original;
    ASSERT_EQ(DskKelpImportedClass(impClass_).getOriginalClass(original), 0);
    EXPECT_EQ(oidText(original.getOid()), oidText(orig_));

    // The nearest superclass of the original whose root type is in the root
    // schema; through a chain of imports to the first original that is not
    // imported.
    for (const DskObjectId& from : {impClass_, imp2Class_}) {
        SCOPED_TRACE(oidText(from));
        DskClass superclass;
        ASSERT_EQ(DskKelpImportedClass(from).getRootSchemaSuperclass(superclass), 0);
        EXPECT_EQ(oidText(superclass.getOid()), oidText(base_));
    }
    // An original without superclasses in the root schema leaves the result
    // as it was.
    DskObjectId loneOrig = tree_->cls(exp_, "Lone", 2051);
    DskObjectId lone = importOf(imp_, "Lone", 2062, loneOrig, nullptr);
    DskClass kept(impBase_);
    ASSERT_EQ(DskKelpImportedClass(lone).getRootSchemaSuperclass(kept), 0);
    EXPECT_EQ(oidText(kept.getOid()), oidText(impBase_));

    // The root-schema superclasses as the package's schema sees them, then
    // the class's own superclasses, then the class.
    OrderedKomColl all;
    ASSERT_EQ(DskKelpImportedClass(impClass_).withAllImportedAndRootSuperclasses(all), 0);
    EXPECT_EQ(memberOids(all),
              (Oids{oidText(object_), oidText(base_), oidText(impBase_), oidText(impClass_)}));
}

TEST_F(ImportedResolutionTest, FeaturesAndTheirTypes) {
    DskObjectId type = tree_->cls(root_, "Money", 11, &object_);
    DskObjectId method = tree_->object(23);
    tree_->setRef(method, PRP_Feature_type, type);
    DskObjectId exported = tree_->object(589);
    tree_->setRef(exported, PRP_KelpExportedMethod_method, method);
    DskObjectId imported = tree_->object(593);
    tree_->setRef(imported, PRP_KelpImportedMethod_exportedMethod, exported);

    DskMethod original;
    ASSERT_EQ(DskKelpImportedMethod(imported).getOriginalMethod(original), 0);
    EXPECT_EQ(oidText(original.getOid()), oidText(method));
    // Through the base class too: the slot is replaced.
    const DskFeature& feature = DskKelpImportedMethod(imported);
    DskType found;
    ASSERT_EQ(feature.getType(found), 0);
    EXPECT_EQ(oidText(found.getOid()), oidText(type));
    DskType* made = nullptr;
    ASSERT_EQ(DskKelpImportedMethod(imported).getType(made), 0);
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(oidText(made->getOid()), oidText(type));
    EXPECT_NE(dynamic_cast<DskClass*>(made), nullptr); // the type's own proxy class
    delete made;
    // A failing read leaves the pointer null.
    agent_->failWith["getProperty"] = KOM_ERR_OBJECT_NOT_FOUND;
    made = reinterpret_cast<DskType*>(&found);
    EXPECT_EQ(DskKelpImportedMethod(imported).getType(made), KOM_ERR_OBJECT_NOT_FOUND);
    EXPECT_EQ(made, nullptr);
    agent_->failWith.clear();
}

TEST_F(ImportedResolutionTest, SearchesAlongTheImportedHierarchy) {
    DskObjectId ownMethod = tree_->object(593);
    DskObjectId baseMethod = tree_->object(593);
    DskObjectId ownConstant = tree_->object(595);
    DskObjectId baseConstant = tree_->object(595);
    DskObjectId ownProperty = tree_->object(594);
    DskObjectId baseProperty = tree_->object(594);
    tree_->putIn(impClass_, PRP_KelpImportedClass_importedMethods, "show", ownMethod);
    tree_->putIn(impBase_, PRP_KelpImportedClass_importedMethods, "show", baseMethod);
    tree_->putIn(impClass_, PRP_KelpImportedClass_importedConstants, "Limit", ownConstant);
    tree_->putIn(impBase_, PRP_KelpImportedClass_importedConstants, "Limit", baseConstant);
    tree_->putIn(impClass_, PRP_KelpImportedClass_importedProperties, "size", ownProperty);
    tree_->putIn(impBase_, PRP_KelpImportedClass_importedProperties, "size", baseProperty);
    const DskKelpImportedClass cls(impClass_);

    // The method of the class itself; the constant and property of the
    // root-most class.
    DskKelpImportedMethod method;
    ASSERT_EQ(cls.getImportedMethodInHTree("show", method), 0);
    EXPECT_EQ(oidText(method.getOid()), oidText(ownMethod));
    DskKelpImportedConstant constant;
    ASSERT_EQ(cls.getImportedConstantInHTree("Limit", constant), 0);
    EXPECT_EQ(oidText(constant.getOid()), oidText(baseConstant));
    DskKelpImportedProperty property;
    ASSERT_EQ(cls.getImportedPropertyInHTree("size", property), 0);
    EXPECT_EQ(oidText(property.getOid()), oidText(baseProperty));

    // Searches that find nothing: 0 and null results, whatever they held.
    DskKelpImportedMethod noMethod(ownMethod);
    ASSERT_EQ(cls.getImportedMethodInHTree("hide", noMethod), 0);
    EXPECT_TRUE(noMethod.isNull());
    DskKelpImportedConstant noConstant(ownConstant);
    ASSERT_EQ(cls.getImportedConstantInHTree("Max", noConstant), 0);
    EXPECT_TRUE(noConstant.isNull());
    DskKelpImportedProperty noProperty(ownProperty);
    ASSERT_EQ(cls.getImportedPropertyInHTree("length", noProperty), 0);
    EXPECT_TRUE(noProperty.isNull());

    // A failing read ends the search with its error.
    agent_->failWith["getProperty"] = KOM_ERR_OBJECT_NOT_FOUND;
    EXPECT_EQ(cls.getImportedMethodInHTree("show", method), KOM_ERR_OBJECT_NOT_FOUND);
    agent_->failWith.clear();
}

} // namespace

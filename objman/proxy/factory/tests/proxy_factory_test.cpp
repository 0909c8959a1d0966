// The proxy factory: the class of the proxy it makes for a class number
// (lifetime bits, folded system numbers, numbers without a proxy class of
// their own and beyond the table), the identifier it copies, and the heap
// and count the proxy starts with.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <typeindex>
#include <typeinfo>

#include "dsk_proxies.h"
#include "proxy_factory.h"

namespace {

struct ProxyDeleter {
    void operator()(DskObject* proxy) const { delete proxy; }
};
using Proxy = std::unique_ptr<DskObject, ProxyDeleter>;

DskObjectId oidOf(ClassID classId, InstanceID instance) {
    DskObjectId oid{};
    oid.classId = classId;
    oid.instId = instance;
    oid.parClassId = 0x1234;
    oid.subLevel = 2;
    oid.subId = 77;
    oid.edition = 9;
    return oid;
}

bool sameOid(const DskObjectId& a, const DskObjectId& b) {
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(ProxyFactory, ClassNumbersGetTheProxyClassThatServesThem) {
    struct Case {
        const char* what;
        ClassID classId;
        std::type_index type;
    };
    const Case cases[] = {
        {"67 KelpWebServiceManagerClass", 67, typeid(DskKelpWebServiceManagerClass)},
        {"68 KelpWebServiceSoapHeaderClass", 68, typeid(DskKelpWebServiceSoapHeaderClass)},
        {"77 MemberKeyDictionary itself", 77, typeid(DskObject)},
        {"115 ClassNDict", 115, typeid(DskMemberKeyDictionary)},
        {"88 DictBlock", 88, typeid(DskBtreeBlock)},
        {"89 SetBlock", 89, typeid(DskBtreeBlock)},
        {"87 BtreeBlock itself", 87, typeid(DskObject)},
        {"1281 folded to Class", 1281, typeid(DskClass)},
        {"2047 folded to 768, no entry", 2047, typeid(DskObject)},
        {"2048 a user class", 2048, typeid(DskObject)},
        {"768 without an entry", 768, typeid(DskObject)},
        {"769 beyond the table", 769, typeid(DskObject)},
        {"4096 beyond the table", 4096, typeid(DskObject)},
        {"0 the null class", 0, typeid(DskObject)},
        {"72 transient", transientClassIdOf(72), typeid(DskSet)},
        {"72 shared transient", sharedTransientClassIdOf(72), typeid(DskSet)},
        {"1 Schema", 1, typeid(DskSchema)},
        {"209 ExternalClass", 209, typeid(DskClass)},
        {"211 ExternalReference", 211, typeid(DskExplicitInverseRef)},
        {"623 KelpImportedConstantSet", 623, typeid(DskSet)},
        {"158 ConstantColl", 158, typeid(DskArray)},
        {"91 ArrayBlock", 91, typeid(DskListBlock)},
        {"90 RefSetBlock", 90, typeid(DskObject)},
        {"131 LocaleNDict", 131, typeid(DskObject)},
        {"612 KelpImportedConstantNDict", 612, typeid(DskMemberKeyDictionary)},
        {"96 Iterator", 96, typeid(DskIterator)},
        {"601 KelpImportedInterface", 601, typeid(DskKelpImportedInterface)},
        {"52 SchemaEntity (abstract)", 52, typeid(DskObject)},
        {"104 KelpRemapTable", 104, typeid(DskObject)},
        {"183 Application", 183, typeid(DskObject)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const DskObjectId oid = oidOf(c.classId, 41);
        Proxy proxy(createInst(oid));
        ASSERT_NE(proxy, nullptr);
        EXPECT_EQ(std::type_index(typeid(*proxy)), c.type);
        EXPECT_TRUE(sameOid(proxy->getOid(), oid));
        EXPECT_EQ(proxy->refCount(), 0u);
    }
}

TEST(ProxyFactory, ClassNumberAndShortIdentifierForms) {
    Proxy bare(createInst(uint16_t(2)));
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(std::type_index(typeid(*bare)), std::type_index(typeid(DskClass)));
    DskObjectId expected{};
    expected.classId = 2;
    EXPECT_TRUE(sameOid(bare->getOid(), expected));

    // A number of the transient range keeps its number in persistent form.
    Proxy high(createInst(uint16_t(0x4005)));
    ASSERT_NE(high, nullptr);
    EXPECT_EQ(ClassID(high->getOid().classId), 0x8005);
    EXPECT_EQ(InstanceID(high->getOid().instId), 0u);

    ShortDskObjectId shortOid{};
    shortOid.classId = transientClassIdOf(72);
    shortOid.instId = 99;
    Proxy fromShort(createInst(shortOid));
    ASSERT_NE(fromShort, nullptr);
    EXPECT_EQ(std::type_index(typeid(*fromShort)), std::type_index(typeid(DskSet)));
    DskObjectId widened{};
    widened.classId = shortOid.classId;
    widened.instId = 99;
    EXPECT_TRUE(sameOid(fromShort->getOid(), widened));
}

TEST(ProxyFactory, NewProxyIsAlwaysPlain) {
    for (ClassID classId : {ClassID(1), ClassID(2), ClassID(72), ClassID(2048)}) {
        const DskObjectId oid = oidOf(classId, 3);
        Proxy proxy(newProxy(oid));
        ASSERT_NE(proxy, nullptr);
        EXPECT_EQ(std::type_index(typeid(*proxy)), std::type_index(typeid(DskObject)));
        EXPECT_TRUE(sameOid(proxy->getOid(), oid));
    }
}

// Every proxy class of the table derives from the proxy of its meta
// class's superclass.
TEST(ProxyFactory, ProxyClassesFollowTheMetaClassHierarchy) {
    static_assert(std::is_base_of_v<DskDictionary, DskMemberKeyDictionary>);
    static_assert(std::is_base_of_v<DskBtree, DskDictionary>);
    static_assert(std::is_base_of_v<DskCollection, DskBtree>);
    static_assert(std::is_base_of_v<DskBtree, DskSet>);
    static_assert(std::is_base_of_v<DskList, DskArray>);
    static_assert(std::is_base_of_v<DskCollectionBlock, DskBtreeBlock>);
    static_assert(std::is_base_of_v<DskKelpWebServicesClass, DskKelpWebServiceManagerClass>);
    static_assert(std::is_base_of_v<DskType, DskClass>);
    static_assert(std::is_base_of_v<DskSchemaEntity, DskType>);
    static_assert(std::is_base_of_v<DskKelpInterface, DskKelpImportedInterface>);
    static_assert(std::is_base_of_v<DskKelpExportedType, DskKelpExportedClass>);
    static_assert(std::is_base_of_v<DskRoutine, DskMethod>);
    static_assert(std::is_base_of_v<DskReference, DskExplicitInverseRef>);
    Proxy dictionary(createInst(uint16_t(115)));
    EXPECT_NE(dynamic_cast<DskCollection*>(dictionary.get()), nullptr);
    Proxy webClass(createInst(uint16_t(67)));
    EXPECT_NE(dynamic_cast<DskClass*>(webClass.get()), nullptr);
}

} // namespace

// The proxy factory: a table from normalised class number to the creator of
// the proxy class that serves it.
#include "proxy_factory.h"

#include <array>

#include "dsk_proxies.h"

namespace {

using Creator = DskObject* (*)(const DskObjectId* oid);

// Allocates on the proxy heap (null when it has no memory; the constructor
// is then not run) and constructs; were the constructor to throw, the
// memory would go back to the proxy heap before the exception passes on.
template <class P> DskObject* create(const DskObjectId* oid) {
    return new P(oid);
}

constexpr unsigned TableSize = ProxyFactoryLastClass + 1;

// The system classes 1 to 768 as user schemas number them.
constexpr uint16_t FoldedClassesFirst = 1280;
constexpr uint16_t FoldedClassesLast = 2047;
constexpr uint16_t FoldedClassesOffset = 1279;

struct Entry {
    Creator creator;
    std::initializer_list<uint16_t> classNumbers;
};

// The classes served by a proxy class of their own or of a superclass;
// every number not listed gets a plain DskObject.
const Entry Entries[] = {
    {create<DskSchema>, {1}},
    {create<DskClass>, {2, 209}},
    {create<DskCollClass>, {3, 210}},
    {create<DskExceptionClass>, {4}},
    {create<DskGUIClass>, {5}},
    {create<DskPrimType>, {6}},
    {create<DskPseudoType>, {7}},
    {create<DskKelpInterface>, {8}},
    {create<DskKelpInterfaceMethod>, {9}},
    {create<DskFeature>, {10}},
    {create<DskCompAttribute>, {11}},
    {create<DskPrimAttribute>, {12, 212}},
    {create<DskImplicitInverseRef>, {13}},
    {create<DskExplicitInverseRef>, {14, 211}},
    {create<DskConstant>, {17}},
    {create<DskGlobalConstant>, {18}},
    {create<DskTranslatableString>, {19}},
    {create<DskFunction>, {21}},
    {create<DskKelpMethod>, {23}},
    {create<DskExternalMethod>, {24}},
    {create<DskDbClassMap>, {26}},
    {create<DskDbFile>, {27}},
    {create<DskKelpLocalVar>, {28}},
    {create<DskInlineTypeUsage>, {29}},
    {create<DskFeatureUsage>, {30}},
    {create<DskParameter>, {31}},
    {create<DskReturnType>, {32}},
    {create<DskExternalKey>, {33}},
    {create<DskMemberKey>, {34}},
    {create<DskInverse>, {35}},
    {create<DskLibrary>, {36}},
    {create<DskDatabase>, {37}},
    {create<DskDbServer>, {38}},
    {create<DskConstantCategory>, {39}},
    {create<DskSchemaView>, {40}},
    {create<DskDeltaInfo>, {41}},
    {create<DskUserProfile>, {42}},
    {create<DskLocale>, {45}},
    {create<DskLocaleFormat>, {46}},
    {create<DskRelationship>, {47}},
    {create<DskKelpWebServicesClass>, {54}},
    {create<DskKelpWebServicesMethod>, {55}},
    {create<DskMethod>, {62}},
    {create<DskTypeUsage>, {64}},
    {create<DskKelpWebServiceConsumerClass>, {66}},
    {create<DskKelpWebServiceManagerClass>, {67}},
    {create<DskKelpWebServiceSoapHeaderClass>, {68}},
    {create<DskKelpWebServiceProviderClass>, {69}},
    {create<DskSet>, {72,  142, 143, 144, 145, 147, 149, 150, 246, 247, 248,
                      249, 250, 252, 253, 264, 265, 266, 267, 268, 269, 270,
                      271, 274, 615, 616, 617, 618, 619, 620, 621, 622, 623}},
    {create<DskObjectSet>, {73}},
    {create<DskArray>, {79, 151, 152, 153, 154, 155, 156, 158}},
    {create<DskObjectArray>, {80}},
    {create<DskBtreeBlock>, {88, 89}},
    {create<DskListBlock>, {91}},
    {create<DskIterator>, {96}},
    {create<DskKelpScript>, {107}},
    {create<DskMemberKeyDictionary>, {115, 117, 118, 119, 120, 121, 122, 123, 124, 125, 126,
                                      127, 128, 130, 137, 164, 165, 166, 218, 255, 257, 273,
                                      276, 602, 603, 607, 608, 609, 610, 611, 612}},
    {create<DskHTMLClass>, {226}},
    {create<DskKelpPackage>, {585}},
    {create<DskKelpExportedPackage>, {586}},
    {create<DskKelpImportedPackage>, {587}},
    {create<DskKelpExportedFeature>, {588}},
    {create<DskKelpExportedMethod>, {589}},
    {create<DskKelpExportedProperty>, {590}},
    {create<DskKelpExportedConstant>, {591}},
    {create<DskKelpImportedFeature>, {592}},
    {create<DskKelpImportedMethod>, {593}},
    {create<DskKelpImportedProperty>, {594}},
    {create<DskKelpImportedConstant>, {595}},
    {create<DskKelpExportedEntity>, {596}},
    {create<DskKelpExportedType>, {597}},
    {create<DskKelpExportedClass>, {598}},
    {create<DskKelpImportedClass>, {599}},
    {create<DskKelpExportedInterface>, {600}},
    {create<DskKelpImportedInterface>, {601}},
};

using CreatorTable = std::array<Creator, TableSize>;

CreatorTable fillTable() {
    CreatorTable table{};
    for (const Entry& entry : Entries)
        for (uint16_t number : entry.classNumbers)
            table[number] = entry.creator;
    table[0] = nullptr;
    return table;
}

// Filled once, by the first call from whichever thread; concurrent first
// calls wait for the fill, and it is only read afterwards.
const CreatorTable& creators() {
    static const CreatorTable table = fillTable();
    return table;
}

} // namespace

DskObject* newProxy(const DskObjectId& oid) {
    return new DskObject(&oid);
}

DskObject* createInst(const DskObjectId& oid) {
    const CreatorTable& table = creators();
    uint16_t number = classNumberOf(oid.classId);
    if (number >= FoldedClassesFirst && number <= FoldedClassesLast)
        number = uint16_t(number - FoldedClassesOffset);
    if (number > ProxyFactoryLastClass) return newProxy(oid);
    Creator creator = table[number];
    return creator ? creator(&oid) : newProxy(oid);
}

DskObject* createInst(const ShortDskObjectId& oid) {
    DskObjectId full{};
    full.classId = oid.classId;
    full.instId = oid.instId;
    return createInst(full);
}

DskObject* createInst(uint16_t classNumber) {
    DskObjectId oid{};
    setOidClassNumber(oid, classNumber);
    return createInst(oid);
}

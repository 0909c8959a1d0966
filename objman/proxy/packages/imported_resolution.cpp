// What an imported class, interface or feature stands for: the original
// item of the exporting schema behind it, an imported feature's type, the
// root-schema superclass of an imported class and the superclasses as the
// importing schema sees them, and the searches for constants, methods and
// properties along an imported class's hierarchy.
#include "kom.h"
#include "kom_assert_exception.h"
#include "meta/proxy_ops.h"

using namespace proxy_ops;

namespace {

constexpr const char* Module = "komobj";
constexpr const char* SourceFile = "komobj";

// A chain of imports longer than this is a circle.
constexpr unsigned MaxImportDepth = 1024;

// A missing exported or original item is an internal error of the schema;
// the operation carries on with the null proxy.
void checkPresent(const DskObject& item, const char* expression, uint32_t sourceLine) {
    if (item.isNull())
        raiseAssertException(KomAssertInternal, expression, Module, SourceFile, sourceLine);
}

bool isRootSchema(const DskSchema& schema) {
    DskObjectId root{};
    root.classId = DskSchema::MetaClassNumber;
    root.instId = 1;
    return schema.isEqual(DskSchema(root));
}

// The schema of the imported class's package; both reads' results are not
// tested (a failure leaves the schema null).
DskSchema packageSchema(const DskKelpImportedClass& cls, uint32_t line) {
    DskKelpImportedPackage package;
    (void)cls.getPackage(package, line);
    DskSchema schema;
    (void)package.getSchema(schema, line);
    return schema;
}

// The original behind an imported feature: the exported feature, then its
// reference to the original.
template <class Exported, class Original>
int originalFeature(const Exported& exported, const char* expression, int readRc,
                    const KomClassFeatureLevel& originalRef, Original& original, uint32_t line) {
    if (readRc) return readRc;
    checkPresent(exported, expression, __LINE__);
    return exported.getProperty(originalRef, original, line);
}

// The type of the original feature, as the reference form.
template <class Original, class Imported>
int originalType(const Imported& imported, const char* expression, DskType& type,
                 uint32_t line) {
    Original original;
    if (int rc = imported.getOriginal(original, line)) return rc;
    checkPresent(original, expression, __LINE__);
    return original.getProperty(PRP_Feature_type, type, line);
}

// The pointer form of getType: a new proxy of the type's own class.
int newTypeProxy(int rc, const DskType& found, DskType*& type) {
    if (rc) return rc;
    type = typedProxy<DskType>(found.getOid());
    return type ? 0 : KOM_ERR_NO_MEMORY;
}

// Walks the class's withAllSuperclasses, root-most first or the class
// itself first, asking each class for the feature; the first non-null
// answer ends the walk.
template <class Result, class Ask>
int searchHierarchy(const DskKelpImportedClass& cls, bool nearestFirst, Result& result, Ask ask,
                    uint32_t line) {
    result.makeOidNull();
    OrderedKomColl classes(12);
    if (int rc = cls.withAllSuperclasses(classes, line)) return rc;
    DskKelpImportedClass scratch;
    const uint32_t count = classes.size();
    for (uint32_t step = 0; step < count; ++step) {
        const uint32_t at = nearestFirst ? count - 1 - step : step;
        const DskKelpImportedClass& member = as<DskKelpImportedClass>(classes[at], scratch);
        if (int rc = ask(member, result)) return rc;
        if (!result.isNull()) return 0;
    }
    return 0;
}

int rootSchemaSuperclass(const DskKelpImportedClass& cls, DskClass& superclass, unsigned depth,
                         uint32_t line) {
    DskClass original;
    (void)cls.getOriginalClass(original, line);
    checkPresent(original, "!origClass.isNull()", __LINE__);
    if (!original.isNull() && original.isImportedClass()) {
        if (depth >= MaxImportDepth) return 0;
        return rootSchemaSuperclass(DskKelpImportedClass(original.getOid()), superclass,
                                    depth + 1, line);
    }
    OrderedKomColl superclasses(12);
    if (int rc = original.allSuperclasses(superclasses, line)) return rc;
    DskClass scratch;
    for (uint32_t i = superclasses.size(); i-- > 0;) {
        const DskClass& entry = as<DskClass>(superclasses[i], scratch);
        DskType root;
        if (int rc = entry.getRootType(root, line)) return rc;
        DskSchema schema;
        if (int rc = root.getSchema(schema, line)) return rc;
        if (isRootSchema(schema)) {
            superclass.setOid(entry.getOid());
            return 0;
        }
    }
    return 0;
}

} // namespace

// ---- originals behind imported items --------------------------------------------------------

int DskKelpImportedInterface::getOriginalInterface(DskKelpInterface& original,
                                                   uint32_t line) const {
    DskKelpExportedInterface exported;
    if (int rc = getProperty(PRP_KelpImportedInterface_exportedInterface, exported, line))
        return rc;
    checkPresent(exported, "!expInterface.isNull()", __LINE__);
    return exported.getProperty(PRP_KelpExportedInterface_originalInterface, original, line);
}

int DskKelpImportedClass::getOriginalClass(DskClass& original, uint32_t line) const {
    DskKelpExportedClass exported;
    int rc = getExportedClass(exported, line);
    return originalFeature(exported, "!expClass.isNull()", rc, PRP_KelpExportedClass_originalClass,
                           original, line);
}

int DskKelpImportedConstant::getOriginalConstant(DskConstant& original, uint32_t line) const {
    DskKelpExportedConstant exported;
    int rc = getExportedConstant(exported, line);
    return originalFeature(exported, "!expCon.isNull()", rc, PRP_KelpExportedConstant_constant,
                           original, line);
}

int DskKelpImportedMethod::getOriginalMethod(DskMethod& original, uint32_t line) const {
    DskKelpExportedMethod exported;
    int rc = getExportedMethod(exported, line);
    return originalFeature(exported, "!expMeth.isNull()", rc, PRP_KelpExportedMethod_method,
                           original, line);
}

int DskKelpImportedProperty::getOriginalProperty(DskProperty& original, uint32_t line) const {
    DskKelpExportedProperty exported;
    int rc = getExportedProperty(exported, line);
    return originalFeature(exported, "!expProp.isNull()", rc, PRP_KelpExportedProperty_property,
                           original, line);
}

// ---- types of imported features --------------------------------------------------------------

namespace {

// Adapters giving the three imported features one name for their original.
struct ConstantOrigin {
    const DskKelpImportedConstant& self;
    int getOriginal(DskConstant& original, uint32_t line) const {
        return self.getOriginalConstant(original, line);
    }
};
struct MethodOrigin {
    const DskKelpImportedMethod& self;
    int getOriginal(DskMethod& original, uint32_t line) const {
        return self.getOriginalMethod(original, line);
    }
};
struct PropertyOrigin {
    const DskKelpImportedProperty& self;
    int getOriginal(DskProperty& original, uint32_t line) const {
        return self.getOriginalProperty(original, line);
    }
};

} // namespace

int DskKelpImportedConstant::getType(DskType& type, uint32_t line) const {
    return originalType<DskConstant>(ConstantOrigin{*this}, "!origCon.isNull()", type, line);
}

int DskKelpImportedConstant::getType(DskType*& type, uint32_t line) const {
    type = nullptr;
    DskType found;
    return newTypeProxy(getType(found, line), found, type);
}

int DskKelpImportedMethod::getType(DskType& type, uint32_t line) const {
    return originalType<DskMethod>(MethodOrigin{*this}, "!origMeth.isNull()", type, line);
}

int DskKelpImportedMethod::getType(DskType*& type, uint32_t line) const {
    type = nullptr;
    DskType found;
    return newTypeProxy(getType(found, line), found, type);
}

int DskKelpImportedProperty::getType(DskType& type, uint32_t line) const {
    return originalType<DskProperty>(PropertyOrigin{*this}, "!origProp.isNull()", type, line);
}

int DskKelpImportedProperty::getType(DskType*& type, uint32_t line) const {
    type = nullptr;
    DskType found;
    return newTypeProxy(getType(found, line), found, type);
}

int DskKelpImportedMethod::scriptRefs(KomColl& usages, uint32_t line) const {
    if (int rc = DskFeature::scriptRefs(usages, line)) return rc;
    DskKelpImportedInterface importedInterface;
    if (int rc = getImportedInterface(importedInterface, line)) return rc;
    if (importedInterface.isNull()) return 0;
    char name[DskNameSize] = {};
    if (int rc = getName(name, sizeof name, line)) return rc;
    DskMethod method;
    if (int rc = importedInterface.getMethod(name, method, line)) return rc;
    if (method.isNull()) return 0;
    return method.scriptRefs(usages, line);
}

// ---- superclasses -----------------------------------------------------------------------------

int DskKelpImportedClass::getRootSchemaSuperclass(DskClass& superclass, uint32_t line) const {
    return rootSchemaSuperclass(*this, superclass, 0, line);
}

int DskKelpImportedClass::allRootSchemaSuperclasses(KomColl& classes, uint32_t line) const {
    DskClass rootSuperclass;
    (void)getRootSchemaSuperclass(rootSuperclass, line);
    OrderedKomColl chain(12);
    if (int rc = rootSuperclass.withAllSuperclasses(chain, line)) return rc;
    const DskSchema schema = packageSchema(*this, line);
    DskClass scratch;
    for (uint32_t i = 0; i < chain.size(); ++i) {
        const DskClass& entry = as<DskClass>(chain[i], scratch);
        char name[DskNameSize] = {};
        if (int rc = entry.getName(name, sizeof name, line)) return rc;
        DskClass visible;
        if (int rc = schema.getSchemaClass(name, visible, line)) return rc;
        if (int rc = addNew(classes, visible.getOid())) return rc;
    }
    return 0;
}

int DskKelpImportedClass::allImportedAndRootSuperclasses(KomColl& classes, uint32_t line) const {
    if (int rc = allRootSchemaSuperclasses(classes, line)) return rc;
    return DskClass::allSuperclasses(classes, line);
}

int DskKelpImportedClass::withAllImportedAndRootSuperclasses(KomColl& classes,
                                                             uint32_t line) const {
    if (int rc = allImportedAndRootSuperclasses(classes, line)) return rc;
    return addNew(classes, getOid());
}

// ---- searches along the hierarchy -------------------------------------------------------------

int DskKelpImportedClass::getImportedConstantInHTree(const char* name,
                                                     DskKelpImportedConstant& imported,
                                                     uint32_t line) const {
    return searchHierarchy(*this, false, imported,
                           [&](const DskKelpImportedClass& cls, DskKelpImportedConstant& out) {
                               return cls.getImportedConstant(name, out, line);
                           },
                           line);
}

int DskKelpImportedClass::getImportedMethodInHTree(const char* name,
                                                   DskKelpImportedMethod& imported,
                                                   uint32_t line) const {
    return searchHierarchy(*this, true, imported,
                           [&](const DskKelpImportedClass& cls, DskKelpImportedMethod& out) {
                               return cls.getImportedMethod(name, out, line);
                           },
                           line);
}

int DskKelpImportedClass::getImportedPropertyInHTree(const char* name,
                                                     DskKelpImportedProperty& imported,
                                                     uint32_t line) const {
    return searchHierarchy(*this, false, imported,
                           [&](const DskKelpImportedClass& cls, DskKelpImportedProperty& out) {
                               return cls.getImportedProperty(name, out, line);
                           },
                           line);
}

int DskKelpImportedClass::getLocalConstantInHTree(const char* name, DskConstant& constant,
                                                  uint32_t line) const {
    return searchHierarchy(*this, false, constant,
                           [&](const DskKelpImportedClass& cls, DskConstant& out) {
                               return cls.getLocalConstant(name, out, line);
                           },
                           line);
}

int DskKelpImportedClass::getLocalMethodInHTree(const char* name, DskMethod& method,
                                                uint32_t line) const {
    return searchHierarchy(*this, true, method,
                           [&](const DskKelpImportedClass& cls, DskMethod& out) {
                               return cls.getLocalMethod(name, out, line);
                           },
                           line);
}

int DskKelpImportedClass::getConstantInImportedHTree(const char* name, DskConstant& constant,
                                                     DskKelpImportedConstant& imported,
                                                     uint32_t line) const {
    constant.makeOidNull();
    imported.makeOidNull();
    if (int rc = getLocalConstantInHTree(name, constant, line)) return rc;
    if (!constant.isNull()) return 0;
    DskClass rootSuperclass;
    if (int rc = getRootSchemaSuperclass(rootSuperclass, line)) return rc;
    // Without a root-schema superclass there is nothing to ask there.
    if (!rootSuperclass.isNull()) {
        const DskSchema schema = packageSchema(*this, line);
        if (int rc = rootSuperclass.getConstantInHTree(name, schema, constant, line)) return rc;
        if (!constant.isNull()) return 0;
    }
    return getImportedConstantInHTree(name, imported, line);
}

int DskKelpImportedClass::getMethodInImportedHTree(const char* name, DskMethod& method,
                                                   DskKelpImportedMethod& imported,
                                                   uint32_t line) const {
    method.makeOidNull();
    imported.makeOidNull();
    if (int rc = getLocalMethodInHTree(name, method, line)) return rc;
    if (!method.isNull()) return 0;
    DskClass rootSuperclass;
    if (int rc = getRootSchemaSuperclass(rootSuperclass, line)) return rc;
    // Without a root-schema superclass there is nothing to ask there.
    if (!rootSuperclass.isNull()) {
        const DskSchema schema = packageSchema(*this, line);
        if (int rc = rootSuperclass.getMethodInHTree(name, schema, method, line)) return rc;
        if (!method.isNull()) return 0;
    }
    return getImportedMethodInHTree(name, imported, line);
}

int DskKelpImportedClass::getPropertyInImportedHTree(const char* name, DskProperty& property,
                                                     DskKelpImportedProperty& imported,
                                                     uint32_t line) const {
    property.makeOidNull();
    imported.makeOidNull();
    DskClass rootSuperclass;
    if (int rc = getRootSchemaSuperclass(rootSuperclass, line)) return rc;
    if (!rootSuperclass.isNull()) {
        if (int rc = rootSuperclass.getPropertyInHTree(name, property, line)) return rc;
        if (!property.isNull()) return 0;
    }
    return getImportedPropertyInHTree(name, imported, line);
}

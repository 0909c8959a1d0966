// The proxies of schema entities and types: SchemaEntity, Type and its
// kinds (classes, collection classes, primitive and pseudo types,
// interfaces, imported classes and interfaces).
//
// Names are copied into the caller's buffer of the size given (31 bytes
// when none is given: at most 30 characters and the nul); a name that does
// not fit gives 1035 and leaves the buffer as it was.
//
// Hierarchy walks append to the caller's collection in a fixed order:
// superclasses root-most first, subclasses depth first, each before its
// own. Every proxy appended is new (the collection takes its reference).
#pragma once

#include <cstdint>

#include "dsk_meta_proxy.h"

class KOS_EXPORT DskSchemaEntity : public DskObject {
public:
    DSK_PROXY_CONSTRUCTORS(DskSchemaEntity, DskObject, 52)

    // A class's class number, an interface's type number, a file's number...
    virtual int getNumber(uint16_t* number, uint32_t line = 0) const;
    virtual int getName(char* buffer, uint32_t size = DskNameSize, uint32_t line = 0) const;
    virtual int getAccess(char* access, uint32_t line = 0) const;
    virtual int getSubAccess(char* subAccess, uint32_t line = 0) const;
    virtual int getAbstract(bool* abstract, uint32_t line = 0) const;

    int setName(const char* name, uint32_t line = 0);
    virtual int setNumber(uint16_t number, uint32_t line = 0);
    int setAbstract(bool abstract, uint32_t line = 0);
    int setAccess(char access, uint32_t line = 0);
    int setSubAccess(char subAccess, uint32_t line = 0);
};

class KOS_EXPORT DskType : public DskSchemaEntity {
public:
    DSK_PROXY_CONSTRUCTORS(DskType, DskSchemaEntity, 53)

    virtual int getSchema(DskSchema& schema, uint32_t line = 0) const;
    // The type this one is a subschema copy of (null when it is none).
    int getSuperschemaType(DskType& type, uint32_t line = 0) const;
    // Follows the superschema types to the one that has none.
    int getRootType(DskType& type, uint32_t line = 0) const;
    int isSubschemaCopy(bool* copy, uint32_t line = 0) const;
    // The copies of this type in subschemas: the system ones, then the user
    // ones.
    int subschemaTypes(KomColl& types, uint32_t line = 0) const;
    // The type's own methods.
    virtual int methods(KomColl& methods, uint32_t line = 0) const;
    int localMethods(KomColl& methods, uint32_t line = 0) const;
    int propertyRefs(KomColl& properties, uint32_t line = 0) const;
    int getPersistentAllowed(bool* allowed, uint32_t line = 0) const;
    int getTransientAllowed(bool* allowed, uint32_t line = 0) const;
    int getSharedTransientAllowed(bool* allowed, uint32_t line = 0) const;
    int getFinal(bool* final, uint32_t line = 0) const;
    int getSubschemaFinal(bool* final, uint32_t line = 0) const;

    // What kind of type the object is: the object manager says (by the
    // kind of the object's class); the proxies of one kind answer
    // themselves.
    virtual bool isClass() const;
    virtual bool isCollClass() const;
    virtual bool isPrimitive() const;
    virtual bool isPseudoType() const;
    virtual bool isKelpInterface() const;
    virtual bool isImportedClass() const;

    // The first local method of the name in this type or, failing that, in
    // its superschema types in turn; null when none has it.
    int getMethod(const char* name, DskMethod& method, uint32_t line = 0) const;
    // The method or constant of the name in this type only (asked of the
    // type object).
    int getLocalMethod(const char* name, DskMethod& method, uint32_t line = 0) const;
    int getLocalConstant(const char* name, DskConstant& constant, uint32_t line = 0) const;
    // The first constant of the name in the type and its superschema types;
    // with latest, each type is first moved to its latest version.
    int getConstant(const char* name, DskConstant& constant, bool latest, uint32_t line = 0) const;
    // Whether this type is the type or inherits from it (asked of the type
    // object).
    int inheritsFrom(const DskType& type, bool* inherits, uint32_t line = 0) const;

    int setPersistentAllowed(bool allowed, uint32_t line = 0);
    int setTransientAllowed(bool allowed, uint32_t line = 0);
    int setSharedTransientAllowed(bool allowed, uint32_t line = 0);
    int setSubclassPersistentAllowed(bool allowed, uint32_t line = 0);
    int setSubclassTransientAllowed(bool allowed, uint32_t line = 0);
    int setSubclassSharedTransientAllowed(bool allowed, uint32_t line = 0);
    int setFinal(bool final, uint32_t line = 0);
    int setSubschemaFinal(bool final, uint32_t line = 0);
    int setSuperschemaType(const DskType* type, uint32_t line = 0);
    int addMethod(const DskMethod* method, uint32_t line = 0);
    int addAccessType(const DskType* type, uint32_t line = 0);

private:
    bool isKind(uint16_t metaClass) const;
};

class KOS_EXPORT DskClass : public DskType {
public:
    DSK_PROXY_CONSTRUCTORS(DskClass, DskType, 2)

    bool isClass() const override { return true; }
    bool isPrimitive() const override { return false; }
    bool isPseudoType() const override { return false; }
    bool isKelpInterface() const override { return false; }
    // False in the proxies; the in-memory bootstrap classes answer true.
    virtual bool isMemClass() const { return false; }
    virtual bool isMemCollClass() const { return false; }

    int getInstanceVolatility(int32_t* volatility, uint32_t line = 0) const;
    int getTransient(bool* transient, uint32_t line = 0) const;
    int needsReorg(bool* needs, uint32_t line = 0) const;
    // The 8-bit highest sub-identifier given to the class's properties.
    int getHighestSubId(uint8_t* subId, uint32_t line = 0) const;
    // The class's constructor ("create") and destructor ("delete") among its
    // own methods: a new proxy the caller deletes, null when there is none.
    int getConstructor(DskMethod*& method, uint32_t line = 0) const;
    int getDestructor(DskMethod*& method, uint32_t line = 0) const;
    int getSuperclass(DskClass& superclass, uint32_t line = 0) const;

    virtual int properties(KomColl& properties, uint32_t line = 0) const;
    virtual int propertyOrder(KomColl& properties, uint32_t line = 0) const;
    int implementedInterfaces(KomColl& interfaces, uint32_t line = 0) const;
    // The interfaces of the class and of its superclasses, each once.
    int allImplementedInterfaces(KomColl& interfaces, uint32_t line = 0) const;
    virtual int subclasses(KomColl& classes, uint32_t line = 0) const;

    // Root-most first, the direct superclass last.
    virtual int allSuperclasses(KomColl& classes, uint32_t line = 0) const;
    // allSuperclasses, then this class.
    virtual int withAllSuperclasses(KomColl& classes, uint32_t line = 0) const;
    // The same over the latest versions (this class's latest version last).
    int withAllLatestSuperclasses(KomColl& classes, uint32_t line = 0) const;
    // Depth first: each subclass, then its own subclasses, in the order of
    // subclasses.
    int allSubclasses(KomColl& classes, uint32_t line = 0) const;
    // The same, keeping only the classes of this class's schema.
    int allLocalSubclasses(KomColl& classes, uint32_t line = 0) const;
    // This class, then allSubclasses.
    int withAllSubclasses(KomColl& classes, uint32_t line = 0) const;
    // This class, its subclasses, then the same for each of its subschema
    // copies; the latest form works on latest versions.
    int withAllSubclassesAndSubschemaSubclasses(KomColl& classes, uint32_t line = 0) const;
    int withAllLatestSubclassesAndSubschemaSubclasses(KomColl& classes, uint32_t line = 0) const;

    // Whether the class or one of its superclasses has the class number.
    virtual int inheritsFrom(uint16_t classNumber, bool* inherits, uint32_t line = 0) const;
    using DskType::inheritsFrom;
    // The property of the name in the class or its superclasses.
    int getPropertyInHTree(const char* name, DskProperty& property, uint32_t line = 0) const;
    // The method or constant of the name in the class hierarchy as the
    // schema sees it: from the class of this class's name in the schema,
    // each class with its superschema types, then its superclass.
    int getMethodInHTree(const char* name, const DskSchema& schema, DskMethod& method,
                         uint32_t line = 0) const;
    int getConstantInHTree(const char* name, const DskSchema& schema, DskConstant& constant,
                           uint32_t line = 0) const;
    // The class's map for the database among its class maps.
    int getClassMap(const DskDatabase* database, DskDbClassMap& map, uint32_t line = 0) const;
    // The first instance of the class (asked of the class object).
    virtual int firstInstance(DskObjectId& first, uint32_t line = 0) const;

    int setTransient(bool transient, uint32_t line = 0);
    int setInstanceVolatility(int32_t volatility, uint32_t line = 0);

private:
    int ownMethod(const char* name, DskMethod*& method, uint32_t line) const;
    int subclassesOf(KomColl& classes, bool latest, unsigned depth, uint32_t line) const;
    int withSubschemaSubclasses(KomColl& classes, bool latest, unsigned depth,
                                uint32_t line) const;
};

class KOS_EXPORT DskCollClass : public DskClass {
public:
    DSK_PROXY_CONSTRUCTORS(DskCollClass, DskClass, 3)

    bool isCollClass() const override { return true; }
    bool isImportedClass() const override { return false; }

    // A new proxy the caller deletes, null when the class has no member type.
    int getMemberType(DskType*& type, uint32_t line = 0) const;
    virtual int keys(KomColl& keys, uint32_t line = 0) const;
    int getDuplicatesAllowed(bool* allowed, uint32_t line = 0) const;
    int getDeleteWhenEmptied(bool* deleteWhenEmptied, uint32_t line = 0) const;

    int setMaxBlockSize(int32_t size, uint32_t line = 0);
    int setMaxLogicalBlockSize(int32_t size, uint32_t line = 0);
    int setBlockSize(int32_t size, uint32_t line = 0);
    int setExpectedPopulation(int32_t population, uint32_t line = 0);
    int setLoadFactor(int32_t factor, uint32_t line = 0);
    int setMemberType(const DskType* type, uint32_t line = 0);
    int setMemberTypeSize(int32_t size, uint32_t line = 0);
};

class KOS_EXPORT DskExceptionClass : public DskClass {
public:
    DSK_PROXY_CONSTRUCTORS(DskExceptionClass, DskClass, 4)
};

class KOS_EXPORT DskGUIClass : public DskClass {
public:
    DSK_PROXY_CONSTRUCTORS(DskGUIClass, DskClass, 5)
};

class KOS_EXPORT DskHTMLClass : public DskClass {
public:
    DSK_PROXY_CONSTRUCTORS(DskHTMLClass, DskClass, 226)
};

class KOS_EXPORT DskKelpWebServicesClass : public DskClass {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpWebServicesClass, DskClass, 54)
};

class KOS_EXPORT DskKelpWebServiceConsumerClass : public DskKelpWebServicesClass {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpWebServiceConsumerClass, DskKelpWebServicesClass, 66)
};

class KOS_EXPORT DskKelpWebServiceManagerClass : public DskKelpWebServicesClass {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpWebServiceManagerClass, DskKelpWebServicesClass, 67)
};

class KOS_EXPORT DskKelpWebServiceSoapHeaderClass : public DskKelpWebServicesClass {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpWebServiceSoapHeaderClass, DskKelpWebServicesClass, 68)
};

class KOS_EXPORT DskKelpWebServiceProviderClass : public DskKelpWebServicesClass {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpWebServiceProviderClass, DskKelpWebServicesClass, 69)
};

class KOS_EXPORT DskPrimType : public DskType {
public:
    DSK_PROXY_CONSTRUCTORS(DskPrimType, DskType, 6)

    bool isClass() const override { return false; }
    bool isCollClass() const override { return false; }
    bool isPrimitive() const override { return true; }
    bool isPseudoType() const override { return false; }
    bool isKelpInterface() const override { return false; }
    bool isImportedClass() const override { return false; }
};

class KOS_EXPORT DskPseudoType : public DskType {
public:
    DSK_PROXY_CONSTRUCTORS(DskPseudoType, DskType, 7)

    bool isClass() const override { return false; }
    bool isCollClass() const override { return false; }
    bool isPrimitive() const override { return false; }
    bool isPseudoType() const override { return true; }
    bool isKelpInterface() const override { return false; }
    bool isImportedClass() const override { return false; }
};

// An interface (a type that classes implement): its hierarchy of
// superinterfaces and subinterfaces, the classes that implement it, the
// look-up of its methods and constants and the messages that change it.
class KOS_EXPORT DskKelpInterface : public DskType {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpInterface, DskType, 8)

    bool isClass() const override { return false; }
    bool isCollClass() const override { return false; }
    bool isPrimitive() const override { return false; }
    bool isPseudoType() const override { return false; }
    bool isKelpInterface() const override { return true; }
    bool isImportedClass() const override { return false; }

    virtual int subinterfaces(KomColl& interfaces, uint32_t line = 0) const;
    virtual int superinterfaces(KomColl& interfaces, uint32_t line = 0) const;
    virtual int implementorClasses(KomColl& classes, uint32_t line = 0) const;
    virtual int properties(KomColl& properties, uint32_t line = 0) const;
    virtual int exportedInterfaceRefs(KomColl& exports, uint32_t line = 0) const;
    virtual int addSuperinterface(const DskKelpInterface* other, uint32_t line = 0) const;
    int delSuperinterface(const DskKelpInterface* other, uint32_t line = 0) const;
    int copyMethods(const DskKelpInterface* other, uint32_t line = 0) const;
    int remSuperinterfaceByName(const char* name, bool flag, uint32_t line = 0) const;

    // The answer's identifier goes into the out proxy when it is an object
    // reference; any other answer leaves the out proxy as it was.
    int getInterfaceMethodByName(const char* name, DskMethod& method, uint32_t line = 0) const;
    int getInterfaceConstantByName(const char* name, DskConstant& constant,
                                   uint32_t line = 0) const;
    // The method (constant) of the name as the schema sees this interface:
    // on the interface itself in its own schema, else on the schema's
    // interface of the same name (current or latest versions).
    int getInterfaceMethodInSchema(const char* name, const DskSchema& schema, bool current,
                                   DskMethod& method, uint32_t line = 0) const;
    int getInterfaceConstantInSchema(const char* name, const DskSchema& schema, bool current,
                                     DskConstant& constant, uint32_t line = 0) const;
    // True only when the object manager answers a true Boolean; any failure
    // gives false.
    bool extends(const DskKelpInterface* other, uint32_t line = 0) const;
    // Every superinterface at any depth, each once, the more distant ones
    // before those that extend them. A circle of superinterfaces ends.
    int getAllSuperinterfaces(KomColl& interfaces, uint32_t line = 0) const;
    // For each implementor class: the class, its subclasses and the
    // subclasses of its subschema copies; the latest form on the latest
    // versions of the interface and the classes.
    int getImplementorClassesAndSubclasses(KomColl& classes, uint32_t line = 0) const;
    int getLatestImplementorClassesAndSubclasses(KomColl& classes, uint32_t line = 0) const;
    int generateMethodStubs(const DskMethod* method, bool first, const DskObjectSet& set,
                            bool second, uint32_t line = 0) const;
    // Change notices: the out proxy ends null when the object manager
    // answers no object.
    int structureChanged(DskKelpInterface& result, uint32_t line = 0) const;
    int structureChangedForDeletion(DskKelpInterface& result, uint32_t line = 0) const;

private:
    int superinterfacesOnce(KomColl& interfaces, OidArray& visited, uint32_t line) const;
};

class KOS_EXPORT DskKelpImportedInterface : public DskKelpInterface {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpImportedInterface, DskKelpInterface, 601)

    int getExportedInterface(DskKelpExportedInterface& exported, uint32_t line = 0) const;
    // The interface of the exporting schema the imported one stands for.
    int getOriginalInterface(DskKelpInterface& original, uint32_t line = 0) const;
    int createImportedConstant(const DskKelpExportedConstant& exported,
                               DskKelpImportedConstant& imported, uint32_t line = 0) const;
    int createImportedMethod(const DskKelpExportedMethod& exported, DskKelpImportedMethod& imported,
                             uint32_t line = 0) const;
    int getImportedConstant(const char* name, DskKelpImportedConstant& imported,
                            uint32_t line = 0) const;
    int getImportedMethod(const char* name, DskKelpImportedMethod& imported,
                          uint32_t line = 0) const;
    int structureChangedChangingImpConst(const DskKelpExportedConstant& exported,
                                         DskKelpImportedInterface& result, uint32_t line = 0) const;
    // Sends the same message as the constant form.
    int structureChangedChangingImpMethod(const DskKelpExportedMethod& exported,
                                          DskKelpImportedInterface& result,
                                          uint32_t line = 0) const;
};

class KOS_EXPORT DskKelpImportedClass : public DskClass {
public:
    DSK_PROXY_CONSTRUCTORS(DskKelpImportedClass, DskClass, 599)

    bool isImportedClass() const override { return true; }
    bool isCollClass() const override { return false; }

    int getPackage(DskKelpImportedPackage& package, uint32_t line = 0) const;
    int getExportedClass(DskKelpExportedClass& exported, uint32_t line = 0) const;
    int updateOptions(uint32_t line = 0) const;
    int createImportedConstant(const DskKelpExportedConstant& exported,
                               DskKelpImportedConstant& imported, uint32_t line = 0) const;
    int createImportedMethod(const DskKelpExportedMethod& exported, DskKelpImportedMethod& imported,
                             uint32_t line = 0) const;
    int createImportedProperty(const DskKelpExportedProperty& exported,
                               DskKelpImportedProperty& imported, uint32_t line = 0) const;
    virtual int getImportedConstant(const char* name, DskKelpImportedConstant& imported,
                                    uint32_t line = 0) const;
    virtual int getImportedMethod(const char* name, DskKelpImportedMethod& imported,
                                  uint32_t line = 0) const;
    virtual int getImportedProperty(const char* name, DskKelpImportedProperty& imported,
                                    uint32_t line = 0) const;
    int structureChangedChangingFeature(const DskKelpImportedFeature* feature,
                                        DskKelpImportedClass& result, uint32_t line = 0) const;

    // ---- resolution -----------------------------------------------------------------
    // The class of the exporting schema the imported one stands for.
    virtual int getOriginalClass(DskClass& original, uint32_t line = 0) const;
    // The nearest superclass of the original class (following imports of
    // imports) whose root type is in the root schema; left as it was when
    // there is none.
    virtual int getRootSchemaSuperclass(DskClass& superclass, uint32_t line = 0) const;
    // That superclass and its superclasses, root-most first, each as the
    // class of its name visible in the package's schema.
    virtual int allRootSchemaSuperclasses(KomColl& classes, uint32_t line = 0) const;
    // allRootSchemaSuperclasses, then the class's own superclasses.
    virtual int allImportedAndRootSuperclasses(KomColl& classes, uint32_t line = 0) const;
    // The same, then the class itself.
    virtual int withAllImportedAndRootSuperclasses(KomColl& classes, uint32_t line = 0) const;

    // Searches along the class's own hierarchy (withAllSuperclasses): the
    // constant and property searches take the root-most class that has the
    // name, the method searches the nearest (the class itself first). Not
    // found: 0 and a null result.
    virtual int getImportedConstantInHTree(const char* name, DskKelpImportedConstant& imported,
                                           uint32_t line = 0) const;
    virtual int getImportedMethodInHTree(const char* name, DskKelpImportedMethod& imported,
                                         uint32_t line = 0) const;
    virtual int getImportedPropertyInHTree(const char* name, DskKelpImportedProperty& imported,
                                           uint32_t line = 0) const;
    virtual int getLocalConstantInHTree(const char* name, DskConstant& constant,
                                        uint32_t line = 0) const;
    virtual int getLocalMethodInHTree(const char* name, DskMethod& method,
                                      uint32_t line = 0) const;
    // The feature of the name as the importing schema sees the class: a
    // local one of its hierarchy, else the root-schema superclass's (as the
    // package's schema sees it), else an imported one. Both results start
    // null.
    virtual int getConstantInImportedHTree(const char* name, DskConstant& constant,
                                           DskKelpImportedConstant& imported,
                                           uint32_t line = 0) const;
    virtual int getMethodInImportedHTree(const char* name, DskMethod& method,
                                         DskKelpImportedMethod& imported,
                                         uint32_t line = 0) const;
    virtual int getPropertyInImportedHTree(const char* name, DskProperty& property,
                                           DskKelpImportedProperty& imported,
                                           uint32_t line = 0) const;
};

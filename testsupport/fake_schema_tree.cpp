#include "fake_schema_tree.h"

#include <stdexcept>

#include "dsk_object.h"
#include "kom.h"
#include "kom_coll.h"
#include "komscm_defines.h"

namespace kelptest {

namespace {

std::string keyOf(const KomClassFeatureLevel& property) {
    return std::to_string(property.classNo) + ":" + std::to_string(property.featureNo);
}

enum CollectionKind { Dictionary, Set, Array };

} // namespace

FakeObject& FakeSchemaTree::at(const DskObjectId& oid) {
    FakeObject* object = agent.find(oid);
    if (!object) throw std::logic_error("no such object in the test agent");
    return *object;
}

DskObjectId FakeSchemaTree::object(uint16_t classNumber) {
    return agent.addObject(persistentClassIdOf(classNumber));
}

void FakeSchemaTree::setText(const DskObjectId& oid, const KomClassFeatureLevel& property,
                             const std::string& text) {
    FakeObject& object = at(oid);
    object.texts[keyOf(property)] = text;
    object.values.erase(keyOf(property));
}

namespace {

void store(FakeObject& object, const KomClassFeatureLevel& property, const DskParam& cell) {
    object.values[keyOf(property)] = cell;
    object.texts.erase(keyOf(property));
}

} // namespace

void FakeSchemaTree::setInteger(const DskObjectId& oid, const KomClassFeatureLevel& property,
                                int32_t value) {
    DskParam cell{};
    cell.header.format = DSKINTEGER;
    cell.body.integer = value;
    store(at(oid), property, cell);
}

void FakeSchemaTree::setBoolean(const DskObjectId& oid, const KomClassFeatureLevel& property,
                                bool value) {
    DskParam cell{};
    cell.header.format = DSKBOOLEAN;
    cell.body.boolean = value ? 1 : 0;
    store(at(oid), property, cell);
}

void FakeSchemaTree::setCharacter(const DskObjectId& oid, const KomClassFeatureLevel& property,
                                  char value) {
    DskParam cell{};
    cell.header.format = DSKCHARACTER;
    cell.body.character = value;
    store(at(oid), property, cell);
}

void FakeSchemaTree::setRef(const DskObjectId& oid, const KomClassFeatureLevel& property,
                            const DskObjectId& target) {
    DskParam cell{};
    cell.header.format = DSKOBJECTID;
    cell.body.oid = target;
    store(at(oid), property, cell);
}

DskObjectId FakeSchemaTree::collectionOf(const DskObjectId& owner,
                                         const KomClassFeatureLevel& property, int kind,
                                         const std::string& keyFeature, uint16_t classNumber) {
    FakeObject& object = at(owner);
    auto existing = object.values.find(keyOf(property));
    if (existing != object.values.end() && existing->second.header.format == DSKOBJECTID)
        return existing->second.body.oid;
    DskObjectId made = kind == Dictionary
                           ? agent.collections.makeDictionary(agent, classNumber, keyFeature)
                       : kind == Set ? agent.collections.makeSet(agent, classNumber)
                                     : agent.collections.makeArray(agent, classNumber);
    setRef(owner, property, made);
    return made;
}

DskObjectId FakeSchemaTree::dictionaryOf(const DskObjectId& owner,
                                         const KomClassFeatureLevel& property,
                                         const std::string& keyFeature, uint16_t classNumber) {
    return collectionOf(owner, property, Dictionary, keyFeature, classNumber);
}

DskObjectId FakeSchemaTree::setOf(const DskObjectId& owner, const KomClassFeatureLevel& property,
                                  uint16_t classNumber) {
    return collectionOf(owner, property, Set, "", classNumber);
}

DskObjectId FakeSchemaTree::arrayOf(const DskObjectId& owner,
                                    const KomClassFeatureLevel& property, uint16_t classNumber) {
    return collectionOf(owner, property, Array, "", classNumber);
}

void FakeSchemaTree::putIn(const DskObjectId& owner, const KomClassFeatureLevel& property,
                           const std::string& key, const DskObjectId& member) {
    agent.collections.put(dictionaryOf(owner, property), key, member);
}

void FakeSchemaTree::appendTo(const DskObjectId& owner, const KomClassFeatureLevel& property,
                              const DskObjectId& member) {
    agent.collections.append(setOf(owner, property), member);
}

DskObjectId FakeSchemaTree::schema(const std::string& name, const DskObjectId* superschema,
                                   bool system) {
    DskObjectId made = object(1);
    setText(made, PRP_Schema_name, name);
    if (superschema) {
        setRef(made, PRP_Schema_superschema, *superschema);
        putIn(*superschema, system ? PRP_Schema__sysSubschemas : PRP_Schema_subschemas, name,
              made);
    }
    return made;
}

DskObjectId FakeSchemaTree::cls(const DskObjectId& schema, const std::string& name,
                                uint16_t number, const DskObjectId* superclass,
                                uint16_t metaClass) {
    DskObjectId made = object(metaClass);
    setText(made, PRP_SchemaEntity_name, name);
    setInteger(made, PRP_SchemaEntity_number, number);
    setRef(made, PRP_Type_schema, schema);
    putIn(schema, PRP_Schema_classes, name, made);
    putIn(schema, PRP_Schema__classesByNumber, std::to_string(number), made);
    if (superclass) {
        setRef(made, PRP_Class_superclass, *superclass);
        putIn(*superclass, PRP_Class_subclasses, name, made);
    }
    return made;
}

DskObjectId FakeSchemaTree::database(const DskObjectId& schema, const std::string& name) {
    DskObjectId made = object(37);
    setText(made, PRP_SchemaEntity_name, name);
    setRef(made, PRP_Database_schema, schema);
    putIn(schema, PRP_Schema_databases, name, made);
    return made;
}

DskObjectId FakeSchemaTree::dbFile(const DskObjectId& database, const std::string& name,
                                   uint16_t number, const std::string& path) {
    DskObjectId made = object(27);
    setText(made, PRP_SchemaEntity_name, name);
    setInteger(made, PRP_SchemaEntity_number, number);
    setText(made, PRP_DbFile_path, path);
    setRef(made, PRP_DbFile_database, database);
    putIn(database, PRP_Database_dbFiles, name, made);
    return made;
}

SignedOnTree::SignedOnTree() : agent(signOnThread(node.agent)) {
    if (!agent) throw std::runtime_error("the thread could not sign on to the test node");
    tree = std::make_unique<FakeSchemaTree>(*agent);
}

SignedOnTree::~SignedOnTree() {
    komSignOff(nullptr, 0);
}

std::vector<std::string> memberOids(const OrderedKomColl& members) {
    std::vector<std::string> oids;
    for (uint32_t i = 0; i < members.size(); ++i) {
        const auto* proxy = dynamic_cast<const DskObject*>(members[i]);
        oids.push_back(proxy ? describeOid(&proxy->getOid()) : "?");
    }
    return oids;
}

} // namespace kelptest

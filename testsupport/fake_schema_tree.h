// Builds meta objects in the test process agent's memory, with their
// properties stored the way the proxies read them (by class and feature
// number), so that a test can set up a schema tree of several levels:
// schemas and subschemas, classes and subclasses, databases and files, and
// any object with dictionaries, sets and arrays behind its collection
// properties.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fake_kernel_agents.h"
#include "kom_types.h"

class OrderedKomColl;

namespace kelptest {

class FakeSchemaTree {
public:
    explicit FakeSchemaTree(FakeProcessAgent& agent) : agent(agent) {}

    FakeProcessAgent& agent;

    // ---- any object --------------------------------------------------------
    DskObjectId object(uint16_t classNumber);
    void setText(const DskObjectId& oid, const KomClassFeatureLevel& property,
                 const std::string& text);
    void setInteger(const DskObjectId& oid, const KomClassFeatureLevel& property, int32_t value);
    void setBoolean(const DskObjectId& oid, const KomClassFeatureLevel& property, bool value);
    void setCharacter(const DskObjectId& oid, const KomClassFeatureLevel& property, char value);
    void setRef(const DskObjectId& oid, const KomClassFeatureLevel& property,
                const DskObjectId& target);
    // The collection behind the property, made when the object has none: a
    // dictionary filing its members under their text property keyFeature, a
    // set or an array.
    DskObjectId dictionaryOf(const DskObjectId& owner, const KomClassFeatureLevel& property,
                             const std::string& keyFeature = "52:6", uint16_t classNumber = 77);
    DskObjectId setOf(const DskObjectId& owner, const KomClassFeatureLevel& property,
                      uint16_t classNumber = 72);
    DskObjectId arrayOf(const DskObjectId& owner, const KomClassFeatureLevel& property,
                        uint16_t classNumber = 79);
    // Puts a member into the dictionary of the owner's property under the key
    // (made when missing), or appends it to the set of the property.
    void putIn(const DskObjectId& owner, const KomClassFeatureLevel& property,
               const std::string& key, const DskObjectId& member);
    void appendTo(const DskObjectId& owner, const KomClassFeatureLevel& property,
                  const DskObjectId& member);

    // ---- schemas -------------------------------------------------------------
    // A schema of the name, below the superschema when one is given (in its
    // subschemas, or its system subschemas when system is set).
    DskObjectId schema(const std::string& name, const DskObjectId* superschema = nullptr,
                       bool system = false);
    // A class of the schema (by name and by number), below the superclass
    // when one is given (its superclass and the superclass's subclasses).
    DskObjectId cls(const DskObjectId& schema, const std::string& name, uint16_t number,
                    const DskObjectId* superclass = nullptr, uint16_t metaClass = 2);
    DskObjectId database(const DskObjectId& schema, const std::string& name);
    DskObjectId dbFile(const DskObjectId& database, const std::string& name, uint16_t number,
                       const std::string& path);

private:
    FakeObject& at(const DskObjectId& oid);
    DskObjectId collectionOf(const DskObjectId& owner, const KomClassFeatureLevel& property,
                             int kind, const std::string& keyFeature, uint16_t classNumber);
};

// A thread signed on to a test node, with a schema tree in its process
// agent's memory: the fixture of the proxy tests. Signs off when it ends.
struct SignedOnTree {
    SignedOnTree();
    ~SignedOnTree();
    SignedOnTree(const SignedOnTree&) = delete;
    SignedOnTree& operator=(const SignedOnTree&) = delete;

    InstalledNodeAgent node;
    FakeProcessAgent* agent = nullptr;
    std::unique_ptr<FakeSchemaTree> tree;
};

// The identifier as the call records write it ("1.3").
inline std::string oidText(const DskObjectId& oid) {
    return describeOid(&oid);
}

// The identifiers of a proxy collection's members, in order, as the call
// records write them ("1.3").
std::vector<std::string> memberOids(const OrderedKomColl& members);

} // namespace kelptest

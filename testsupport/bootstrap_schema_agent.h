// A stand-in schema agent over the in-memory bootstrap schema, for the
// descriptor tests until the memory schema agent exists: class relations
// from the bootstrap classes, schema level 1, the node's library table,
// and the root descriptors of the classes and primitive types it builds.
#pragma once

#include <map>
#include <memory>

#include "descriptors/type_desc.h"
#include "dsk_mem_schema.h"
#include "library/library_table.h"
#include "schema_agent.h"

namespace kelptest {

// A schema agent with a library table and nothing else: what external
// method descriptors ask.
class TableSchemaAgent : public SchemaAgent {
public:
    ClassAgent* findClassAgent(uint16_t) override { return nullptr; }
    int getLibrary(const char* name, DllDesc** library, bool mustLoad) override {
        return libraries.getLibrary(name, library, mustLoad);
    }
    LibraryTable libraries;
};

class BootstrapSchemaAgent : public SchemaAgent {
public:
    // Holds a reference on the schema.
    explicit BootstrapSchemaAgent(DskMemSchema* schema);
    ~BootstrapSchemaAgent() override;

    ClassAgent* findClassAgent(uint16_t) override { return nullptr; }
    bool isMemorySchemaAgent() const override { return true; }
    uint16_t getSchemaNo() const override { return 1; }
    DskObjectId getSchemaOid() const override { return _schema->getOid(); }
    int classInheritsFrom(uint16_t subNo, uint16_t superNo, ProcessAgent* pa, bool& out) override;
    int getScmLvlForCls(const DskClass& cls, uint32_t& level) override;
    int getLibrary(const char* name, DllDesc** library, bool mustLoad) override {
        return libraries.getLibrary(name, library, mustLoad);
    }
    InterpExecuteEntry interpExecute() override { return libraries.interpExecute(); }
    InterpPrimitiveOpEntry interpPrimitiveOp() override { return libraries.interpPrimitiveOp(); }
    InterpProcessSendMessageEntry interpProcessSendMessage() override {
        return libraries.interpProcessSendMessage();
    }
    ClassDesc* getRootCD(uint16_t classNo, ProcessAgent* pa) override;
    int openRootClassDesc(uint16_t classNo, ClassDesc** desc, ProcessAgent* pa,
                          ProcessAgent* user, bool reinitialise) override;
    ClassDesc* getClassDesc(uint16_t classNo, ProcessAgent* pa) override {
        return getRootCD(classNo, pa);
    }

    DskMemSchema& schema() const { return *_schema; }
    DskClass* classOfNumber(uint16_t classNo) const;
    const std::map<uint16_t, DskClass*>& classes() const { return _classes; }
    // The primitive type's descriptor, made on first request (null when the
    // number has no type or the descriptor failed).
    PrimitiveDesc* primitiveDesc(uint16_t number);

    LibraryTable libraries;

private:
    DskMemSchema* _schema;
    std::map<uint16_t, DskClass*> _classes;
    std::map<uint16_t, DskMemPrimType*> _primitives;
    std::map<uint16_t, ClassDesc*> _classDescs;
    std::map<uint16_t, PrimitiveDesc*> _primitiveDescs;
};

} // namespace kelptest

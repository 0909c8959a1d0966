#include "bootstrap_schema_agent.h"

#include "kom_coll.h"
#include "kom_errors.h"

namespace kelptest {

BootstrapSchemaAgent::BootstrapSchemaAgent(DskMemSchema* schema) : _schema(schema) {
    _schema->referenceInc();
    OrderedKomColl classes;
    _schema->classes(classes);
    KomObj* entry = nullptr;
    classes.start();
    while (classes.next(entry)) {
        auto* cls = dynamic_cast<DskClass*>(entry);
        uint16_t number = 0;
        if (cls && !cls->getNumber(&number)) _classes[number] = cls;
    }
    OrderedKomColl primitives;
    _schema->primitives(primitives);
    primitives.start();
    while (primitives.next(entry))
        if (auto* type = dynamic_cast<DskMemPrimType*>(entry)) _primitives[type->number()] = type;
}

BootstrapSchemaAgent::~BootstrapSchemaAgent() {
    for (auto& [number, desc] : _classDescs) delete desc;
    for (auto& [number, desc] : _primitiveDescs) delete desc;
    releaseKomObj(_schema);
}

DskClass* BootstrapSchemaAgent::classOfNumber(uint16_t classNo) const {
    auto found = _classes.find(classNo);
    return found == _classes.end() ? nullptr : found->second;
}

int BootstrapSchemaAgent::classInheritsFrom(uint16_t subNo, uint16_t superNo, ProcessAgent*,
                                            bool& out) {
    out = subNo == superNo;
    DskClass* cls = classOfNumber(subNo);
    if (out || !cls) return 0;
    return cls->inheritsFrom(superNo, &out);
}

int BootstrapSchemaAgent::getScmLvlForCls(const DskClass&, uint32_t& level) {
    level = 1;
    return 0;
}

ClassDesc* BootstrapSchemaAgent::getRootCD(uint16_t classNo, ProcessAgent*) {
    auto found = _classDescs.find(classNo);
    return found == _classDescs.end() ? nullptr : found->second;
}

int BootstrapSchemaAgent::openRootClassDesc(uint16_t classNo, ClassDesc** desc, ProcessAgent* pa,
                                            ProcessAgent*, bool) {
    *desc = getRootCD(classNo, pa);
    if (*desc) return 0;
    DskClass* cls = classOfNumber(classNo);
    if (!cls) return 0;
    // A level starts at its superclass's record size.
    ClassDesc* made;
    DskMemClassState* mem = memClassOf(cls);
    if (!mem || !mem->superclass) {
        if (classNo != ObjectClassNo) return 0;
        made = new ObjectClassDesc(this, *cls);
    } else {
        uint16_t superNo = 0;
        mem->superclass->getNumber(&superNo);
        ClassDesc* super = nullptr;
        if (int rc = openRootClassDesc(superNo, &super, pa, nullptr, false)) return rc;
        auto* root = dynamic_cast<RootClassDesc*>(super);
        if (!root) return 0;
        if (cls->isCollClass())
            made = new RootCollClassDesc(this, *cls, root->getClassRecSize(), root->getLevel() + 1);
        else
            made = new RootClassDesc(this, *cls, root->getClassRecSize(), root->getLevel() + 1);
    }
    if (!made) return KOM_ERR_NO_MEMORY;
    if (int rc = made->getConstructionResult()) {
        delete made;
        return rc;
    }
    _classDescs[classNo] = made;
    *desc = made;
    return 0;
}

PrimitiveDesc* BootstrapSchemaAgent::primitiveDesc(uint16_t number) {
    auto held = _primitiveDescs.find(number);
    if (held != _primitiveDescs.end()) return held->second;
    auto type = _primitives.find(number);
    if (type == _primitives.end()) return nullptr;
    auto* desc = new PrimitiveDesc(this, *type->second);
    if (!desc || desc->getConstructionResult()) {
        delete desc;
        return nullptr;
    }
    _primitiveDescs[number] = desc;
    return desc;
}

} // namespace kelptest

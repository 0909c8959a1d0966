#include "resource_walk.h"

#include <cstring>

namespace resourcewalk {

const std::array<SectionLayout, SectionCount> kLayouts = {{
    {"classes", 64, 0},
    {"primitive types", 38, 0},
    {"pseudo types", 36, 0},
    {"collection classes", 116, 0},
    {"subclasses", 62, 0},
    {"primitive attributes", 108, 0},
    {"explicit inverse references", 106, 0},
    {"implicit inverse references", 102, 0},
    {"relationships", 189, 0},
    {"dictionary keys", 63, 0},
    {"libraries", 31, 0},
    {"methods", 168, 0},
    {"type methods", 164, 0},
    {"constructors", 93, 0},
    {"destructors", 93, 0},
    {"access types", 62, 0},
    {"parameters", 125, 62},
    {"servers", 100, 0},
    {"databases", 66, 0},
    {"files", 66, 0},
    {"maps", 95, 0},
}};

constexpr size_t kSchemaRecordSize = 62;

std::string Record::name(size_t offset, size_t width) const {
    const std::string_view field = bytes.substr(offset, width);
    return std::string(field.substr(0, field.find('\0')));
}

bool Record::nameTerminated(size_t offset, size_t width) const {
    return bytes.substr(offset, width).find('\0') != std::string_view::npos;
}

Walk walk(const void* data, size_t size) {
    Walk result;
    const std::string_view all(static_cast<const char*>(data), size);
    const size_t zero = all.find('\0');
    if (zero == std::string_view::npos || zero > 9) {
        result.errors.push_back("no version text of at most 9 characters");
        return result;
    }
    result.version = std::string(all.substr(0, zero));
    size_t at = zero + 1;
    while (at < size) {
        Block block;
        if (size - at < kSchemaRecordSize) {
            result.errors.push_back("short schema record at " + std::to_string(at));
            return result;
        }
        block.schema = Record{all.substr(at, kSchemaRecordSize)};
        at += kSchemaRecordSize;
        for (size_t s = 0; s < SectionCount; ++s) {
            const SectionLayout& layout = kLayouts[s];
            for (;;) {
                if (size - at < layout.recordSize) {
                    result.errors.push_back(std::string("section ") + layout.name +
                                            " runs past the end at " + std::to_string(at));
                    return result;
                }
                const Record record{all.substr(at, layout.recordSize)};
                at += layout.recordSize;
                if (record.u8(layout.endTestByte) == 0) {
                    block.terminators[s] = record;
                    break;
                }
                block.sections[s].push_back(record);
            }
        }
        result.blocks.push_back(std::move(block));
        result.consumed = at;
    }
    return result;
}

} // namespace resourcewalk

namespace resourcewalk {

SchemaIndex indexBlock(const Block& block) {
    SchemaIndex index;
    for (const Record& r : block.sections[Classes])
        index.classes[r.name(0, 32)] = {r.name(0, 32), false, r.u16(36), r.u16(38), r.u32(40), "", r};
    for (const Record& r : block.sections[CollClasses])
        index.classes[r.name(0, 32)] = {r.name(0, 32), true, r.u16(32), r.u16(34), r.u32(36), "", r};
    for (const Record& r : block.sections[Subclasses])
        if (auto it = index.classes.find(r.name(31, 31)); it != index.classes.end())
            it->second.superclass = r.name(0, 31);
    for (Section s : {PrimAttributes, InverseRefs, ImplicitRefs})
        for (const Record& r : block.sections[s])
            index.properties[r.name(0, 31)][r.name(31, 31)] = {s, r};
    for (const Record& r : block.sections[Methods])
        index.methods[r.name(0, 31)].insert(r.name(31, 31));
    for (const Record& r : block.sections[Primitives])
        index.primitives.insert(r.name(0, 32));
    for (const Record& r : block.sections[PseudoTypes])
        index.pseudoTypes.insert(r.name(0, 32));
    for (const Record& r : block.sections[Libraries])
        index.libraries.insert(r.name(0, 31));
    for (const Record& r : block.sections[Databases])
        index.databases.insert(r.name(0, 32));
    for (const Record& r : block.sections[Files])
        index.files[r.name(0, 31)].insert(r.name(31, 31));
    return index;
}

const PropertyInfo* SchemaIndex::findInHierarchy(const std::string& cls,
                                                 const std::string& property) const {
    std::string current = cls;
    for (size_t steps = 0; !current.empty() && steps <= classes.size(); ++steps) {
        if (auto own = properties.find(current); own != properties.end())
            if (auto it = own->second.find(property); it != own->second.end())
                return &it->second;
        auto c = classes.find(current);
        if (c == classes.end())
            return nullptr;
        current = c->second.superclass;
    }
    return nullptr;
}

std::vector<std::string> SchemaIndex::hierarchy(const std::string& root) const {
    std::map<std::string, std::vector<std::string>> subclasses; // names kept sorted by the map
    for (const auto& [name, info] : classes)
        if (!info.superclass.empty())
            subclasses[info.superclass].push_back(name);
    std::vector<std::string> order;
    std::vector<std::string> stack{root};
    while (!stack.empty() && order.size() <= classes.size()) {
        const std::string name = stack.back();
        stack.pop_back();
        order.push_back(name);
        const auto& subs = subclasses[name];
        stack.insert(stack.end(), subs.rbegin(), subs.rend());
    }
    return order;
}

int SchemaIndex::level(const std::string& cls) const {
    int level = 1;
    for (auto it = classes.find(cls); it != classes.end() && !it->second.superclass.empty() &&
                                      level <= int(classes.size());
         it = classes.find(it->second.superclass))
        ++level;
    return level;
}

} // namespace resourcewalk

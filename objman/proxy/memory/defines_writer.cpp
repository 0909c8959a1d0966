// The constants header of the bootstrap schema: a PRP_ constant (class,
// feature, level) per property and an MTH_ text per method, for each
// primitive type and class by name, in CR LF lines.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "date_text.h"
#include "dsk_mem_schema.h"
#include "file_services.h"
#include "kom_assert_exception.h"
#include "kom_log.h"
#include "kos_assert.h"
#include "kos_date.h"
#include "memory/mem_file_output.h"

namespace {

class Lines {
public:
    KOM_PRINTF(2, 3) void add(const char* format, ...) {
        char buffer[512];
        va_list args;
        va_start(args, format);
        const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        if (length < 0 || length >= int(sizeof buffer))
            kosAssertFail("Assertion failed", "len < NUM_ELEMS(buffer)", "komobj", "kommobj",
                          __LINE__);
        text_.append(buffer, size_t(length));
        text_ += "\r\n";
    }
    void empty() { text_ += "\r\n"; }
    const std::string& text() const { return text_; }

private:
    std::string text_;
};

void methodLines(Lines& out, const char* owner, const DskMemNameDict& methods) {
    for (uint32_t i = 0; i < methods.size(); ++i) {
        const char* name = static_cast<DskMemExternalMethod*>(methods.at(i))->name.c_str();
        out.add("const Character MTH_%s_%s[] = TEXT(\"%s\");", owner, name, name);
    }
}

void banner(Lines& out) {
    DskTimeStamp now{};
    kosGetCurrentDateTime(&now);
    const std::string stars(76, '*');
    out.add("/%s", stars.c_str());
    out.add(" *");
    out.add(" *  kommthno.h");
    out.add(" *");
    out.add(" *  Property and method numbers of the root schema, written from the");
    out.add(" *  bootstrap schema. Do not edit: change the schema content and write");
    out.add(" *  the file again.");
    out.add(" *");
    out.add(" *  Proprietary and confidential.");
    out.add(" *  Copyright (c) %d. All rights reserved.", getYear(now.date));
    out.add(" *");
    out.add("%s/", stars.c_str());
    out.empty();
}

} // namespace

int DskMemSchema::writeDefinesFile(const char* fileName) {
    if (kosFileAccess(fileName, 0, false) == 0) {
        if (int rc = kosFileDelete(fileName)) {
            komLog("unable to delete file %s (%u)", fileName, unsigned(rc));
            return rc;
        }
    }
    Lines out;
    banner(out);
    out.add("/* BootStrap RootSchema Property and Method numbers */");
    out.empty();
    out.add("/* Schema version: %s */", "6.1.4");
    out.empty();
    out.add("#ifndef KOMMTHNO_H");
    out.add("#define KOMMTHNO_H");
    out.empty();
    for (uint32_t i = 0; i < primitives_.size(); ++i) {
        auto* type = static_cast<DskMemPrimType*>(primitives_.at(i));
        out.add("/*");
        out.add("*  Primitive Type: %s (%u)", type->name(), unsigned(type->number()));
        out.add("*/");
        methodLines(out, type->name(), type->methodDict());
        out.empty();
    }
    for (uint32_t i = 0; i < classes_.size(); ++i) {
        const DskMemClassState& cls = *memClassOf(classes_.at(i));
        const char* name = cls.name.c_str();
        out.add("/*");
        out.add("*  Class: %s (%u)", name, unsigned(cls.values.number));
        out.add("*/");
        const unsigned level = cls.depth() + 1;
        for (uint32_t p = 0; p < cls.properties.size(); ++p) {
            auto* property = dynamic_cast<DskMemProperty*>(cls.properties.at(p));
            if (!property) {
                raiseAssertException(KomAssertInternal, "0", "komobj", "kommobj", __LINE__);
                continue;
            }
            out.add("const KomClassFeatureLevel PRP_%s_%s = { %u, %u, %u };", name,
                    property->name.c_str(), unsigned(cls.values.number),
                    unsigned(property->values.number), level);
        }
        methodLines(out, name, cls.methods);
        out.empty();
    }
    out.add("#endif /* KOMMTHNO_H */");
    const int rc = memfile::writeNewFile(fileName, out.text(), true, 0);
    if (rc) komLog("unable to open file %s (%u)", fileName, unsigned(rc));
    return rc;
}

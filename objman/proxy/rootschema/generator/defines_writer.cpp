// The constants header, line by line.
#include "defines_writer.h"

#include <algorithm>
#include <cstdio>

#include "schema_builder.h"

namespace rootschema {
namespace {

class Lines {
public:
    template <typename... Args> void add(const char* format, Args... args) {
        char buffer[512];
        const int length = std::snprintf(buffer, sizeof buffer, format, args...);
        // Names of at most 30 characters keep every line far below the limit.
        _text.append(buffer, size_t(std::clamp(length, 0, int(sizeof buffer) - 1)));
        _text += "\r\n";
    }
    void add() { _text += "\r\n"; }
    std::string take() { return std::move(_text); }

private:
    std::string _text;
};

} // namespace

std::string writeDefines(const Schema& schema, int year) {
    Lines out;
    out.add("/%s", std::string(76, '*').c_str());
    out.add(" *");
    out.add(" *  kommthno.h");
    out.add(" *");
    out.add(" *  Property and method numbers of the root schema, generated at build");
    out.add(" *  time from the built-in schema content. Do not edit: change the");
    out.add(" *  content and rebuild.");
    out.add(" *");
    out.add(" *  Proprietary and confidential.");
    out.add(" *  Copyright (c) %d. All rights reserved.", year);
    out.add(" *");
    out.add("%s/", std::string(76, '*').c_str());
    out.add();
    out.add("/* BootStrap RootSchema Property and Method numbers */");
    out.add();
    out.add("/* Schema version: %s */", schema.version.c_str());
    out.add();
    out.add("#ifndef KOMMTHNO_H");
    out.add("#define KOMMTHNO_H");
    out.add();

    for (const Primitive* p : byName(schema.primitives)) {
        out.add("/*");
        out.add("*  Primitive Type: %s (%u)", p->name.c_str(), unsigned(p->number));
        out.add("*/");
        out.add(); // the content gives primitive types no methods
    }

    for (const Class* c : schema.classesByName) {
        out.add("/*");
        out.add("*  Class: %s (%u)", c->name.c_str(), unsigned(c->number));
        out.add("*/");
        for (const Property* p : byName(c->properties))
            out.add("const KomClassFeatureLevel PRP_%s_%s = { %u, %u, %u };", c->name.c_str(),
                    p->name.c_str(), unsigned(c->number), unsigned(p->number), unsigned(c->level));
        for (const Method* m : byName(c->methods))
            out.add("const Character MTH_%s_%s[] = TEXT(\"%s\");", c->name.c_str(), m->name.c_str(),
                    m->name.c_str());
        out.add();
    }
    out.add("#endif /* KOMMTHNO_H */");
    return out.take();
}

} // namespace rootschema

// The generated constants header: the numbers the proxies name properties
// by, its defines-file form, and its agreement with the resource.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "dll_desc.h"
#include "komscm_defines.h"
#include "resource_walk.h"

using namespace resourcewalk;

namespace {

std::string headerText() {
    std::ifstream in(ROOTSCHEMA_HEADER_FILE, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<std::string> headerLines() {
    const std::string text = headerText();
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find("\r\n", at);
        if (end == std::string::npos) {
            lines.push_back(text.substr(at) + "<no CRLF>");
            break;
        }
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    return lines;
}

SchemaIndex builtInIndex() {
    static DllDesc library("komscm", true);
    uint32_t size = 0;
    const void* data = library.getResource(1024, 1, size);
    const Walk walked = walk(data, data ? size : 0);
    if (walked.blocks.empty())
        throw std::runtime_error("no schema block in the resource");
    return indexBlock(walked.blocks.front());
}

} // namespace

// The properties that the schema, package, locale and imported-feature
// proxies read by number.
TEST(RootSchemaConstants, NumbersThatTheProxiesUse) {
    struct Case {
        const char* name;
        KomClassFeatureLevel constant;
        uint16_t classNo, featureNo;
        uint8_t level;
    } cases[] = {
        {"Schema.subschemas", PRP_Schema_subschemas, 1, 36, 2},
        {"Schema._sysSubschemas", PRP_Schema__sysSubschemas, 1, 11, 2},
        {"Schema.superschema", PRP_Schema_superschema, 1, 37, 2},
        {"Schema.classes", PRP_Schema_classes, 1, 14, 2},
        {"Schema.users", PRP_Schema_users, 1, 40, 2},
        {"Schema._exposedLists", PRP_Schema__exposedLists, 1, 4, 2},
        {"Schema._applications", PRP_Schema__applications, 1, 2, 2},
        {"Schema.exportedPackages", PRP_Schema_exportedPackages, 1, 44, 2},
        {"Schema.importedPackages", PRP_Schema_importedPackages, 1, 45, 2},
        {"Schema.primaryLocale", PRP_Schema_primaryLocale, 1, 30, 2},
        {"Schema.userFormats", PRP_Schema_userFormats, 1, 39, 2},
        {"Schema._userFormatsByNumber", PRP_Schema__userFormatsByNumber, 1, 55, 2},
        {"Schema.locales", PRP_Schema_locales, 1, 25, 2},
        {"DbClassMap.diskClass", PRP_DbClassMap_diskClass, 26, 3, 2},
        {"DbClassMap.diskFile", PRP_DbClassMap_diskFile, 26, 4, 2},
        {"KelpExposedList.exposedClasses", PRP_KelpExposedList_exposedClasses, 49, 1, 2},
        {"KelpExposedList.exposedListVersion", PRP_KelpExposedList_exposedListVersion, 49, 2, 2},
        {"KelpExposedList.priorExposedListVersion", PRP_KelpExposedList_priorExposedListVersion, 49, 4, 2},
        {"KelpExposedClass.consts", PRP_KelpExposedClass_consts, 48, 2, 2},
        {"KelpExposedClass.methods", PRP_KelpExposedClass_methods, 48, 4, 2},
        {"KelpExposedClass.properties", PRP_KelpExposedClass_properties, 48, 6, 2},
        {"KelpExposedClass.exposedList", PRP_KelpExposedClass_exposedList, 48, 3, 2},
        {"KelpExportedType.exportedConstants", PRP_KelpExportedType_exportedConstants, 597, 1, 4},
        {"KelpExportedType.exportedMethods", PRP_KelpExportedType_exportedMethods, 597, 2, 4},
        {"KelpExportedType.exportedProperties", PRP_KelpExportedType_exportedProperties, 597, 3, 4},
        {"KelpExportedClass.importedClassRefs", PRP_KelpExportedClass_importedClassRefs, 598, 1, 5},
        {"KelpExportedClass.originalClass", PRP_KelpExportedClass_originalClass, 598, 2, 5},
        {"KelpExportedInterface.importedInterfaceRefs", PRP_KelpExportedInterface_importedInterfaceRefs,
         600, 1, 5},
        {"KelpExportedInterface.originalInterface", PRP_KelpExportedInterface_originalInterface, 600, 2, 5},
        {"KelpExportedConstant.constant", PRP_KelpExportedConstant_constant, 591, 1, 5},
        {"KelpExportedConstant.importedConstantRefs", PRP_KelpExportedConstant_importedConstantRefs, 591,
         2, 5},
        {"KelpExportedMethod.importedMethodRefs", PRP_KelpExportedMethod_importedMethodRefs, 589, 1, 5},
        {"KelpExportedMethod.method", PRP_KelpExportedMethod_method, 589, 2, 5},
        {"KelpExportedProperty.importedPropertyRefs", PRP_KelpExportedProperty_importedPropertyRefs, 590,
         1, 5},
        {"KelpExportedProperty.property", PRP_KelpExportedProperty_property, 590, 2, 5},
        {"KelpExportedPackage.classes", PRP_KelpExportedPackage_classes, 586, 2, 4},
        {"KelpExportedPackage.importedPackageRefs", PRP_KelpExportedPackage_importedPackageRefs, 586, 3, 4},
        {"KelpExportedPackage.interfaces", PRP_KelpExportedPackage_interfaces, 586, 4, 4},
        {"KelpImportedPackage._classesByNumber", PRP_KelpImportedPackage__classesByNumber, 587, 1, 4},
        {"KelpImportedPackage.classes", PRP_KelpImportedPackage_classes, 587, 2, 4},
        {"KelpImportedPackage.interfaces", PRP_KelpImportedPackage_interfaces, 587, 4, 4},
        {"KelpPackage.schema", PRP_KelpPackage_schema, 585, 1, 3},
        {"KelpImportedClass.importedConstants", PRP_KelpImportedClass_importedConstants, 599, 2, 5},
        {"KelpImportedClass.importedMethods", PRP_KelpImportedClass_importedMethods, 599, 3, 5},
        {"KelpImportedClass.importedProperties", PRP_KelpImportedClass_importedProperties, 599, 4, 5},
        {"KelpImportedInterface.exportedInterface", PRP_KelpImportedInterface_exportedInterface, 601, 1, 5},
        {"KelpImportedInterface.importedConstants", PRP_KelpImportedInterface_importedConstants, 601, 2, 5},
        {"KelpImportedInterface.importedMethods", PRP_KelpImportedInterface_importedMethods, 601, 3, 5},
        {"KelpImportedFeature.importedInterface", PRP_KelpImportedFeature_importedInterface, 592, 2, 4},
        {"Feature._sysScriptRefs", PRP_Feature__sysScriptRefs, 10, 2, 3},
        {"Feature.scriptRefs", PRP_Feature_scriptRefs, 10, 6, 3},
        {"Feature.type", PRP_Feature_type, 10, 7, 3},
        {"KelpRemapFile.dbFile", PRP_KelpRemapFile_dbFile, 103, 1, 2},
        {"KelpMethod.referenceRefs", PRP_KelpMethod_referenceRefs, 23, 7, 7},
        {"ScriptElement.schemaScript", PRP_ScriptElement_schemaScript, 63, 2, 2},
        {"Method.condition", PRP_Method_condition, 62, 16, 6},
        {"KelpInterface.exportedInterfaceRefs", PRP_KelpInterface_exportedInterfaceRefs, 8, 14, 4},
        {"KelpInterface.implementorClasses", PRP_KelpInterface_implementorClasses, 8, 15, 4},
        {"KelpInterface.properties", PRP_KelpInterface_properties, 8, 16, 4},
        {"KelpInterface.subinterfaces", PRP_KelpInterface_subinterfaces, 8, 17, 4},
        {"KelpInterface.superinterfaces", PRP_KelpInterface_superinterfaces, 8, 18, 4},
        {"Locale._transStringsByNumber", PRP_Locale__transStringsByNumber, 45, 8, 3},
        {"SchemaEntity.number", PRP_SchemaEntity_number, 52, 7, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.constant.classNo, c.classNo);
        EXPECT_EQ(c.constant.featureNo, c.featureNo);
        EXPECT_EQ(c.constant.level, c.level);
    }
    EXPECT_STREQ(MTH_Schema_getClass, "getClass");
    EXPECT_STREQ(MTH_Object__automaticUpdate, "_automaticUpdate");
    // The content has no remapFiles property of KelpRemapTable: the code
    // that reads it keeps a constant of its own.
    EXPECT_EQ(headerText().find("PRP_KelpRemapTable_remapFiles"), std::string::npos);
}

TEST(RootSchemaConstants, DefinesFileForm) {
    const std::vector<std::string> lines = headerLines();
    ASSERT_GT(lines.size(), 30u);
    for (size_t i = 0; i < lines.size(); ++i)
        ASSERT_EQ(lines[i].find_first_of("\r\n"), std::string::npos) << "line " << i + 1;
    EXPECT_EQ(lines[0], "/" + std::string(76, '*'));
    EXPECT_EQ(lines[11], std::string(76, '*') + "/");
    // The notice's ninth line names the year.
    int year = 0;
    EXPECT_EQ(std::sscanf(lines[9].c_str(), " *  Copyright (c) %d.", &year), 1) << lines[9];
    EXPECT_GE(year, 1970);
    const std::vector<std::string> preamble = {
        "", "/* BootStrap RootSchema Property and Method numbers */", "", "/* Schema version: 6.1.4 */", "",
        "#ifndef KOMMTHNO_H", "#define KOMMTHNO_H", ""};
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 12, lines.begin() + 20), preamble);
    EXPECT_EQ(lines.back(), "#endif /* KOMMTHNO_H */");

    // Block headings: the 13 primitive types, then the 298 classes, each
    // group by name.
    std::vector<std::string> primitives, classes;
    char name[64];
    unsigned number = 0;
    for (const std::string& line : lines) {
        if (std::sscanf(line.c_str(), "*  Primitive Type: %63s (%u)", name, &number) == 2) {
            EXPECT_TRUE(classes.empty()) << line;
            primitives.push_back(name);
        } else if (std::sscanf(line.c_str(), "*  Class: %63s (%u)", name, &number) == 2) {
            classes.push_back(name);
        }
    }
    EXPECT_EQ(primitives.size(), 13u);
    EXPECT_EQ(classes.size(), 298u);
    EXPECT_TRUE(std::is_sorted(primitives.begin(), primitives.end()));
    EXPECT_TRUE(std::is_sorted(classes.begin(), classes.end()));
    EXPECT_EQ(primitives.front(), "Any");
    EXPECT_EQ(classes.front(), "AccessPattern");
    EXPECT_EQ(classes.back(), "Window");
}

// Every PRP line names its class and property with the resource's class
// number, property number and level; every MTH line a method of the class.
TEST(RootSchemaConstants, AgreeWithTheResource) {
    const SchemaIndex index = builtInIndex();
    size_t properties = 0, methods = 0;
    for (const std::string& line : headerLines()) {
        char constant[128], text[64];
        unsigned classNo = 0, featureNo = 0, level = 0;
        if (std::sscanf(line.c_str(), "const KomClassFeatureLevel PRP_%127s = { %u, %u, %u };", constant,
                        &classNo, &featureNo, &level) == 4) {
            ++properties;
            // PRP_<class>_<property>: class names hold no underscore.
            const std::string both = constant, cls = both.substr(0, both.find('_')),
                              name = both.substr(both.find('_') + 1);
            SCOPED_TRACE(cls + "." + name);
            ASSERT_TRUE(index.classes.count(cls));
            auto own = index.properties.find(cls);
            ASSERT_TRUE(own != index.properties.end() && own->second.count(name));
            EXPECT_EQ(classNo, index.classes.at(cls).number);
            EXPECT_EQ(featureNo, own->second.at(name).record.u16(94));
            EXPECT_EQ(int(level), index.level(cls));
        } else if (std::sscanf(line.c_str(), "const Character MTH_%127[^[][] = TEXT(\"%63[^\"]\");", constant,
                               text) == 2) {
            ++methods;
            const std::string both = constant, cls = both.substr(0, both.find('_')),
                              name = both.substr(both.find('_') + 1);
            EXPECT_EQ(text, name);
            auto own = index.methods.find(cls);
            EXPECT_TRUE(own != index.methods.end() && own->second.count(name)) << cls << "." << name;
        }
    }
    EXPECT_EQ(properties, 411u + 279u + 53u);
    EXPECT_EQ(methods, 325u);
    // The root class is level 1, its direct subclasses level 2.
    EXPECT_EQ(PRP_Object__persistentImpRefs.level, 1);
    EXPECT_EQ(PRP_Schema_name.level, 2);
}

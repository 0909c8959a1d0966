// External methods bound by the bare library name a schema stores, in the
// object, collection and primitive forms: results, errors, exceptions, the
// redirect cell, filters, late libraries; abstract methods; the
// super-method chain.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "bootstrap_schema_agent.h"
#include "descriptors/method_desc.h"
#include "dll_desc.h"
#include "dsk_buffer.h"
#include "dsk_mem_schema.h"
#include "fake_kernel_agents.h"
#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_errors.h"
#include "kos_config.h"
#include "library/library_table.h"
#include "process_agent.h"

namespace {

KELPTEST_OWN_INI_FILE();
using kelptest::IniEnvironment;

bool logHas(const std::string& text) {
    return kelptest::processLogText().find(text) != std::string::npos;
}

DskParam integer(int32_t value) {
    DskParam p;
    std::memset(&p, 0, sizeof p);
    p.header.format = DSKINTEGER;
    p.body.integer = value;
    return p;
}

using TableAgent = kelptest::TableSchemaAgent;

struct Method {
    std::unique_ptr<DskMemLibrary> library;
    std::unique_ptr<DskMemExternalMethod> object;
};

// A bootstrap-style method object naming the library and entry point.
Method methodObject(const char* library, const char* entry) {
    Method m;
    DskMemMethodValues values;
    values.name = "run";
    values.number = 1001;
    values.entrypoint = entry;
    if (library) {
        m.library = std::make_unique<DskMemLibrary>(library);
        values.library = m.library.get();
    }
    m.object = std::make_unique<DskMemExternalMethod>(values);
    return m;
}

template <class Kind>
std::unique_ptr<Kind> boundDesc(SchemaAgent& sa, const char* library, const char* entry,
                                uint16_t typeNo = 300) {
    Method m = methodObject(library, entry);
    MethodDescInit init;
    init.schemaAgent = &sa;
    char entryPoint[32] = {};
    EXPECT_EQ(sa.getMethodLibrary(*m.object, &init.library, entryPoint), 0);
    init.entryPoint = entryPoint;
    init.name = "run";
    init.number = 1001;
    init.typeNo = typeNo;
    init.schemaLevel = 1;
    init.methodOid = ShortDskObjectId{24, 77};
    return std::make_unique<Kind>(init);
}

struct ReceiverImage {
    uint32_t context = 0;
    DskBuffer buffer{};
};

class ExternalCalls : public ::testing::Test {
protected:
    TableAgent agent;
    kelptest::FakeProcessAgent process{1, 1};
};

TEST_F(ExternalCalls, ObjectFormReturnsTheEntrysResult) {
    auto desc = boundDesc<ExtObjMethodDesc>(agent, "kdesct_methods", "kdesctObjectAdd");
    ASSERT_NE(desc->getLibrary(), nullptr);
    ReceiverImage image;
    image.buffer.oid.instId = 40;
    DskParam parameter = integer(2), result = integer(0);
    MethodCall call{&image.buffer, nullptr, &parameter, &result, &process};
    EXPECT_EQ(desc->call(call), 0);
    EXPECT_EQ(result.body.integer, 42);
    EXPECT_TRUE(desc->isBound());

    // A failing entry's number comes back unchanged.
    auto fail = boundDesc<ExtObjMethodDesc>(agent, "kdesct_methods", "kdesctObjectFail");
    DskParam code = integer(1234);
    EXPECT_EQ(fail->call(MethodCall{&image.buffer, nullptr, &code, &result, &process}), 1234);
}

TEST_F(ExternalCalls, ExceptionBecomesPendingResultOrSubCodeAndLastError) {
    auto desc = boundDesc<ExtObjMethodDesc>(agent, "kdesct_methods", "kdesctObjectThrow");
    ReceiverImage image;
    DskParam sub = integer(4321), result = integer(0);
    EXPECT_EQ(desc->call(MethodCall{&image.buffer, nullptr, &sub, &result, &process}), 4321);
    EXPECT_EQ(desc->getLastError(), 4321);
    process.pendingExceptionResult = 1092;
    EXPECT_EQ(desc->call(MethodCall{&image.buffer, nullptr, &sub, &result, &process}), 1092);
    EXPECT_EQ(desc->getLastError(), 1092);

    auto prim = boundDesc<ExtPrimMethodDesc>(agent, "kdesct_methods", "kdesctPrimitiveAdd", 4);
    process.pendingExceptionResult = 0;
    DskParam receiver = integer(5), minusOne = integer(-1);
    EXPECT_EQ(prim->call(MethodCall{nullptr, &receiver, &minusOne, &result, &process}), 7);
    EXPECT_EQ(prim->getLastError(), 7);
}

TEST_F(ExternalCalls, PrimitiveFormPassesTheTypeNumberAndNeverRedirects) {
    auto desc = boundDesc<ExtPrimMethodDesc>(agent, "kdesct_methods", "kdesctPrimitiveAdd", 4);
    DskParam receiver = integer(20), parameter = integer(3), result = integer(0);
    MethodCall call{nullptr, &receiver, &parameter, &result, &process, true};
    EXPECT_EQ(desc->call(call), 0);
    EXPECT_EQ(result.body.integer, 4023);
}

// The redirect cell's function: the call's result goes to another cell.
DskParam redirected;
void redirect(DskParam*, DskParam**, DskParam** result) {
    *result = &redirected;
}

TEST_F(ExternalCalls, RedirectCellIsFollowedOnlyForALanguageCaller) {
    auto desc = boundDesc<ExtObjMethodDesc>(agent, "kdesct_methods", "kdesctObjectAdd");
    ReceiverImage image;
    image.buffer.oid.instId = 1;
    for (bool language : {false, true}) {
        SCOPED_TRACE(language);
        std::memset(&redirected, 0, sizeof redirected);
        DskParam parameter = integer(1), cell{};
        cell.header.format = DSKRESULTREDIRECT;
        cell.body.bodyPtr = reinterpret_cast<void*>(&redirect);
        MethodCall call{&image.buffer, nullptr, &parameter, &cell, &process, language};
        EXPECT_EQ(desc->call(call), 0);
        if (language) {
            EXPECT_EQ(redirected.body.integer, 2);
            EXPECT_EQ(cell.header.format, DSKRESULTREDIRECT);
        } else {
            EXPECT_EQ(redirected.header.format, 0);
            EXPECT_EQ(cell.body.integer, 2);
        }
    }
}

// A class agent whose filters record their calls.
class FilterAgent : public ClassAgent {
public:
    int readInstanceBuffer(const DskObjectId&, CacheBuffer*&, ProcessAgent*,
                           ObjectCacheMgr*) override {
        return 0;
    }
    bool getSubObjBit(const DskObjectId&, const DskBuffer&) override { return false; }
    int prolog(MethodDesc*, DskBuffer*, DskParam*, DskParam* result, ProcessAgent*, void*) {
        ++prologs;
        result->header.format = DSKINTEGER;
        result->body.integer = 5;
        return prologResult;
    }
    int epilog(MethodDesc*, DskBuffer*, DskParam*, DskParam* result, ProcessAgent*, void*) {
        ++epilogs;
        return result->body.integer == 75 ? epilogResult : -1;
    }
    int prologs = 0, epilogs = 0, prologResult = 0, epilogResult = 0;
};

TEST_F(ExternalCalls, CollectionFormPassesTheContextWordAndRunsTheFilters) {
    auto desc = boundDesc<ExtCollObjMethodDesc>(agent, "kdesct_methods", "kdesctCollectionContext");
    FilterAgent owner, other;
    desc->setFilters(&owner, static_cast<MethodFilter>(&FilterAgent::prolog),
                     static_cast<MethodFilter>(&FilterAgent::epilog));
    desc->setFilters(&other, nullptr, nullptr); // ignored: the first owner keeps them
    EXPECT_EQ(desc->getFilterOwner(), &owner);
    ReceiverImage image;
    image.context = 7;
    DskParam ok = integer(0), result = integer(0);
    struct Case {
        int prologResult, epilogResult, expected, prologs, epilogs;
    } cases[] = {
        {0, 0, 0, 1, 1},       // prolog sets 5, entry makes 75, epilog sees it
        {0, 3210, 3210, 1, 1}, // the epilog's result is the call's
        {1111, 0, 1111, 1, 0}, // a non-zero prolog stops before the entry
    };
    for (const Case& c : cases) {
        owner.prologs = owner.epilogs = 0;
        owner.prologResult = c.prologResult;
        owner.epilogResult = c.epilogResult;
        result = integer(0);
        EXPECT_EQ(desc->call(MethodCall{&image.buffer, nullptr, &ok, &result, &process}),
                  c.expected);
        EXPECT_EQ(owner.prologs, c.prologs);
        EXPECT_EQ(owner.epilogs, c.epilogs);
    }
    // A failing entry ends the call before the epilog.
    owner.prologs = owner.epilogs = 0;
    owner.prologResult = 0;
    DskParam fail = integer(1234);
    EXPECT_EQ(desc->call(MethodCall{&image.buffer, nullptr, &fail, &result, &process}), 1234);
    EXPECT_EQ(owner.epilogs, 0);

    // No filters: the entry alone, even with the owner gone.
    desc->clearFilters(&other); // not the owner: nothing happens
    EXPECT_EQ(desc->getFilterOwner(), &owner);
    result = integer(0);
    owner.prologs = 0;
    MethodCall noFilters{&image.buffer, nullptr, &ok, &result, &process};
    noFilters.noFilters = true;
    EXPECT_EQ(desc->call(noFilters), 0);
    EXPECT_EQ(result.body.integer, 70);
    EXPECT_EQ(owner.prologs, 0);
    desc->clearFilters(&owner);
    EXPECT_EQ(desc->getFilterOwner(), nullptr);
}

TEST_F(ExternalCalls, BindingErrors) {
    // No library: 1249, logged.
    auto none = boundDesc<ExtObjMethodDesc>(agent, nullptr, "kdesctObjectAdd");
    EXPECT_EQ(none->bind(), KOM_ERR_METHOD_NEEDS_RECOMPILE);
    EXPECT_TRUE(logHas("Undefined library; method needs recompile: mth=run, typeNo=300"));
    // The library loads but lacks the entry: 1008.
    auto missing = boundDesc<ExtObjMethodDesc>(agent, "kdesct_methods", "noSuchEntry");
    EXPECT_EQ(missing->bind(), KOS_ERR_ENTRY_NOT_FOUND);
    EXPECT_FALSE(missing->isBound());
    // A stored name holding a path never reaches the loader: 1006.
    std::string path = kelptest::binDir() + "/libkdesct_methods.so";
    auto withPath = boundDesc<ExtObjMethodDesc>(agent, "../bin/kdesct_methods", "kdesctObjectAdd");
    EXPECT_EQ(withPath->bind(), KOS_ERR_LIBRARY_NOT_LOADED);
    ASSERT_TRUE(kelptest::fileExists(path));
}

TEST_F(ExternalCalls, AbsentLibraryAnswers1006UntilItIsCopiedIntoALibraryFolder) {
    kelptest::TempDir folder;
    IniEnvironment::writeIni("[Kelp]\nLibraryDirectories=" + folder.path());
    auto desc = boundDesc<ExtObjMethodDesc>(agent, "kdesct_late", "kdesctObjectAdd");
    ReceiverImage image;
    DskParam parameter = integer(9), result = integer(0);
    MethodCall call{&image.buffer, nullptr, &parameter, &result, &process};
    for (int i = 0; i < 3; ++i) EXPECT_EQ(desc->call(call), KOS_ERR_LIBRARY_NOT_LOADED);
    EXPECT_FALSE(desc->isBound());
    std::filesystem::copy_file(kelptest::binDir() + "/kdesct-extra/libkdesct_late.so",
                               folder.file("libkdesct_late.so"));
    EXPECT_EQ(desc->call(call), 0);
    EXPECT_EQ(result.body.integer, 9);
    IniEnvironment::writeIni("");
}

TEST(AbstractMethods, CallLogsWithAndWithoutReceiverAndAnswers1216) {
    MethodDescInit init;
    init.name = "mustOverride";
    init.number = 1002;
    init.typeNo = 301;
    init.methodOid = ShortDskObjectId{24, 5};
    AbstractMethodDesc desc(init);
    EXPECT_EQ(desc.call(MethodCall{}), KOM_ERR_ABSTRACT_METHOD);
    EXPECT_TRUE(logHas("Abstract method call: name=mustOverride, typeNo=301"));
    ReceiverImage image;
    image.buffer.oid.classId = 301;
    image.buffer.oid.instId = 9;
    MethodCall call;
    call.receiver = &image.buffer;
    EXPECT_EQ(desc.call(call), KOM_ERR_ABSTRACT_METHOD);
    EXPECT_TRUE(logHas("number=1002 receiver=[301.9"));
}

TEST(FeatureNames, ThirtyCharactersStayWholeAndDeletedDescriptorsAreRenamed) {
    MethodDescInit init;
    init.name = "abcdefghijklmnopqrstuvwxyz1234";
    init.number = 1;
    AbstractMethodDesc desc(init);
    EXPECT_STREQ(desc.getName(), "abcdefghijklmnopqrstuvwxyz1234");
    EXPECT_TRUE(desc.isEqual("abcdefghijklmnopqrstuvwxyz1234"));
    EXPECT_TRUE(desc.isEqual(1u));
    desc.markDeleted();
    EXPECT_STREQ(desc.getName(), "__DELETED__");
}

// ---- the super-method chain ----

// A class agent over a fixed set of descriptors, with a class matrix where
// each type's superclass is the type number less one.
class ChainAgent : public ClassAgent, public SchemaAgent {
public:
    int readInstanceBuffer(const DskObjectId&, CacheBuffer*&, ProcessAgent*,
                           ObjectCacheMgr*) override {
        return 0;
    }
    bool getSubObjBit(const DskObjectId&, const DskBuffer&) override { return false; }
    SchemaAgent* getSchemaAgent() override { return this; }
    ClassAgent* findClassAgent(uint16_t) override { return nullptr; }
    int getMethodDesc(uint16_t typeNo, uint16_t methodNo, MethodDesc*& desc) override {
        desc = nullptr;
        for (MethodDesc* d : descs)
            if (d->getTypeNo() == typeNo && d->getFeatureNo() == methodNo) desc = d;
        return 0;
    }
    int findSuperMethod(uint16_t typeNo, const char* name, MethodDesc*& desc) override {
        desc = nullptr;
        for (MethodDesc* d : descs)
            if (d->getTypeNo() < typeNo && d->isEqual(name) &&
                (!desc || d->getTypeNo() > desc->getTypeNo()))
                desc = d;
        return 0;
    }
    int classInheritsFrom(uint16_t sub, uint16_t super, ProcessAgent*, bool& out) override {
        out = sub >= super;
        return 0;
    }
    std::vector<MethodDesc*> descs;
};

std::unique_ptr<AbstractMethodDesc> named(uint16_t typeNo, uint16_t number, int32_t level) {
    MethodDescInit init;
    init.name = "work";
    init.typeNo = typeNo;
    init.number = number;
    init.schemaLevel = level;
    return std::make_unique<AbstractMethodDesc>(init);
}

TEST(SetSuper, Cases) {
    struct Case {
        const char* what;
        // m: type, number, level; o: type, number, level; m's super before
        uint16_t mType, mNo;
        int32_t mLevel;
        uint16_t oType, oNo;
        int32_t oLevel;
        uint16_t superType, superNo;
        bool keep;
        // expected: m's super, m marked, o's super
        uint16_t wantType, wantNo;
        bool marked;
    } cases[] = {
        {"no super: o becomes it", 10, 1001, 2, 9, 1001, 2, 0, 0, false, 9, 1001, false},
        {"no super: o is m itself", 10, 1001, 2, 10, 1001, 2, 0, 0, false, 0, 0, false},
        {"no super, o of a subschema: m marked", 10, 1001, 1, 9, 2001, 2, 0, 0, false, 0, 0, true},
        {"no super, both system numbers: not marked", 10, 900, 1, 9, 901, 2, 0, 0, false, 0, 0,
         false},
        {"super is o already", 10, 1001, 2, 9, 1001, 2, 9, 1001, false, 9, 1001, false},
        {"super gone, keep: unchanged", 10, 1001, 2, 9, 1001, 2, 5, 1005, true, 5, 1005, false},
        {"super gone: nearest by name", 10, 1001, 2, 9, 1001, 2, 5, 1005, false, 9, 1001, false},
        {"o between m and its super", 10, 1001, 2, 9, 1001, 2, 7, 1007, false, 9, 1001, false},
        {"o above the super: passed up", 10, 1001, 2, 6, 1006, 2, 7, 1007, false, 7, 1007, false},
        {"o between but of a subschema: marked", 10, 1001, 1, 9, 2001, 2, 7, 1007, false, 7, 1007,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ChainAgent agent;
        auto m = named(c.mType, c.mNo, c.mLevel);
        auto o = named(c.oType, c.oNo, c.oLevel);
        auto s = named(7, 1007, 2);
        m->setSuperMethod(c.superType, c.superNo);
        agent.descs = {m.get(), o.get(), s.get()};
        MethodDesc::setSuper(m.get(), &agent, o.get(), c.keep);
        EXPECT_EQ(m->getSuperTypeNo(), c.wantType);
        EXPECT_EQ(m->getSuperMethodNo(), c.wantNo);
        EXPECT_EQ(m->isMarked(), c.marked);
        EXPECT_FALSE(m->isCacheable());
        EXPECT_FALSE(o->isCacheable());
    }
}

} // namespace

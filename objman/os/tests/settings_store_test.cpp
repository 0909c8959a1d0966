// The settings store (in place of the registry) and the most-recently-used
// lists kept in it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "../command_line_internal.h"
#include "kelp_test_support.h"
#include "kos_config.h"
#include "settings_store.h"
#include "xheap.h"

namespace {

std::vector<std::string> texts(const Vector<KelpTextString>& names) {
    std::vector<std::string> out;
    for (uint32_t i = 0; i < names.size(); ++i)
        out.push_back(names[i].c_string());
    return out;
}

class SettingsStoreTest : public ::testing::Test {
protected:
    kelptest::TempDir dir;
    std::string path = dir.file("test.settings");
    SettingsStore store{path.c_str()};
};

TEST_F(SettingsStoreTest, ValuesKeepTheirTypeAndExactText) {
    const char* key = "SYSTEM\\CurrentControlSet\\Services\\svc\\Parameters";
    const char* odd[] = {"a=b",         "%41",         ";x", "[y]",        "two\nlines",
                         "  padded\t ", "back\\slash", "",   "caf\xc3\xa9"};
    for (const char* value : odd) {
        ASSERT_EQ(store.setString(key, "v", value), 0) << value;
        KelpTextString read;
        ASSERT_EQ(store.getString(key, "v", read), 0);
        EXPECT_STREQ(read.c_string(), value);
    }
    const char* names[] = {"KELP Service", "=weird", ";semi", "[bracket", " lead", "50%"};
    for (const char* name : names) {
        ASSERT_EQ(store.setNumber(key, name, 7), 0) << name;
        uint32_t n = 0;
        EXPECT_EQ(store.getNumber(key, name, n), 0) << name;
        EXPECT_EQ(n, 7u);
    }

    ASSERT_EQ(store.setString(key, "path", "/bin/x", SETTINGS_EXPAND_STRING), 0);
    ASSERT_EQ(store.setNumber(key, "max", 4294967295u), 0);
    SettingsValue value;
    ASSERT_EQ(store.getValue(key, "PATH", value), 0) << "names compare without case";
    EXPECT_EQ(value.type, SETTINGS_EXPAND_STRING);
    EXPECT_STREQ(value.text.c_string(), "/bin/x");
    ASSERT_EQ(store.getValue(key, "max", value), 0);
    EXPECT_EQ(value.type, SETTINGS_NUMBER);
    EXPECT_EQ(value.number, 4294967295u);

    uint32_t n;
    KelpTextString text;
    EXPECT_EQ(store.getNumber(key, "path", n), EILSEQ);
    EXPECT_EQ(store.getString(key, "max", text), EILSEQ);
    EXPECT_EQ(store.getString(key, "missing", text), ENOENT);
    EXPECT_EQ(store.getString("No\\Such\\Key", "v", text), ENOENT);
    EXPECT_EQ(store.setString(key, "", "x"), EINVAL);
    EXPECT_EQ(store.setString("\\\\", "v", "x"), EINVAL);

    EXPECT_EQ(store.deleteValue(key, "Path"), 0);
    EXPECT_EQ(store.deleteValue(key, "path"), ENOENT);
    EXPECT_EQ(store.getString(key, "path", text), ENOENT);
}

TEST_F(SettingsStoreTest, KeysFormATreeThatDeletesWithItsSubKeys) {
    EXPECT_EQ(store.openKey("Soft"), ENOENT) << "no file yet";
    ASSERT_EQ(store.createKey("Soft\\Kelp\\Empty"), 0);
    ASSERT_EQ(store.setString("Soft\\Kelp\\Paths", "a", "1"), 0);
    ASSERT_EQ(store.setString("Soft\\Kelp\\Paths", "b", "2"), 0);
    ASSERT_EQ(store.setString("Soft\\Kelp\\Paths\\Deeper", "c", "3"), 0);
    ASSERT_EQ(store.setString("Soft\\KelpOther", "d", "4"), 0);
    ASSERT_EQ(store.setString("Soft\\Odd]Name%", "e", "5"), 0);

    EXPECT_EQ(store.openKey("Soft"), 0) << "a parent exists through its children";
    EXPECT_EQ(store.openKey("\\soft\\KELP\\"), 0);
    EXPECT_EQ(store.openKey("Soft\\Kel"), ENOENT);
    Vector<KelpTextString> names;
    EXPECT_EQ(store.listSubKeys("Soft", names), 0);
    EXPECT_EQ(texts(names), (std::vector<std::string>{"Kelp", "KelpOther", "Odd]Name%"}));
    EXPECT_EQ(store.listSubKeys("Soft\\Kelp", names), 0);
    EXPECT_EQ(texts(names), (std::vector<std::string>{"Empty", "Paths"}));
    EXPECT_EQ(store.listValues("Soft\\Kelp\\Paths", names), 0);
    EXPECT_EQ(texts(names), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(store.listValues("Soft\\Kelp\\Empty", names), 0);
    EXPECT_EQ(names.size(), 0u);
    EXPECT_EQ(store.listValues("Soft\\Nothing", names), ENOENT);

    EXPECT_EQ(store.deleteKey("soft\\kelp"), 0);
    EXPECT_EQ(store.openKey("Soft\\Kelp\\Paths\\Deeper"), ENOENT);
    EXPECT_EQ(store.openKey("Soft\\Kelp"), ENOENT);
    KelpTextString text;
    EXPECT_EQ(store.getString("Soft\\KelpOther", "d", text), 0)
        << "a sibling with the prefix stays";
    EXPECT_EQ(store.getString("Soft\\Odd]Name%", "e", text), 0);
    EXPECT_EQ(store.deleteKey("Soft\\Kelp"), ENOENT);
}

TEST_F(SettingsStoreTest, ChangesPersistInAPrivateFile) {
    const char* key = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\svc";
    ASSERT_EQ(store.setString(key, "EventMessageFile", "/opt/kelp/bin/svc", SETTINGS_EXPAND_STRING),
              0);
    ASSERT_EQ(store.setNumber(key, "TypesSupported", 7), 0);
    SettingsStore again(path.c_str());
    uint32_t n = 0;
    EXPECT_EQ(again.getNumber(key, "TypesSupported", n), 0);
    EXPECT_EQ(n, 7u);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(SettingsStoreDefault, LivesBesideTheCurrentIniFile) {
    kelptest::TempDir dir;
    kosReparseCommandLine(("prog ini=" + dir.file("Kelp.ini")).c_str());
    SettingsStore store;
    EXPECT_EQ(std::string(store.path()), dir.file("Kelp.settings"));
}

class MostRecentlyUsed : public ::testing::Test {
protected:
    void SetUp() override { kosReparseCommandLine(("prog ini=" + dir.file("Kelp.ini")).c_str()); }
    static char* text(const std::string& s) {
        char* p = static_cast<char*>(kosDefaultHeap.alloc(s.size() + 1, false));
        std::memcpy(p, s.c_str(), s.size() + 1);
        return p;
    }
    void save(const std::vector<std::string>& paths) {
        Array<char, 10> list;
        for (const std::string& p : paths)
            list.add(text(p));
        kosSaveMRU(list, key);
        list.empty();
    }
    std::vector<std::string> load() {
        Array<char, 10> list;
        kosLoadMRU(list, key);
        std::vector<std::string> out;
        for (uint32_t i = 0; i < list.size(); ++i) {
            out.push_back(list[i]);
            kosDefaultHeap.free(list[i]);
        }
        return out;
    }

    kelptest::TempDir dir;
    const char* key = "Software\\Kelp\\Databases\\RecentPaths61";
};

TEST_F(MostRecentlyUsed, SavedListsLoadBackInOrder) {
    EXPECT_TRUE(load().empty()) << "no key: the list stays as it is";
    save({"/db/one", "/db/two", "/db/three"});
    EXPECT_EQ(load(), (std::vector<std::string>{"/db/one", "/db/two", "/db/three"}));
    save({"/db/new"});
    EXPECT_EQ(load(), (std::vector<std::string>{"/db/new", "/db/two", "/db/three"}))
        << "entries beyond the list stay";
}

TEST_F(MostRecentlyUsed, LoadStopsAtThirtyAndAtAnOverlongPath) {
    std::vector<std::string> many;
    for (int i = 1; i <= 32; ++i)
        many.push_back("/p" + std::to_string(i));
    save(many);
    EXPECT_EQ(load().size(), 30u);

    std::vector<std::string> withLong = {"/a", std::string(260, 'x'), std::string(261, 'y'), "/d"};
    save(withLong);
    EXPECT_EQ(load(), (std::vector<std::string>{"/a", std::string(260, 'x')}));
}

} // namespace

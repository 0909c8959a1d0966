// The node's library table: one entry per name however many requests and
// threads, the interpreter's three entry points bound by name, a partial
// interpreter library, names of another case, libraries that must load.
// ctest-label: concurrency
#include <gtest/gtest.h>

#include <cstdlib>
#include <unistd.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dll_desc.h"
#include "kelp_test_ini.h"
#include "kelp_test_support.h"
#include "kom_errors.h"
#include "kos_config.h"
#include "library/library_table.h"

namespace {

KELPTEST_OWN_INI_FILE();
using kelptest::IniEnvironment;

void useInterpreterFolder(const std::string& folder) {
    IniEnvironment::writeIni("[Kelp]\nLibraryDirectories=" + kelptest::binDir() + "/" + folder);
}

TEST(LibraryTable, OneEntryPerNameHoweverManyRequests) {
    LibraryTable table;
    DllDesc* first = nullptr;
    DllDesc* again = nullptr;
    ASSERT_EQ(table.getLibrary("kdesct_methods", &first, true), 0);
    ASSERT_EQ(table.getLibrary("kdesct_methods", &again, false), 0);
    EXPECT_EQ(first, again);
    EXPECT_TRUE(first->isLoaded());
    EXPECT_EQ(table.size(), 1u);
    // Not required to load: an entry, the failure shows when binding.
    DllDesc* absent = nullptr;
    ASSERT_EQ(table.getLibrary("kdesct_no_such_library", &absent, false), 0);
    EXPECT_FALSE(absent->isLoaded());
    EXPECT_EQ(table.size(), 2u);
    // Required to load: 1006 and nothing added.
    DllDesc* refused = nullptr;
    EXPECT_EQ(table.getLibrary("kdesct_other_missing", &refused, true),
              KOS_ERR_LIBRARY_NOT_LOADED);
    EXPECT_EQ(refused, nullptr);
    // A name holding a path is refused by the loader's rule, never loaded.
    EXPECT_EQ(table.getLibrary("../bin/kdesct_methods", &refused, true),
              KOS_ERR_LIBRARY_NOT_LOADED);
    EXPECT_EQ(table.size(), 2u);
}

TEST(LibraryTable, EightThreadsAskingForANewNameMakeOneEntry) {
    for (int round = 0; round < 20; ++round) {
        LibraryTable table;
        std::string name = "kdesct_race_" + std::to_string(round);
        std::vector<DllDesc*> got(8, nullptr);
        std::vector<int> results(8, -1);
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back(
                [&, t] { results[t] = table.getLibrary(name.c_str(), &got[t], false); });
        for (auto& thread : threads) thread.join();
        for (int t = 0; t < 8; ++t) {
            EXPECT_EQ(results[t], 0);
            EXPECT_EQ(got[t], got[0]);
        }
        EXPECT_EQ(table.size(), 1u);
    }
}

// The interpreter cases run in child processes: libraries stay loaded for
// the life of a process, and each case needs its own "klnintp".
TEST(LibraryTableInterpreter, BindsTheThreeEntryPoints) {
    EXPECT_EXIT(
        {
            useInterpreterFolder("kdesct-interp");
            LibraryTable table;
            DllDesc* library = nullptr;
            int rc = table.getLibrary("klnintp", &library, false);
            bool ok = rc == 0 && table.interpExecute() && table.interpPrimitiveOp() &&
                      table.interpProcessSendMessage() &&
                      table.interpProcessSendMessage()(nullptr, 11) == 11;
            _exit(ok ? 0 : 1); // no static destructors: they would remove the temp folder
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LibraryTableInterpreter, PartialLibraryGives1008AndKeepsWhatItBound) {
    EXPECT_EXIT(
        {
            useInterpreterFolder("kdesct-interp-partial");
            LibraryTable table;
            DllDesc* library = nullptr;
            int first = table.getLibrary("klnintp", &library, false);
            bool ok = first == KOS_ERR_ENTRY_NOT_FOUND && table.interpExecute() &&
                      !table.interpPrimitiveOp() && !table.interpProcessSendMessage() &&
                      table.size() == 1;
            int second = table.getLibrary("klnintp", &library, false);
            ok = ok && second == 0 && library && table.interpExecute();
            _exit(ok ? 0 : 1); // no static destructors: they would remove the temp folder
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LibraryTableInterpreter, OtherCaseBindsNothing) {
    EXPECT_EXIT(
        {
            useInterpreterFolder("kdesct-interp");
            LibraryTable table;
            DllDesc* library = nullptr;
            int rc = table.getLibrary("KLNINTP", &library, false);
            bool ok = rc == 0 && library && !table.interpExecute() &&
                      !table.interpPrimitiveOp() && !table.interpProcessSendMessage();
            _exit(ok ? 0 : 1); // no static destructors: they would remove the temp folder
        },
        ::testing::ExitedWithCode(0), "");
}

TEST(LibraryTable, SuccessorTakesTheInterpreterEntries) {
    LibraryTable memory, root;
    root.copyInterpreterEntries(memory);
    EXPECT_EQ(root.interpExecute(), nullptr);
}

} // namespace

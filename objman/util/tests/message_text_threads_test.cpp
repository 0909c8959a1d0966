// ctest-label: concurrency
// Message texts under concurrent use: the first lookups race the load, which
// happens once; the pointer form's not-found text belongs to each thread.
#include "message_text.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kelp_test_support.h"
#include "kos_services.h"

namespace {

std::atomic<int> boxes{0};

int countBox(const char*, const char*, uint32_t) {
    boxes.fetch_add(1);
    return KOS_IDOK;
}

TEST(MessageTextThreads, FirstLookupsRaceTheLoadWhichHappensOnce) {
    kelptest::TempDir dir;
    kelptest::writeFile(dir.file("kelmsgs.eng"), "1 \"Unknown\"\n1001 \"Found\"\n");
    KosMsgBoxCallBack previous = pKosMsgBoxCallBack;
    pKosMsgBoxCallBack = countBox;
    for (const char* language : {"eng", "xxx"}) {
        boxes = 0;
        MessageTable table;
        const bool missing = language[0] == 'x';
        std::atomic<int> wrong{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t)
            threads.emplace_back([&] {
                table.loadFrom(dir.path().c_str(), language);
                for (int i = 0; i < 200; ++i) {
                    char text[64];
                    int result = table.getText(1001, text, sizeof text);
                    if (missing ? result != 5003 : (result != 0 || std::string(text) != "Found"))
                        ++wrong;
                }
            });
        for (auto& thread : threads)
            thread.join();
        EXPECT_EQ(wrong.load(), 0) << language;
        EXPECT_EQ(boxes.load(), missing ? 1 : 0) << language;
    }
    pKosMsgBoxCallBack = previous;
}

TEST(MessageTextThreads, PointerFormNotFoundTextIsPerThread) {
    kelptest::TempDir dir;
    kelptest::writeFile(dir.file("kelmsgs.eng"), "1 \"Unknown\"\n");
    MessageTable table;
    table.loadFrom(dir.path().c_str(), "eng");
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            int number = 100 + t;
            const std::string expected = std::to_string(number) + "     Unknown";
            const char* mine = nullptr;
            for (int i = 0; i < 300; ++i) {
                if (table.getTextPointer(number, &mine) != 1) ++wrong;
                // Other threads' lookups never change this thread's text.
                std::this_thread::yield();
                if (expected != mine) ++wrong;
            }
        });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(wrong.load(), 0);
}

} // namespace

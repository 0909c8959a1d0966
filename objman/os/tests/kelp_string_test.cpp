// Text and binary strings: storage rounding, filling and appending (also from
// a slice of the string itself), trimming, searches, scans, comparisons, the
// string heap and the temporary buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kelp_string.h"
#include "kom_exception.h"
#include "xheap.h"

#if defined(__SANITIZE_ADDRESS__)
// Lets an allocation of more than 1 GB fail instead of ending the test, so
// that an exhausted heap can be shown.
extern "C" __attribute__((visibility("default"))) const char* __asan_default_options() {
    return "allocator_may_return_null=1:max_allocation_size_mb=1024";
}
constexpr bool CanFailLargeAllocations = true;
#else
constexpr bool CanFailLargeAllocations = false;
#endif

namespace {

constexpr uint32_t TooLargeToAllocate = 0xF0000000u; // above the 1 GB cap

std::string str(const KelpTextString& s) {
    return std::string(s.c_string(), s.length());
}

// Whether a buffer's text lies inside the buffer object itself.
template <class Buffer> bool isInline(const Buffer& buffer, const char* text) {
    const char* begin = reinterpret_cast<const char*>(&buffer);
    return text >= begin && text < begin + sizeof(Buffer);
}

} // namespace

TEST(KelpString, NewStringUsesTheSharedEmptyText) {
    KelpTextString s;
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.capacity(), 0u);
    EXPECT_TRUE(s.isEmpty());
    ASSERT_NE(s.c_string(), nullptr);
    EXPECT_EQ(s.c_string(), kstr_null_string);
    EXPECT_STREQ(s.c_string(), "");
    EXPECT_EQ(s.string().thirdWord(), 0xFFFFFFFFu);

    kstr_deallocate(kstr_null_string); // ignored
    kstr_deallocate(nullptr);
    EXPECT_STREQ(kstr_null_string, "");
    void* fresh = kstr_reallocate(kstr_null_string, 10);
    ASSERT_NE(fresh, nullptr);
    EXPECT_NE(fresh, kstr_null_string);
    kstr_deallocate(fresh);
}

TEST(KelpString, StorageGrowsIn64ByteSteps) {
    struct Case {
        uint32_t length;
        uint32_t capacity;
    };
    const Case cases[] = {{1, 64}, {63, 64}, {64, 128}, {127, 128}, {128, 192}, {1000, 1024}};
    for (const Case& c : cases) {
        std::string text(c.length, 'x');
        KelpTextString appended;
        appended.append(text.data(), c.length);
        EXPECT_EQ(appended.capacity(), c.capacity) << c.length;
        KelpTextString set;
        set.setValue(text.data(), c.length);
        EXPECT_EQ(set.capacity(), c.capacity) << c.length;
        KelpTextString sized(c.length);
        EXPECT_EQ(sized.capacity(), c.capacity) << c.length;
        EXPECT_TRUE(sized.isEmpty());
        KelpTextString resized;
        resized.reSize(c.length);
        EXPECT_EQ(resized.capacity(), c.capacity) << c.length;
        EXPECT_EQ(resized.length(), c.length);
        EXPECT_EQ(resized.c_string()[c.length], '\0');
    }

    // One character at a time: a reallocation only every 64 characters.
    KelpTextString grown;
    uint32_t reallocations = 0, capacity = 0;
    for (int i = 0; i < 639; ++i) {
        grown += 'a';
        if (grown.capacity() != capacity) ++reallocations;
        capacity = grown.capacity();
        ASSERT_EQ(grown.c_string()[grown.length()], '\0');
    }
    EXPECT_EQ(reallocations, 10u);
    EXPECT_EQ(grown.capacity(), 640u);
    EXPECT_EQ(str(grown), std::string(639, 'a'));
}

TEST(KelpString, SetValueReusesOrReplacesStorage) {
    KelpTextString s("hello world");
    const uint32_t capacity = s.capacity();

    s.setValue("hi", 2);
    EXPECT_EQ(str(s), "hi");
    EXPECT_EQ(s.capacity(), capacity);

    s.setValue(nullptr, 5); // a null pointer counts as length 0
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(s.capacity(), capacity); // storage kept
    EXPECT_STREQ(s.c_string(), "");

    std::string longer(200, 'z');
    s.setValue(longer.data(), 200);
    EXPECT_EQ(str(s), longer);
    EXPECT_EQ(s.capacity(), 256u);

    s.setValue("x", 0);
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(s.capacity(), 256u);

    KelpTextString never;
    never.setValue("abc", 0);
    EXPECT_EQ(never.c_string(), kstr_null_string);

    // Embedded nul characters are kept and counted.
    s.setValue("a\0b", 3);
    EXPECT_EQ(s.length(), 3u);
    EXPECT_EQ(std::memcmp(s.c_string(), "a\0b", 4), 0);
}

TEST(KelpString, SetsAndAppendsFromPiecesOfItself) {
    KelpTextString s("hello world");
    s.setStringValue(s.c_string() + 6, 5);
    EXPECT_EQ(str(s), "world");

    KelpTextString t("abcdef");
    t = t.c_string() + 2; // assignment from a text inside the string
    EXPECT_EQ(str(t), "cdef");

    // Appending a slice of itself that forces a reallocation: the source moves
    // with the storage (ASan reports a use after free otherwise).
    std::string base(60, 'q');
    base[10] = 'M';
    KelpTextString grown(base.c_str());
    ASSERT_EQ(grown.capacity(), 64u);
    grown.append(grown.c_string() + 10, 50);
    EXPECT_EQ(grown.length(), 110u);
    EXPECT_EQ(grown.capacity(), 128u);
    EXPECT_EQ(str(grown), base + base.substr(10, 50));

    KelpTextString doubled("0123456789");
    for (int i = 0; i < 5; ++i)
        doubled += doubled;
    EXPECT_EQ(doubled.length(), 320u);
    EXPECT_EQ(str(doubled).substr(310), "0123456789");

    KelpTextString copied(doubled);
    copied = copied;
    EXPECT_EQ(copied.length(), 320u);
}

TEST(KelpString, AppendBuildsOnTheOldContent) {
    KelpTextString s;
    s.append("abc", 0); // nothing
    s.append(nullptr, 4);
    EXPECT_EQ(s.capacity(), 0u);
    s += "abc";
    s += KelpTextString("def");
    s += 'g';
    s.append("hijk", 2);
    EXPECT_EQ(str(s), "abcdefghi");

    KelpBinaryString b;
    const unsigned char bytes[] = {0, 1, 0, 2};
    b.append(bytes, 4);
    b.append(bytes, 2);
    EXPECT_EQ(b.length(), 6u);
    EXPECT_EQ(std::memcmp(b.data(), "\0\1\0\2\0\1", 7), 0);
}

TEST(KelpString, ReSizeAllocateAndClear) {
    KelpTextString s("keep me", 7, 42);
    EXPECT_EQ(s.string().thirdWord(), 42u);

    s.reSize(100);
    EXPECT_EQ(s.length(), 100u);
    EXPECT_EQ(s.capacity(), 128u);
    EXPECT_EQ(std::memcmp(s.c_string(), "keep me", 7), 0);
    EXPECT_EQ(s.c_string()[100], '\0');

    s.reSize(3);
    EXPECT_EQ(str(s), "kee");
    EXPECT_EQ(s.capacity(), 128u);

    s.allocate(10); // never shrinks
    EXPECT_EQ(s.capacity(), 128u);
    s.allocate(500);
    EXPECT_EQ(s.capacity(), 512u);
    EXPECT_EQ(str(s), "kee");

    s.reSize(0); // the same as clear
    EXPECT_EQ(s.length(), 0u);
    EXPECT_EQ(s.capacity(), 0u);
    EXPECT_EQ(s.c_string(), kstr_null_string);
    EXPECT_EQ(s.string().thirdWord(), 0xFFFFFFFFu);
}

TEST(KelpString, RemoveFirstLeftRightAndTail) {
    struct Case {
        int count;
        const char* removeFirst;
        const char* left;
        const char* right;
    };
    const Case cases[] = {
        {-1, "abcdef", "", ""},     {0, "abcdef", "", ""},       {2, "cdef", "ab", "ef"},
        {5, "f", "abcde", "bcdef"}, {6, "", "abcdef", "abcdef"}, {10, "", "abcdef", "abcdef"},
    };
    for (const Case& c : cases) {
        KelpTextString s("abcdef");
        EXPECT_EQ(str(s.left(c.count)), c.left) << c.count;
        KelpTextString into("old content");
        s.left(c.count, into);
        EXPECT_EQ(str(into), c.left) << c.count;
        s.right(into, c.count);
        EXPECT_EQ(str(into), c.right) << c.count;

        const uint32_t capacity = s.capacity();
        s.removeFirst(c.count);
        EXPECT_EQ(str(s), c.removeFirst) << c.count;
        EXPECT_EQ(s.c_string()[s.length()], '\0');
        EXPECT_EQ(s.capacity(), capacity) << c.count;
    }

    KelpTextString self("abcdef");
    self.right(self, 3);
    EXPECT_EQ(str(self), "def");
    self.left(2, self);
    EXPECT_EQ(str(self), "de");
    EXPECT_EQ(self.tail(), 'e');
    self.tail() = 'x';
    EXPECT_EQ(str(self), "dx");

    KelpTextString empty;
    empty.removeFirst(3);
    EXPECT_EQ(empty.c_string(), kstr_null_string);
    EXPECT_STREQ(kstr_null_string, "");
}

TEST(KelpString, MakeLower) {
    KelpTextString s("MiXeD 123 CASE");
    s.makeLower();
    EXPECT_EQ(str(s), "mixed 123 case");
    KelpTextString empty;
    empty.makeLower();
    EXPECT_EQ(empty.c_string(), kstr_null_string);
}

TEST(KelpString, Comparisons) {
    enum Sign { Less = -1, Equal = 0, Greater = 1 };
    auto sign = [](int r) { return r < 0 ? Less : r > 0 ? Greater : Equal; };
    struct Case {
        const char* left;
        const char* right;
        Sign exact;
        Sign noCase;
    };
    const Case cases[] = {
        {"abc", "abc", Equal, Equal},     {"abc", "abd", Less, Less},
        {"abd", "abc", Greater, Greater}, {"ABC", "abc", Less, Equal},
        {"abc", "ABD", Greater, Less},    {"ab", "abc", Less, Less},
        {"", "", Equal, Equal},           {"a", "", Greater, Greater},
    };
    for (const Case& c : cases) {
        KelpTextString s(c.left);
        EXPECT_EQ(sign(s.compareFixed(c.right)), c.exact) << c.left << " " << c.right;
        EXPECT_EQ(sign(s.compareNoCaseFixed(c.right)), c.noCase) << c.left << " " << c.right;
        EXPECT_EQ(sign(s.compareNoCase(c.right)), c.noCase) << c.left << " " << c.right;
        if (c.exact == Equal) {
            EXPECT_EQ(s.compare(c.right), 0);
        }
    }
    EXPECT_LT(KelpTextString("apple").compare("banana"), 0);
}

TEST(KelpString, Searches) {
    const KelpTextString s("abcabc");
    struct Case {
        const char* what;
        int found;
        int expected;
    };
    const Case cases[] = {
        {"find c", s.find('c'), 2},
        {"find c from 3", s.find('c', 3), 5},
        {"find c from the length", s.find('c', 6), -1},
        {"find c beyond the length", s.find('c', 7), -1},
        {"find z", s.find('z'), -1},
        {"find bc", s.find("bc"), 1},
        {"find bc from 2", s.find("bc", 2), 4},
        {"find bc beyond the length", s.find("bc", 9), -1},
        {"find cab", s.find("cab"), 2},
        {"find zz", s.find("zz"), -1},
        {"find last a", s.findLast('a'), 3},
        {"find last z", s.findLast('z'), -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.found, c.expected) << c.what;

    // Searches stop at the first nul character.
    const KelpTextString withNul("ab\0cd", 5);
    EXPECT_EQ(withNul.find('c'), -1);
    EXPECT_EQ(withNul.find("cd"), -1);
    EXPECT_EQ(withNul.findLast('d'), -1);
}

TEST(KelpString, Scans) {
    KelpTextString s("ab cd");
    int position = 0;
    EXPECT_EQ(str(s.scanExcluding(" ", position)), "ab");
    EXPECT_EQ(position, 3); // the blank is consumed
    EXPECT_EQ(str(s.scanExcluding(" ", position)), "cd");
    EXPECT_EQ(position, 6);
    EXPECT_EQ(str(s.scanExcluding(" ", position)), "");
    EXPECT_EQ(position, 6); // at or beyond the length: unchanged

    KelpTextString t("aabbc, x");
    position = 0;
    EXPECT_EQ(str(t.scanIncluding("ab", position)), "aabb");
    EXPECT_EQ(position, 4); // the stopping character stays
    EXPECT_EQ(str(t.scanIncluding("ab", position)), "");
    EXPECT_EQ(position, 4);
    EXPECT_EQ(str(t.scanExcluding(",", position)), "c");
    EXPECT_EQ(position, 6);

    EXPECT_EQ(str(t.scanIncluding("ab")), "aabb");
    EXPECT_EQ(str(t.scanExcluding(", ")), "aabbc");
    EXPECT_EQ(str(KelpTextString().scanIncluding("a")), "");
}

TEST(KelpString, IsBlank) {
    const struct {
        const char* text;
        bool blank;
    } cases[] = {{"", true}, {" ", true}, {" \t ", true}, {" a ", false}, {"x", false}};
    for (const auto& c : cases)
        EXPECT_EQ(KelpTextString(c.text).isBlank(), c.blank) << c.text;
}

TEST(KelpString, HexText) {
    const unsigned char bytes[] = {0x00, 0xAB, 0x7F, 0x10};
    EXPECT_EQ(str(asHexString(bytes, 2)), "00ab");
    EXPECT_EQ(str(asHexString(bytes, 4)), "00ab7f10");
    EXPECT_TRUE(asHexString(bytes, 0).isEmpty());
}

TEST(KelpString, CopiesAreIndependent) {
    KelpTextString text("original");
    KelpTextString copy(text);
    copy.data()[0] = 'O';
    EXPECT_EQ(str(text), "original");
    EXPECT_NE(copy.c_string(), text.c_string());
    KelpTextString assigned;
    assigned = text;
    assigned += "!";
    EXPECT_EQ(str(text), "original");
    assigned = 'c';
    EXPECT_EQ(str(assigned), "c");
    EXPECT_EQ(str(KelpTextString('z')), "z");

    const unsigned char bytes[] = {1, 0, 2};
    KelpBinaryString binary(bytes, 3, 9);
    EXPECT_EQ(binary.string().thirdWord(), 9u);
    KelpBinaryString other(binary);
    other.data()[1] = 5;
    EXPECT_EQ(binary.data()[1], 0);
    other = binary;
    EXPECT_EQ(std::memcmp(other.data(), bytes, 3), 0);
}

TEST(KelpString, ExhaustedHeapThrowsAndKeepsOrEmpties) {
    // A length whose storage has no 32-bit size fails the same way.
    KelpTextString s("abc");
    try {
        s.append(s.c_string(), 0xFFFFFFF0u);
        FAIL() << "no exception";
    } catch (const KomException& e) {
        EXPECT_EQ(e.getCode(), 0xE0000003u);
        EXPECT_EQ(e.getSubCode(), -100);
    }
    EXPECT_EQ(str(s), "abc");

    if (!CanFailLargeAllocations) GTEST_SKIP() << "needs the sanitizer's allocation cap";
    // Growing keeps the old content...
    EXPECT_THROW(s.reSize(TooLargeToAllocate), KomException);
    EXPECT_EQ(str(s), "abc");
    EXPECT_THROW(s.append(s.c_string(), TooLargeToAllocate), KomException);
    EXPECT_EQ(str(s), "abc");
    // ...refilling has already let the old storage go. The source is never
    // read: the allocation fails first.
    EXPECT_THROW(s.setValue(s.c_string(), TooLargeToAllocate), KomException);
    EXPECT_TRUE(s.isEmpty());
    EXPECT_EQ(s.capacity(), 0u);
    s += "usable";
    EXPECT_EQ(str(s), "usable");
}

TEST(KelpString, StringsOnManyThreads) {
    // The string heap is serialised: strings come and go on any thread.
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                KelpTextString s;
                for (int k = 0; k <= i % 70; ++k)
                    s += char('a' + t);
                KelpTextString copy(s);
                if (copy.length() != uint32_t(i % 70 + 1) || copy.c_string()[0] != 'a' + t) ++wrong;
            }
        });
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(TempCharBuf, InlineBelow256BytesElseFromTheHeap) {
    TempCharBuf small(255);
    EXPECT_TRUE(small.isValid());
    EXPECT_TRUE(isInline(small, small.text()));
    std::memset(small.text(), 'x', 255);

    TempCharBuf large(256);
    EXPECT_TRUE(large.isValid());
    EXPECT_FALSE(isInline(large, large.text()));
    EXPECT_TRUE(kosHeap().validate(0, large.text()));
    std::memset(static_cast<char*>(large), 'y', 256);

    if (!CanFailLargeAllocations) GTEST_SKIP() << "needs the sanitizer's allocation cap";
    TempCharBuf impossible(TooLargeToAllocate);
    EXPECT_FALSE(impossible.isValid());
    EXPECT_STREQ(impossible.text(), "*** invalid 8-bit character string ***");
}

TEST(TempMultibyteBuffer, CopiesTheText) {
    TempMultibyteBuffer none(nullptr);
    EXPECT_FALSE(none.isValid());
    EXPECT_STREQ(none.text(), "*** invalid multi-byte string ***");

    for (size_t length : {size_t(0), size_t(260), size_t(261), size_t(5000)}) {
        std::string text(length, 'm');
        TempMultibyteBuffer copy(text.c_str());
        EXPECT_TRUE(copy.isValid()) << length;
        EXPECT_EQ(std::string(static_cast<const char*>(copy)), text) << length;
        EXPECT_NE(copy.text(), text.c_str());
        EXPECT_EQ(isInline(copy, copy.text()), length <= 260) << length;
        if (length > 260) {
            EXPECT_TRUE(kosHeap().validate(0, copy.text())) << length;
        }
    }
}

// The option scanner against the C library's getopt in POSIX mode (letters
// with a leading "+": stop at the first non-option), its messages, and its
// coexistence with the C library's scanner in one process.
#include "option_scanner.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "kelp_test_support.h"

namespace {

// An argument vector that getopt may point into.
class Argv {
public:
    Argv(std::vector<std::string> args) : storage_(std::move(args)) {
        storage_.insert(storage_.begin(), "prog");
        for (std::string& s : storage_)
            pointers_.push_back(s.data());
        pointers_.push_back(nullptr);
    }
    int count() const { return int(storage_.size()); }
    char** data() { return pointers_.data(); }
    char* operator[](int i) { return pointers_[i]; }

private:
    std::vector<std::string> storage_;
    std::vector<char*> pointers_;
};

struct Scan {
    std::vector<std::string> events; // "a", "c=value", "?x"
    int endIndex = 0;
    bool operator==(const Scan&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Scan& s) {
    for (const std::string& e : s.events)
        out << e << " ";
    return out << "| end at " << s.endIndex;
}

template <class Next> Scan collect(Next next, const char*& arg, int& index, int& lastChar) {
    Scan s;
    for (int guard = 0; guard < 100; ++guard) {
        int c = next();
        if (c == -1) break;
        if (c == '?')
            s.events.push_back(std::string("?") + char(lastChar));
        else
            s.events.push_back(arg ? std::string(1, char(c)) + "=" + arg : std::string(1, char(c)));
    }
    s.endIndex = index;
    return s;
}

Scan scanOurs(const std::vector<std::string>& args, const std::string& letters) {
    Argv argv(args);
    komutil::optind = 1;
    komutil::opterr = 0;
    const char* arg = nullptr;
    Scan s = collect(
        [&] {
            int c = komutil::getopt(argv.count(), argv.data(), letters.c_str());
            arg = komutil::optarg;
            return c;
        },
        arg, komutil::optind, komutil::optopt);
    return s;
}

Scan scanCLibrary(const std::vector<std::string>& args, const std::string& letters) {
    Argv argv(args);
    ::optind = 0; // full reinitialisation
    ::opterr = 0;
    const std::string posix = "+" + letters;
    const char* arg = nullptr;
    return collect(
        [&] {
            int c = ::getopt(argv.count(), argv.data(), posix.c_str());
            arg = ::optarg;
            return c;
        },
        arg, ::optind, ::optopt);
}

TEST(OptionScanner, BehavesLikeTheCLibraryInPosixMode) {
    struct Case {
        std::vector<std::string> args;
        const char* letters;
        Scan expected;
    } cases[] = {
        {{"-ab", "-c", "value", "file"}, "abc:", {{"a", "b", "c=value"}, 4}},
        {{"-cvalue"}, "c:", {{"c=value"}, 2}},
        {{"-x", "-a"}, "ab", {{"?x", "a"}, 3}},
        {{"-xyz", "-a"}, "a", {{"?x", "?y", "?z", "a"}, 3}},
        {{"--", "-a"}, "a", {{}, 2}},
        {{"-a", "--", "-b"}, "ab", {{"a"}, 3}},
        {{"-", "-a"}, "a", {{}, 1}},
        {{"file", "-a"}, "a", {{}, 1}},
        {{"-a", "file", "-b"}, "ab", {{"a"}, 2}},
        {{}, "a", {{}, 1}},
        {{"-c"}, "c:", {{"?c"}, 2}},
        {{"-ac"}, "ac:", {{"a", "?c"}, 2}},
        {{"-ca"}, "ac:", {{"c=a"}, 2}},
        {{"-c", "-a"}, "ac:", {{"c=-a"}, 3}},
        {{"-c", "--", "-a"}, "ac:", {{"c=--", "a"}, 4}},
        {{"-:"}, "a:", {{"?:"}, 2}},
        {{"-a:"}, "a", {{"a", "?:"}, 2}},
        {{"-a-"}, "a", {{"a", "?-"}, 2}},
        {{"-aaa", "x"}, "a", {{"a", "a", "a"}, 2}},
        {{"-ab", "x", "-b", "y"}, "ab:", {{"a", "b=x", "b=y"}, 5}},
    };
    for (const Case& c : cases) {
        Scan ours = scanOurs(c.args, c.letters);
        EXPECT_EQ(ours, c.expected) << "letters " << c.letters;
        EXPECT_EQ(ours, scanCLibrary(c.args, c.letters)) << "letters " << c.letters;
    }
}

TEST(OptionScanner, OptionArgumentPointsIntoTheArguments) {
    Argv argv({"-cvalue", "-c", "next"});
    komutil::optind = 1;
    ASSERT_EQ(komutil::getopt(argv.count(), argv.data(), "c:"), 'c');
    EXPECT_EQ(komutil::optarg, argv[1] + 2);
    ASSERT_EQ(komutil::getopt(argv.count(), argv.data(), "c:"), 'c');
    EXPECT_EQ(komutil::optarg, argv[3]);
    EXPECT_EQ(komutil::getopt(argv.count(), argv.data(), "c:"), -1);
    EXPECT_EQ(komutil::optind, 4);
}

// Runs the scan with the standard error stream sent to a file.
std::string errorsOf(const std::vector<std::string>& args, const char* letters, int opterr) {
    kelptest::TempDir dir;
    const std::string path = dir.file("stderr");
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 2);
    close(fd);
    Argv argv(args);
    komutil::optind = 1;
    komutil::opterr = opterr;
    for (int guard = 0; guard < 100; ++guard)
        if (komutil::getopt(argv.count(), argv.data(), letters) == -1) break;
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    komutil::opterr = 1;
    return kelptest::readFile(path);
}

TEST(OptionScanner, ErrorMessagesFollowTheErrorSwitch) {
    EXPECT_EQ(errorsOf({"-x", "-c"}, "c:", 1),
              "prog: illegal option -- x\nprog: option requires an argument -- c\n");
    EXPECT_EQ(errorsOf({"-x", "-c"}, "c:", 0), "");
    EXPECT_EQ(komutil::opterr, 1) << "errors are reported by default";
}

TEST(OptionScanner, ScansAgainAfterOptindIsReset) {
    Argv first({"-ab"});
    komutil::optind = 1;
    ASSERT_EQ(komutil::getopt(first.count(), first.data(), "ab"), 'a');
    // Abandoned in the middle of "-ab": a new scan starts at its argument's
    // first letter instead of reading past the shorter "-c".
    Argv second({"-c"});
    komutil::optind = 1;
    EXPECT_EQ(komutil::getopt(second.count(), second.data(), "c"), 'c');
    EXPECT_EQ(komutil::getopt(second.count(), second.data(), "c"), -1);
    komutil::optind = 1;
    EXPECT_EQ(komutil::getopt(second.count(), second.data(), "c"), 'c');
}

TEST(OptionScanner, CoexistsWithTheCLibraryScanner) {
    // Interleaved scans keep separate state.
    Argv ours({"-a", "-b"}), theirs({"-x", "-y", "-z"});
    komutil::optind = 1;
    ::optind = 0;
    ::opterr = 0;
    EXPECT_EQ(komutil::getopt(ours.count(), ours.data(), "ab"), 'a');
    EXPECT_EQ(::getopt(theirs.count(), theirs.data(), "+xyz"), 'x');
    EXPECT_EQ(::getopt(theirs.count(), theirs.data(), "+xyz"), 'y');
    EXPECT_EQ(komutil::getopt(ours.count(), ours.data(), "ab"), 'b');
    EXPECT_EQ(komutil::optind, 3);
    EXPECT_EQ(::optind, 3);
    EXPECT_EQ(::getopt(theirs.count(), theirs.data(), "+xyz"), 'z');
    EXPECT_EQ(komutil::getopt(ours.count(), ours.data(), "ab"), -1);

    // The library defines none of the C library's names.
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(&komutil::getopt), &info), 0);
    const std::string library = info.dli_fname;
    ASSERT_NE(library.find("libkomutil"), std::string::npos);
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(handle, nullptr);
    for (const char* name : {"getopt", "optarg", "optind", "opterr", "optopt"}) {
        void* symbol = dlsym(handle, name);
        if (symbol == nullptr) continue;
        Dl_info where{};
        ASSERT_NE(dladdr(symbol, &where), 0) << name;
        EXPECT_EQ(std::string(where.dli_fname).find("libkomutil"), std::string::npos)
            << name << " resolves into " << where.dli_fname;
    }
    dlclose(handle);
}

} // namespace

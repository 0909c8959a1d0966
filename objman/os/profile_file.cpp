// Ini-style files read whole and replaced atomically.
#include "profile_file.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kos_profile {

namespace {

inline char foldAscii(char c) {
    return c >= 'A' && c <= 'Z' ? char(c + ('a' - 'A')) : c;
}

inline bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

enum class LineKind { Other, Header, Key };

// Classifies a line; for a header gives its name, for a key line its key and
// value (all trimmed).
LineKind classify(const std::string& line, std::string* name, std::string* value) {
    size_t i = 0;
    while (i < line.size() && isBlank(line[i]))
        ++i;
    if (i == line.size() || line[i] == ';') return LineKind::Other;
    if (line[i] == '[') {
        size_t close = line.find(']', i + 1);
        if (close == std::string::npos) return LineKind::Other;
        if (name) *name = trim(line.substr(i + 1, close - i - 1));
        return LineKind::Header;
    }
    size_t equals = line.find('=', i);
    if (equals == std::string::npos) return LineKind::Other;
    if (name) *name = trim(line.substr(i, equals - i));
    if (value) *value = trim(line.substr(equals + 1));
    return LineKind::Key;
}

int writeAll(int fd, const std::string& data) {
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        p += n;
        left -= size_t(n);
    }
    return 0;
}

// Holds the sidecar lock of a file for the life of the object; without a
// lock file (it can't be created) the update goes on unlocked.
class FileLock {
public:
    explicit FileLock(const std::string& path, mode_t mode) {
        std::string lockPath = path + ".lock";
        fd_ = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, mode);
        if (fd_ < 0) return;
        struct flock lock;
        std::memset(&lock, 0, sizeof lock);
        lock.l_type = F_WRLCK;
        lock.l_whence = SEEK_SET;
        while (::fcntl(fd_, F_OFD_SETLKW, &lock) != 0) {
            if (errno == EINTR) continue;
            ::close(fd_);
            fd_ = -1;
            break;
        }
    }
    ~FileLock() {
        if (fd_ >= 0) ::close(fd_); // closing the description releases the lock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

} // namespace

std::string trim(const std::string& text) {
    size_t b = 0, e = text.size();
    while (b < e && isBlank(text[b]))
        ++b;
    while (e > b && isBlank(text[e - 1]))
        --e;
    return text.substr(b, e - b);
}

bool equalNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (foldAscii(a[i]) != foldAscii(b[i])) return false;
    return true;
}

bool validSectionName(const std::string& name) {
    return !trim(name).empty() && name.find_first_of("]\r\n", 0) == std::string::npos &&
           name.find('\0') == std::string::npos;
}

bool validKeyName(const std::string& name) {
    std::string t = trim(name);
    return !t.empty() && t[0] != ';' && t[0] != '[' &&
           name.find_first_of("=\r\n") == std::string::npos;
}

bool validValue(const std::string& value) {
    return value.find_first_of("\r\n") == std::string::npos;
}

int ProfileDocument::load(const std::string& path) {
    lines_.clear();
    crlf_ = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? 0 : errno;
    std::string data;
    char buffer[8192];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            int error = errno;
            ::close(fd);
            return error;
        }
        if (n == 0) break;
        data.append(buffer, size_t(n));
    }
    ::close(fd);
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\n', start);
        if (end == std::string::npos) end = data.size();
        std::string line = data.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
            if (lines_.empty()) crlf_ = true;
        }
        lines_.push_back(std::move(line));
        start = end + 1;
    }
    return 0;
}

int ProfileDocument::save(const std::string& path, mode_t newMode) const {
    // Replace the target of a symbolic link, not the link.
    std::string target = path;
    struct stat st;
    bool exists = ::lstat(path.c_str(), &st) == 0;
    if (exists && S_ISLNK(st.st_mode)) {
        char resolved[PATH_MAX];
        if (::realpath(path.c_str(), resolved)) target = resolved;
        exists = ::stat(target.c_str(), &st) == 0;
    }
    // A read-only file stays as it is, though its directory would let us
    // replace it.
    if (exists &&
        ((st.st_mode & 0222) == 0 || ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0))
        return EACCES;
    size_t slash = target.find_last_of('/');
    std::string directory = slash == std::string::npos ? "." : target.substr(0, slash + 1);
    std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    std::string temporary =
        (slash == std::string::npos ? std::string() : directory) + "." + base + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) return errno;

    std::string data;
    const char* eol = crlf_ ? "\r\n" : "\n";
    for (const std::string& line : lines_) {
        data += line;
        data += eol;
    }
    int error = 0;
    if (exists) {
        if (::fchmod(fd, st.st_mode & 07777) != 0) error = errno;
        if (::fchown(fd, st.st_uid, st.st_gid) != 0) {
            // Another owner's file rewritten by an unprivileged process keeps
            // the writer as owner; that is all the OS allows.
        }
    } else if (::fchmod(fd, newMode) != 0) {
        error = errno;
    }
    if (!error) error = writeAll(fd, data);
    if (!error && ::fsync(fd) != 0) error = errno;
    if (::close(fd) != 0 && !error) error = errno;
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0) error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        return error;
    }
    int dirFd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return 0;
}

long ProfileDocument::findSection(const std::string& section) const {
    std::string wanted = trim(section), name;
    for (size_t i = 0; i < lines_.size(); ++i)
        if (classify(lines_[i], &name, nullptr) == LineKind::Header && equalNoCase(name, wanted))
            return long(i);
    return -1;
}

size_t ProfileDocument::sectionEnd(size_t h) const {
    size_t i = h + 1;
    while (i < lines_.size() && classify(lines_[i], nullptr, nullptr) != LineKind::Header)
        ++i;
    return i;
}

long ProfileDocument::findKey(size_t header, const std::string& key) const {
    std::string wanted = trim(key), name, value;
    size_t end = sectionEnd(header);
    for (size_t i = header + 1; i < end; ++i)
        if (classify(lines_[i], &name, &value) == LineKind::Key && equalNoCase(name, wanted))
            return long(i);
    return -1;
}

bool ProfileDocument::getValue(const std::string& section, const std::string& key,
                               std::string& value) const {
    long h = findSection(section);
    if (h < 0) return false;
    long k = findKey(size_t(h), key);
    if (k < 0) return false;
    std::string name;
    classify(lines_[size_t(k)], &name, &value);
    return true;
}

bool ProfileDocument::hasSection(const std::string& section) const {
    return findSection(section) >= 0;
}

std::vector<std::string> ProfileDocument::sectionNames() const {
    std::vector<std::string> names;
    std::string name;
    for (const std::string& line : lines_)
        if (classify(line, &name, nullptr) == LineKind::Header) names.push_back(name);
    return names;
}

bool ProfileDocument::keyNames(const std::string& section, std::vector<std::string>& names) const {
    names.clear();
    long h = findSection(section);
    if (h < 0) return false;
    size_t end = sectionEnd(size_t(h));
    std::string name, value;
    for (size_t i = size_t(h) + 1; i < end; ++i)
        if (classify(lines_[i], &name, &value) == LineKind::Key) names.push_back(name);
    return true;
}

bool ProfileDocument::setValue(const std::string& section, const std::string& key,
                               const std::string& value) {
    std::string v = trim(value);
    long h = findSection(section);
    if (h < 0) {
        if (!lines_.empty() && !trim(lines_.back()).empty()) lines_.push_back("");
        lines_.push_back("[" + trim(section) + "]");
        lines_.push_back(trim(key) + "=" + v);
        return true;
    }
    long k = findKey(size_t(h), key);
    if (k >= 0) {
        std::string name, old;
        classify(lines_[size_t(k)], &name, &old);
        if (old == v) return false;
        lines_[size_t(k)] = name + "=" + v;
        return true;
    }
    // After the last non-blank line of the section, so that the blank lines
    // before the next section stay where they are.
    size_t at = sectionEnd(size_t(h));
    while (at > size_t(h) + 1 && trim(lines_[at - 1]).empty())
        --at;
    lines_.insert(lines_.begin() + long(at), trim(key) + "=" + v);
    return true;
}

bool ProfileDocument::deleteKey(const std::string& section, const std::string& key) {
    long h = findSection(section);
    if (h < 0) return false;
    bool changed = false;
    for (long k; (k = findKey(size_t(h), key)) >= 0; changed = true)
        lines_.erase(lines_.begin() + k);
    return changed;
}

bool ProfileDocument::addSection(const std::string& section) {
    if (findSection(section) >= 0) return false;
    if (!lines_.empty() && !trim(lines_.back()).empty()) lines_.push_back("");
    lines_.push_back("[" + trim(section) + "]");
    return true;
}

bool ProfileDocument::deleteSections(const std::function<bool(const std::string&)>& match) {
    bool changed = false;
    std::string name;
    for (size_t i = 0; i < lines_.size();) {
        if (classify(lines_[i], &name, nullptr) == LineKind::Header && match(name)) {
            lines_.erase(lines_.begin() + long(i), lines_.begin() + long(sectionEnd(i)));
            changed = true;
        } else {
            ++i;
        }
    }
    return changed;
}

int updateProfile(const std::string& path, mode_t newMode,
                  const std::function<int(ProfileDocument&, bool& changed)>& edit) {
    FileLock lock(path, newMode);
    ProfileDocument document;
    int error = document.load(path);
    if (error) return error;
    bool changed = false;
    error = edit(document, changed);
    if (error || !changed) return error;
    return document.save(path, newMode);
}

} // namespace kos_profile

// Ini-style files: "[section]" headers and "key=value" lines. Section and key
// names are compared without case and trimmed of blanks, as are values; other
// lines (";" comments, blank lines, text without "=") are kept as written.
// The first section of a name and the first key of a name in it count.
//
// Nothing is cached: readers load the whole file at each call. Updates read,
// change and replace the file atomically (a temporary file in the same
// directory, flushed, then renamed over it), serialised between processes
// and threads by an open-file-description lock on a sidecar "<file>.lock".
// Readers take no lock: a replaced file is always whole. A file without
// write permission is never replaced (EACCES).
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace kos_profile {

class ProfileDocument {
public:
    // 0, also for a missing file (an empty document), else the errno.
    int load(const std::string& path);
    // Replaces the file atomically; a new file gets newMode. 0 or errno.
    int save(const std::string& path, mode_t newMode) const;

    bool getValue(const std::string& section, const std::string& key, std::string& value) const;
    bool hasSection(const std::string& section) const;
    std::vector<std::string> sectionNames() const;
    // Key names of the first section of that name; false when there is none.
    bool keyNames(const std::string& section, std::vector<std::string>& names) const;

    // Each returns whether the document changed.
    bool setValue(const std::string& section, const std::string& key, const std::string& value);
    bool deleteKey(const std::string& section, const std::string& key);
    bool addSection(const std::string& section);
    // Removes every section the predicate accepts, with all its lines.
    bool deleteSections(const std::function<bool(const std::string&)>& match);

private:
    // Index of the header line of the first section of that name, or -1.
    long findSection(const std::string& section) const;
    // One past the last line of the section whose header is at index h.
    size_t sectionEnd(size_t h) const;
    long findKey(size_t header, const std::string& key) const;

    std::vector<std::string> lines_;
    bool crlf_ = false;
};

// Names a file may hold: a section name without "]" and line breaks, a key
// without "=" and line breaks, a value without line breaks; none may be
// changed by the trimming the reader does.
bool validSectionName(const std::string& name);
bool validKeyName(const std::string& name);
bool validValue(const std::string& value);

bool equalNoCase(const std::string& a, const std::string& b);
std::string trim(const std::string& text);

// Loads the file, applies edit and, when edit reports a change, saves it,
// all under the file's lock. edit returns 0 or an errno (nothing is saved
// then). Returns 0 or errno; a file that exists but can't be read is never
// replaced.
int updateProfile(const std::string& path, mode_t newMode,
                  const std::function<int(ProfileDocument&, bool& changed)>& edit);

} // namespace kos_profile

// Build-time generator of the root schema: reads the content file and
// writes the built-in schema resource and the constants header.
//
//   rootschema_gen <content file> <resource file> <header file>
//
// Exit status 0 on success; 1 with the reasons on standard error when the
// content is refused (a name over 30 characters, a duplicate, an unresolved
// reference, ...) or a file cannot be read or written. Nothing is left at
// the output paths on failure.
//
// The banner of the header names the year of SOURCE_DATE_EPOCH when that
// is set (reproducible builds), else the current year.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "content_reader.h"
#include "defines_writer.h"
#include "resource_writer.h"
#include "schema_builder.h"

namespace {

int bannerYear() {
    std::time_t now = std::time(nullptr);
    if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
        char* end = nullptr;
        const long long seconds = std::strtoll(epoch, &end, 10);
        if (*end == '\0' && seconds >= 0)
            now = std::time_t(seconds);
    }
    std::tm parts{};
    gmtime_r(&now, &parts);
    return parts.tm_year + 1900;
}

// Writes the bytes to path through a temporary file beside it, so that the
// path holds either the complete new file or what it held before.
bool writeFile(const std::string& path, const void* data, size_t size) {
    const std::string part = path + ".part";
    {
        std::ofstream out(part, std::ios::binary | std::ios::trunc);
        out.write(static_cast<const char*>(data), std::streamsize(size));
        out.close();
        if (!out) {
            std::cerr << part << ": cannot write: " << std::strerror(errno) << "\n";
            std::filesystem::remove(part);
            return false;
        }
    }
    std::error_code error;
    std::filesystem::rename(part, path, error);
    if (error) {
        std::cerr << path << ": cannot write: " << error.message() << "\n";
        std::filesystem::remove(part);
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::cerr << "usage: rootschema_gen <content file> <resource file> <header file>\n";
        return 1;
    }
    const std::string contentPath = argv[1], resourcePath = argv[2], headerPath = argv[3];
    std::error_code ignored;
    std::filesystem::remove(resourcePath, ignored);
    std::filesystem::remove(headerPath, ignored);

    std::ifstream in(contentPath);
    if (!in) {
        std::cerr << contentPath << ": cannot read: " << std::strerror(errno) << "\n";
        return 1;
    }
    rootschema::Schema schema;
    rootschema::Diagnostics diagnostics(contentPath);
    rootschema::readContent(in, schema, diagnostics);
    if (!diagnostics.failed())
        rootschema::buildSchema(schema, diagnostics);
    if (diagnostics.failed()) {
        for (const std::string& message : diagnostics.messages())
            std::cerr << message << "\n";
        std::cerr << "rootschema_gen: " << diagnostics.messages().size()
                  << " error(s); nothing written\n";
        return 1;
    }
    const std::vector<uint8_t> resource = rootschema::writeResource(schema);
    const std::string header = rootschema::writeDefines(schema, bannerYear());
    if (!writeFile(resourcePath, resource.data(), resource.size()) ||
        !writeFile(headerPath, header.data(), header.size())) {
        std::filesystem::remove(resourcePath, ignored);
        return 1;
    }
    return 0;
}

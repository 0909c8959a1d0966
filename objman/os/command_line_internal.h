// Hooks of the command-line module for the tests: rebuilding the raw command
// line from words and parsing a given one as if the process had it.
#pragma once

#include <string>
#include <vector>

#include "kos_export.h"

// The raw command line made of the words, as komos makes it at load from
// /proc/self/cmdline (cut to 4096 characters).
KOS_EXPORT std::string kosJoinCommandLine(const std::vector<std::string>& words);
// Re-runs the load-time parse of cfgModule on the raw text.
KOS_EXPORT void kosReparseCommandLine(const char* rawCommandLine);

// Scanner for single-letter command-line options in the classic style: each
// call to komutil::getopt returns the next option letter, '?' for an error or
// -1 when the options end (at the first argument that is not an option, at a
// lone "-", or after a "--", which is consumed). A letter followed by ':' in
// `letters` takes an argument: the rest of the same argument or the whole
// next one, handed over through komutil::optarg.
//
// The state is process-wide (one scan at a time per process) and lives in
// namespace komutil, so that it never clashes with the C library's getopt,
// optarg and optind. To scan again, set optind back to 1 once a scan has
// returned -1.
#pragma once

#include "kos_export.h"

namespace komutil {

KOS_EXPORT extern char* optarg; // argument of the option last returned, or null
KOS_EXPORT extern int optind;   // index of the argument being scanned; starts at 1
KOS_EXPORT extern int opterr;   // 1: errors are written to the standard error stream
KOS_EXPORT extern int optopt;   // the character last examined

KOS_EXPORT int getopt(int count, char** arguments, const char* letters);

} // namespace komutil

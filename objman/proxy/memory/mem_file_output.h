// Writing a whole file from memory for the bootstrap schema's writers: a
// failed write or close is reported and the partial file removed.
#pragma once

#include <string>

namespace memfile {

// Creates (exclusive: only when it does not exist; else replacing it) the
// file and writes the bytes. openError when it cannot be opened (0: the
// mapped file error), else the mapped error of a failed write or close.
int writeNewFile(const char* path, const std::string& bytes, bool exclusive, int openError);

} // namespace memfile

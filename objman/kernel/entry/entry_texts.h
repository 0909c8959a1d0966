// Reading the text and Integer arguments of the entries.
#pragma once

#include <cstdint>
#include <string>

#include "dsk_param.h"

namespace kom_entry {

// The text of a text cell (formats 1, 2, 14, 25); 1000 for a missing cell
// or another format.
int cellText(const DskParam* cell, std::string& text);
// The value of an Integer cell; a missing cell reads as 0, another format
// gives 1000.
int cellInteger(const DskParam* cell, int32_t& value);
// ASCII letters compared without regard to case.
bool textsEqualIgnoringCase(const std::string& a, const char* b);

} // namespace kom_entry

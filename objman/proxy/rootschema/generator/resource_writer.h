// Writes a built schema as the built-in schema resource: the version text
// and its zero byte, then one schema block (the schema record and its 21
// sections of fixed-size little-endian records, each section ended by an
// all-zero record). Every byte a record does not use is zero, so the same
// content always gives the same bytes.
#pragma once

#include <cstdint>
#include <vector>

#include "schema_model.h"

namespace rootschema {

std::vector<uint8_t> writeResource(const Schema& schema);

} // namespace rootschema

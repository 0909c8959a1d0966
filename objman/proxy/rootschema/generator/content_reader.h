// Reads the content file (its grammar is described at the top of
// root_schema.txt) into a Schema. Syntax errors, names longer than 30
// characters and unknown options are reported to the diagnostics; the
// references between elements are left to schema_builder.
#pragma once

#include <istream>

#include "diagnostics.h"
#include "schema_model.h"

namespace rootschema {

void readContent(std::istream& in, Schema& schema, Diagnostics& diagnostics);

} // namespace rootschema

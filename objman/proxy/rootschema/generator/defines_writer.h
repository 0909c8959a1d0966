// Writes the constants header of a built schema in the defines-file form:
// a banner, the KOMMTHNO_H guard, then one block per primitive type and per
// class (by name) with a KomClassFeatureLevel constant PRP_<class>_<property>
// for each own property and a text constant MTH_<class>_<method> for each
// own method. Lines end with carriage return and line feed.
#pragma once

#include <string>

#include "schema_model.h"

namespace rootschema {

// year: the year the banner's notice names.
std::string writeDefines(const Schema& schema, int year);

} // namespace rootschema

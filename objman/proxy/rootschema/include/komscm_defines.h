// The constants by which code names the root schema's properties and
// methods: PRP_<class>_<property> (a KomClassFeatureLevel: class number,
// property number, level) and MTH_<class>_<method> (the method's name),
// generated at build time into kommthno.h from the root schema content.
// Include this header, not kommthno.h: it gives the generated lines the
// types they use.
#pragma once

#include "kom_types.h"

#include "kommthno.h"

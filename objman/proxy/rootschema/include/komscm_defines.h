// The constants by which code names the root schema's properties and
// methods: PRP_<class>_<property> (a KomClassFeatureLevel: class number,
// property number, level) and MTH_<class>_<method> (the method's name),
// generated at build time into kommthno.h from the root schema content.
// Include this header, not kommthno.h: it gives the generated lines the
// types they use.
#pragma once

#include "dsk_param.h"

// One-byte characters and literals, as the generated lines spell them.
using Character = char;
#ifndef TEXT
#define TEXT(literal) literal
#endif

#include "kommthno.h"

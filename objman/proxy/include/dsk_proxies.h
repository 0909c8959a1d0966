// Every proxy class of the meta classes, for code that uses many of them.
#pragma once

#include "dsk_collections.h"
#include "dsk_features.h"
#include "dsk_packages.h"
#include "dsk_schema.h"
#include "dsk_schema_entities.h"

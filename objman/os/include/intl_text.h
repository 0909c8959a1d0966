// Locale-aware and fixed text services.
#pragma once

#include "kos_export.h"

// Case-insensitive comparison that does not depend on the locale: names and
// keys are compared with it.
KOS_EXTERN_C int intlStricmpFixed(const char* first, const char* second);
KOS_EXTERN_C int intlStrnicmpFixed(const char* first, const char* second, unsigned count);

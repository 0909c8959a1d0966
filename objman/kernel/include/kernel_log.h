// The kernel's log module "kom": the node log the kernel's subsystems write
// their diagnostic lines to. Usable from any thread, from the library's load
// to its unload.
#pragma once

#include "kom_log.h"
#include "kos_export.h"

KOS_EXPORT KomLog& kernelLog();

// The heap of the data interchange library.
#pragma once

#include "kos_export.h"
#include "xheap.h"

KOS_EXPORT XHeap& komkdiHeap();

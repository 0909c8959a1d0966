// PLACEHOLDER until the OS services land.
#include "kos_services.h"

#include <cstring>

KelpTextString kosGetSystemErrorText(int error) { return KelpTextString(std::strerror(error)); }

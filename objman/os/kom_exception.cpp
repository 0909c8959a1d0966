// Key function of KomException: its type information is emitted here, once,
// with default visibility.
#include "kom_exception.h"

KomException::~KomException() = default;

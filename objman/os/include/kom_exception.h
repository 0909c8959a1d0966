// The exception thrown inside a library and turned into an error number at
// its boundary. Its type information lives in komos with default visibility,
// so every library catches the same type.
#pragma once

#include "kos_export.h"

class KOS_EXPORT KomException {
public:
    // Codes of the portability base.
    static constexpr unsigned OutOfMemory = 0xE0000003u; // sub-code -100

    KomException(unsigned code, int subCode) noexcept : code_(code), subCode_(subCode) {}
    virtual ~KomException();

    unsigned getCode() const noexcept { return code_; }
    int getSubCode() const noexcept { return subCode_; }

    // The error number a library boundary returns for this exception.
    int errorNumber() const noexcept { return subCode_ != 0 ? subCode_ : static_cast<int>(code_); }

private:
    unsigned code_;
    int subCode_;
};

// Error number of an allocation failure in the portability and utilities
// libraries.
constexpr int KOS_ERR_NO_MEMORY = -100;

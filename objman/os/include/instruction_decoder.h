// The x86-64 instruction decoder of the crash log's failing-instruction
// listing. It finds instruction boundaries for the whole instruction set
// (legacy prefixes, REX, VEX, EVEX, the one-, two- and three-byte opcode
// maps, ModRM, SIB, displacements and immediates) and names the common
// instructions; it does not render operands, except the targets of relative
// branches and calls. Memory is read through the kernel, so an unreadable
// address fails instead of faulting; no locks, no allocation: a signal
// handler may call it.
#pragma once

#include <cstdint>
#include <ucontext.h>

#include "kos_export.h"

// Length (1 to 15) of the instruction the bytes begin with, 0 when they
// begin no valid 64-bit instruction or it is longer than available. The
// mnemonic (a static text, "?" when not named) and, for relative branches
// and calls, the branch displacement are returned when asked for.
KOS_EXPORT uint32_t kosInstructionLength(const uint8_t* bytes, uint32_t available,
                                         const char** mnemonic = nullptr,
                                         int64_t* displacement = nullptr, bool* relative = nullptr);

// Decodes the instruction at the address of the current process into text
// (with flags 1: "<address>  <bytes>  <mnemonic>[ <target>]", at most size
// - 1 characters), advances the address past it and returns true; false,
// address unchanged, when it cannot decode there. The context is not used.
KOS_EXPORT bool decodeInstruction(const ucontext_t* context, uintptr_t& address, char* text,
                                  uint32_t size, int flags);

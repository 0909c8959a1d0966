// x86-64 instruction lengths and names for the crash log.
#include "instruction_decoder.h"

#include <cstring>

#include "fault_internal.h"

namespace {

// Operand kinds of an opcode:
//   x invalid in 64-bit mode    . no operand bytes     m ModRM
//   b imm8     w imm16          z imm16/32 by operand size
//   v imm16/32/64 (mov r, imm)  a absolute address (8 bytes, 4 with 0x67)
//   M ModRM + imm8              Z ModRM + imm16/32     e imm16 + imm8
//   j rel8     J rel32          f ModRM, imm when ModRM.reg is 0 or 1
//   p prefix   X VEX or EVEX    2 two-byte escape      3 three-byte escape (0F38)
//   4 three-byte escape with imm8 (0F3A)
constexpr char OneByte[257] = "mmmmbzxxmmmmbzx2"  // 00
                              "mmmmbzxxmmmmbzxx"  // 10
                              "mmmmbzpxmmmmbzpx"  // 20
                              "mmmmbzpxmmmmbzpx"  // 30
                              "pppppppppppppppp"  // 40 REX
                              "................"  // 50
                              "xxXmppppzZbM...."  // 60
                              "jjjjjjjjjjjjjjjj"  // 70
                              "MZxMmmmmmmmmmmmm"  // 80
                              "..........x....."  // 90
                              "aaaa....bz......"  // A0
                              "bbbbbbbbvvvvvvvv"  // B0
                              "MMw.XXMZe.w..bx."  // C0
                              "mmmmxxx.mmmmmmmm"  // D0
                              "jjjjbbbbJJxj...."  // E0
                              "p.pp..ff......mm"; // F0

constexpr char TwoByte[257] = "mmmmx.....x.xm.M"  // 00
                              "mmmmmmmmmmmmmmmm"  // 10
                              "mmmmxxxxmmmmmmmm"  // 20
                              "......x.3x4xxxxx"  // 30
                              "mmmmmmmmmmmmmmmm"  // 40
                              "mmmmmmmmmmmmmmmm"  // 50
                              "mmmmmmmmmmmmmmmm"  // 60
                              "MMMMmmm.mmxxmmmm"  // 70
                              "JJJJJJJJJJJJJJJJ"  // 80
                              "mmmmmmmmmmmmmmmm"  // 90
                              "...mMmxx...mMmmm"  // A0
                              "mmmmmmmmmmMmmmmm"  // B0
                              "mmMmMMMm........"  // C0
                              "mmmmmmmmmmmmmmmm"  // D0
                              "mmmmmmmmmmmmmmmm"  // E0
                              "mmmmmmmmmmmmmmmm"; // F0

const char* const Conditions[16] = {"o", "no", "b", "ae", "e", "ne", "be", "a",
                                    "s", "ns", "p", "np", "l", "ge", "le", "g"};
const char* const Jumps[16] = {"jo", "jno", "jb", "jae", "je", "jne", "jbe", "ja",
                               "js", "jns", "jp", "jnp", "jl", "jge", "jle", "jg"};
const char* const CMoves[16] = {"cmovo",  "cmovno", "cmovb",  "cmovae", "cmove", "cmovne",
                                "cmovbe", "cmova",  "cmovs",  "cmovns", "cmovp", "cmovnp",
                                "cmovl",  "cmovge", "cmovle", "cmovg"};
const char* const Sets[16] = {"seto", "setno", "setb", "setae", "sete", "setne", "setbe", "seta",
                              "sets", "setns", "setp", "setnp", "setl", "setge", "setle", "setg"};
const char* const Alu[8] = {"add", "or", "adc", "sbb", "and", "sub", "xor", "cmp"};
const char* const Shifts[8] = {"rol", "ror", "rcl", "rcr", "shl", "shr", "sal", "sar"};
const char* const Group3[8] = {"test", "test", "not", "neg", "mul", "imul", "div", "idiv"};
const char* const Group5[8] = {"inc", "dec", "call", "callf", "jmp", "jmpf", "push", "?"};

const char* oneByteName(uint8_t op, uint8_t reg, bool rep) {
    if (op < 0x40 && (op & 7) < 6) return Alu[op >> 3];
    if (op >= 0x50 && op <= 0x57) return "push";
    if (op >= 0x58 && op <= 0x5F) return "pop";
    if (op >= 0x70 && op <= 0x7F) return Jumps[op & 15];
    if (op >= 0x80 && op <= 0x83) return Alu[reg];
    if (op >= 0x91 && op <= 0x97) return "xchg";
    if (op >= 0xB0 && op <= 0xBF) return "mov";
    if (op == 0xC0 || op == 0xC1 || (op >= 0xD0 && op <= 0xD3)) return Shifts[reg];
    if (op >= 0xD8 && op <= 0xDF) return "x87";
    switch (op) {
    case 0x63:
        return "movsxd";
    case 0x68:
    case 0x6A:
        return "push";
    case 0x69:
    case 0x6B:
        return "imul";
    case 0x6C:
    case 0x6D:
        return "ins";
    case 0x6E:
    case 0x6F:
        return "outs";
    case 0x84:
    case 0x85:
    case 0xA8:
    case 0xA9:
        return "test";
    case 0x86:
    case 0x87:
        return "xchg";
    case 0x88:
    case 0x89:
    case 0x8A:
    case 0x8B:
    case 0x8C:
    case 0x8E:
    case 0xA0:
    case 0xA1:
    case 0xA2:
    case 0xA3:
    case 0xC6:
    case 0xC7:
        return "mov";
    case 0x8D:
        return "lea";
    case 0x8F:
        return "pop";
    case 0x90:
        return rep ? "pause" : "nop";
    case 0x98:
        return "cdqe";
    case 0x99:
        return "cqo";
    case 0x9B:
        return "wait";
    case 0x9C:
        return "pushf";
    case 0x9D:
        return "popf";
    case 0x9E:
        return "sahf";
    case 0x9F:
        return "lahf";
    case 0xA4:
    case 0xA5:
        return "movs";
    case 0xA6:
    case 0xA7:
        return "cmps";
    case 0xAA:
    case 0xAB:
        return "stos";
    case 0xAC:
    case 0xAD:
        return "lods";
    case 0xAE:
    case 0xAF:
        return "scas";
    case 0xC2:
    case 0xC3:
        return "ret";
    case 0xC8:
        return "enter";
    case 0xC9:
        return "leave";
    case 0xCA:
    case 0xCB:
        return "retf";
    case 0xCC:
        return "int3";
    case 0xCD:
        return "int";
    case 0xCF:
        return "iret";
    case 0xD7:
        return "xlat";
    case 0xE0:
        return "loopne";
    case 0xE1:
        return "loope";
    case 0xE2:
        return "loop";
    case 0xE3:
        return "jrcxz";
    case 0xE4:
    case 0xE5:
    case 0xEC:
    case 0xED:
        return "in";
    case 0xE6:
    case 0xE7:
    case 0xEE:
    case 0xEF:
        return "out";
    case 0xE8:
        return "call";
    case 0xE9:
    case 0xEB:
        return "jmp";
    case 0xF1:
        return "int1";
    case 0xF4:
        return "hlt";
    case 0xF5:
        return "cmc";
    case 0xF6:
    case 0xF7:
        return Group3[reg];
    case 0xF8:
        return "clc";
    case 0xF9:
        return "stc";
    case 0xFA:
        return "cli";
    case 0xFB:
        return "sti";
    case 0xFC:
        return "cld";
    case 0xFD:
        return "std";
    case 0xFE:
        return reg == 0 ? "inc" : reg == 1 ? "dec" : "?";
    case 0xFF:
        return Group5[reg];
    default:
        return "?";
    }
}

const char* twoByteName(uint8_t op, uint8_t modrm, bool rep) {
    if (op >= 0x40 && op <= 0x4F) return CMoves[op & 15];
    if (op >= 0x80 && op <= 0x8F) return Jumps[op & 15];
    if (op >= 0x90 && op <= 0x9F) return Sets[op & 15];
    if (op >= 0xC8) return op <= 0xCF ? "bswap" : op == 0xEF ? "pxor" : "?";
    switch (op) {
    case 0x05:
        return "syscall";
    case 0x0B:
        return "ud2";
    case 0x0D:
    case 0x18:
        return "prefetch";
    case 0x10:
    case 0x11:
        return rep ? "movss" : "movups";
    case 0x1E:
        return rep && modrm == 0xFA ? "endbr64" : "nop";
    case 0x1F:
        return "nop";
    case 0x28:
    case 0x29:
        return "movaps";
    case 0x2E:
        return "ucomiss";
    case 0x2F:
        return "comiss";
    case 0x31:
        return "rdtsc";
    case 0x57:
        return "xorps";
    case 0x58:
        return "addps";
    case 0x59:
        return "mulps";
    case 0x5C:
        return "subps";
    case 0x5E:
        return "divps";
    case 0x6F:
    case 0x7F:
        return "movdq";
    case 0xA2:
        return "cpuid";
    case 0xA3:
        return "bt";
    case 0xA4:
    case 0xA5:
        return "shld";
    case 0xAB:
        return "bts";
    case 0xAC:
    case 0xAD:
        return "shrd";
    case 0xAF:
        return "imul";
    case 0xB0:
    case 0xB1:
        return "cmpxchg";
    case 0xB3:
        return "btr";
    case 0xB6:
    case 0xB7:
        return "movzx";
    case 0xB8:
        return "popcnt";
    case 0xBB:
        return "btc";
    case 0xBC:
        return rep ? "tzcnt" : "bsf";
    case 0xBD:
        return rep ? "lzcnt" : "bsr";
    case 0xBE:
    case 0xBF:
        return "movsx";
    case 0xC0:
    case 0xC1:
        return "xadd";
    case 0xD6:
        return "movq";
    default:
        return "?";
    }
}

// The length of the ModRM byte and what follows it (SIB, displacement),
// 0 when the bytes run out.
uint32_t modrmLength(const uint8_t* p, uint32_t available) {
    if (available < 1) return 0;
    uint8_t modrm = p[0];
    uint8_t mod = modrm >> 6, rm = modrm & 7;
    uint32_t length = 1;
    if (mod != 3 && rm == 4) {
        if (available < 2) return 0;
        uint8_t base = p[1] & 7;
        length = 2;
        if (mod == 0 && base == 5) length += 4;
    } else if (mod == 0 && rm == 5) {
        length += 4; // RIP-relative
    }
    if (mod == 1) length += 1;
    if (mod == 2) length += 4;
    return length <= available ? length : 0;
}

} // namespace

uint32_t kosInstructionLength(const uint8_t* bytes, uint32_t available, const char** mnemonic,
                              int64_t* displacement, bool* relative) {
    if (available > 15) available = 15;
    const char* name = "?";
    bool branch = false;
    int64_t rel = 0;
    bool operandSize16 = false, addressSize32 = false, rep = false;
    uint8_t rex = 0;
    uint32_t i = 0;
    // Prefixes; a REX prefix counts only right before the opcode.
    for (;; ++i) {
        if (i >= available) return 0;
        uint8_t b = bytes[i];
        if ((b & 0xF0) == 0x40) {
            rex = b;
            continue;
        }
        if (OneByte[b] != 'p') break;
        rex = 0;
        if (b == 0x66) operandSize16 = true;
        if (b == 0x67) addressSize32 = true;
        if (b == 0xF3) rep = true;
    }
    bool wide = (rex & 0x08) != 0;
    uint32_t immz = operandSize16 && !wide ? 2 : 4;
    uint8_t op = bytes[i++];
    char kind = OneByte[op];
    uint8_t reg = (i < available) ? (bytes[i] >> 3) & 7 : 0;

    if (kind == 'X') {
        // VEX (C4 three-byte, C5 two-byte) or EVEX (62): every instruction
        // has a ModRM byte; the 0F3A map and a few 0F opcodes take an imm8.
        uint32_t header = op == 0xC5 ? 1 : op == 0xC4 ? 2 : 3;
        if (i + header + 1 > available) return 0;
        uint8_t map = op == 0xC5 ? 1 : (bytes[i] & (op == 0x62 ? 0x07 : 0x1F));
        i += header;
        uint8_t vop = bytes[i++];
        name = op == 0x62 ? "evex" : "vex";
        if (op != 0x62 && map == 1 && vop == 0x77) { // vzeroupper, vzeroall: no ModRM
            if (mnemonic) *mnemonic = name;
            if (relative) *relative = false;
            return i;
        }
        uint32_t m = modrmLength(bytes + i, available - i);
        if (!m) return 0;
        i += m;
        bool imm8 = map == 3 || (map == 1 && ((vop >= 0x70 && vop <= 0x73) || vop == 0xC2 ||
                                              (vop >= 0xC4 && vop <= 0xC6)));
        if (imm8) i += 1;
        if (i > available) return 0;
        if (mnemonic) *mnemonic = name;
        if (relative) *relative = false;
        return i;
    }
    if (kind == '2') {
        if (i >= available) return 0;
        uint8_t op2 = bytes[i++];
        kind = TwoByte[op2];
        name = twoByteName(op2, i < available ? bytes[i] : 0, rep);
        if (kind == '3' || kind == '4') {
            if (i >= available) return 0;
            ++i; // the third opcode byte
            uint32_t m = modrmLength(bytes + i, available - i);
            if (!m) return 0;
            i += m + (kind == '4' ? 1 : 0);
            name = "sse";
            kind = '.';
        } else if (kind == 'J') {
            branch = true;
        }
    } else {
        name = oneByteName(op, reg, rep);
    }

    switch (kind) {
    case 'x':
    case 'p':
        return 0;
    case '.':
        break;
    case 'm':
    case 'M':
    case 'Z':
    case 'f': {
        uint32_t m = modrmLength(bytes + i, available - i);
        if (!m) return 0;
        i += m;
        if (kind == 'M') i += 1;
        if (kind == 'Z') i += immz;
        if (kind == 'f' && reg <= 1) i += op == 0xF6 ? 1 : immz;
        break;
    }
    case 'b':
        i += 1;
        break;
    case 'w':
        i += 2;
        break;
    case 'z':
        i += immz;
        break;
    case 'v':
        i += wide ? 8 : immz;
        break;
    case 'a':
        i += addressSize32 ? 4 : 8;
        break;
    case 'e':
        i += 3;
        break;
    case 'j':
        if (i + 1 > available) return 0;
        rel = int8_t(bytes[i]);
        i += 1;
        branch = true;
        break;
    case 'J': {
        if (i + 4 > available) return 0;
        int32_t value;
        std::memcpy(&value, bytes + i, 4);
        rel = value;
        i += 4;
        branch = true;
        break;
    }
    default:
        return 0;
    }
    if (i > available) return 0;
    if (mnemonic) *mnemonic = name;
    if (displacement) *displacement = rel;
    if (relative) *relative = branch;
    return i;
}

namespace {

void appendText(char* text, uint32_t size, uint32_t& used, const char* add) {
    while (*add && used + 1 < size)
        text[used++] = *add++;
    text[used] = '\0';
}

void appendHex(char* text, uint32_t size, uint32_t& used, uint64_t value, int digits) {
    static const char Hex[] = "0123456789abcdef";
    char buffer[17];
    if (digits > 16) digits = 16;
    for (int d = digits - 1; d >= 0; --d) {
        buffer[d] = Hex[value & 15];
        value >>= 4;
    }
    buffer[digits] = '\0';
    appendText(text, size, used, buffer);
}

} // namespace

bool decodeInstruction(const ucontext_t*, uintptr_t& address, char* text, uint32_t size,
                       int flags) {
    uint8_t bytes[15];
    // The instruction may end on the next page: read up to the page end
    // first, then what of the rest is readable.
    uint32_t first = uint32_t(4096 - (address & 4095));
    if (first > 15) first = 15;
    if (!kos_fault::readMemory(address, bytes, first)) return false;
    uint32_t available = first;
    if (first < 15 && kos_fault::readMemory(address + first, bytes + first, 15 - first))
        available = 15;
    const char* name = "?";
    int64_t displacement = 0;
    bool relative = false;
    uint32_t length = kosInstructionLength(bytes, available, &name, &displacement, &relative);
    if (!length) return false;
    if (text && size) {
        uint32_t used = 0;
        text[0] = '\0';
        if (flags & 1) {
            appendHex(text, size, used, address, 16);
            appendText(text, size, used, "  ");
        }
        for (uint32_t b = 0; b < length; ++b) {
            appendHex(text, size, used, bytes[b], 2);
            appendText(text, size, used, " ");
        }
        // Bytes padded to a column of 15 instructions bytes.
        for (uint32_t b = length; b < 15; ++b)
            appendText(text, size, used, "   ");
        appendText(text, size, used, name);
        if (relative) {
            appendText(text, size, used, " 0x");
            appendHex(text, size, used, uint64_t(int64_t(address + length) + displacement), 16);
        }
    }
    address += length;
    return true;
}

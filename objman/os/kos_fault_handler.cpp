// The fault handler: crash logs written from a signal handler with
// async-signal-safe calls only, then the signal passed on for the core.
#include "kos_fault_handler.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <elf.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <mutex>
#include <poll.h>
#include <sched.h>
#include <setjmp.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysinfo.h>
#include <sys/uio.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <unwind.h>

#include "fault_internal.h"
#include "instruction_decoder.h"
#include "intl_text.h"
#include "kos_config.h"
#include "kos_process.h"
#include "kos_services.h"
#include "kos_version.h"
#include "thread_manager.h"

namespace {

constexpr int FaultSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t AltStackSize = 64 * 1024;
constexpr uint32_t Breakpoint = 0x80000003u;
constexpr uint32_t AccessViolation = 0xC0000005u;
constexpr int MaxFrames = 256;
constexpr uint32_t MaxDumpLines = 2048;
// The program that adds source files and lines to a crash log's stack rows,
// and how long the handler waits for it.
constexpr const char* ResolverName = "crashlines";
constexpr int ResolverMilliseconds = 30000;

// ---------------------------------------------------------------------------
// Settings, read in normal context before any fault

struct Settings {
    bool suppressProcessDump = false;
    bool suppressFaultLog = false;
    bool showBox = false;
    char dumpDirectory[4096] = {}; // ends in "/", or empty
    char corePattern[256] = {};
    char userName[256] = {};
    long utcOffset = 0; // seconds east of UTC
};
Settings settings;

std::mutex& settingsLock() {
    static std::mutex lock;
    return lock;
}

// ---------------------------------------------------------------------------
// Process-wide state of the handler (used under the fault lock)

struct sigaction previousActions[NSIG];
std::atomic<bool> installed{false};
int hLogFile = -1;
bool bStackWalkedOk = false;
bool dumpWritten = false;
bool unwinderReady = false;
std::atomic<int> faultOwner{0};            // thread id holding the fault lock, 0 when free
std::atomic<int> assertingThread{0};       // thread id raising an assertion's breakpoint, or 0
volatile sig_atomic_t assertionLogged = 0; // the assertion's breakpoint wrote the crash log
sigjmp_buf recoveryPoint;
volatile sig_atomic_t recoveryArmed = 0;
volatile uint32_t nestedCode = 0;
int memoryPipe[2] = {-1, -1};
char lineBuffer[1024];
char summary[512];
char resolverPath[4096]; // the source-line resolver beside komos, or empty
thread_local void* ownAltStack = nullptr;

// ---------------------------------------------------------------------------
// Signal-safe basics

long sysTid() {
    return syscall(SYS_gettid);
}

void writeAll(int fd, const char* text, size_t length) {
    while (length) {
        ssize_t n = ::write(fd, text, length);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        text += n;
        length -= size_t(n);
    }
}

void copyText(char* out, size_t size, const char* text) {
    size_t i = 0;
    for (; text && text[i] && i + 1 < size; ++i)
        out[i] = text[i];
    if (size) out[i] = '\0';
}

const char* baseName(const char* path) {
    const char* last = std::strrchr(path, '/');
    return last ? last + 1 : path;
}

// A small printf: flags "-0 +#", width and precision (digits or *), the
// length modifiers hh h l ll z j t, and the conversions d i u x X o c s p %.
// No locale, no allocation. Returns the characters written (without nul).
size_t safeVFormat(char* out, size_t size, const char* format, va_list args) {
    size_t used = 0;
    auto put = [&](char c) {
        if (used + 1 < size) out[used] = c;
        ++used;
    };
    for (const char* f = format; *f; ++f) {
        if (*f != '%') {
            put(*f);
            continue;
        }
        ++f;
        bool left = false, zero = false, plus = false, space = false, alt = false;
        for (;; ++f) {
            if (*f == '-')
                left = true;
            else if (*f == '0')
                zero = true;
            else if (*f == '+')
                plus = true;
            else if (*f == ' ')
                space = true;
            else if (*f == '#')
                alt = true;
            else
                break;
        }
        int width = 0, precision = -1;
        if (*f == '*') {
            width = va_arg(args, int);
            if (width < 0) left = true, width = -width;
            ++f;
        } else {
            while (*f >= '0' && *f <= '9')
                width = width * 10 + (*f++ - '0');
        }
        if (*f == '.') {
            ++f;
            precision = 0;
            if (*f == '*') {
                precision = va_arg(args, int);
                ++f;
            } else {
                while (*f >= '0' && *f <= '9')
                    precision = precision * 10 + (*f++ - '0');
            }
        }
        int longness = 0; // -2 hh, -1 h, 0 int, 1 long and wider
        if (*f == 'h') {
            longness = -1;
            if (*++f == 'h') longness = -2, ++f;
        } else if (*f == 'l') {
            longness = 1;
            if (*++f == 'l') ++f;
        } else if (*f == 'z' || *f == 'j' || *f == 't') {
            longness = 1;
            ++f;
        }
        char conversion = *f;
        if (!conversion) break;
        char digits[32];
        int n = 0;
        const char* prefix = "";
        const char* text = nullptr;
        size_t textLength = 0;
        switch (conversion) {
        case '%':
            put('%');
            continue;
        case 'c':
            digits[0] = char(va_arg(args, int));
            text = digits;
            textLength = 1;
            zero = false;
            break;
        case 's':
            text = va_arg(args, const char*);
            if (!text) text = "(null)";
            while ((precision < 0 || textLength < size_t(precision)) && text[textLength])
                ++textLength;
            zero = false;
            break;
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'p': {
            unsigned long long value;
            bool negative = false;
            if (conversion == 'p') {
                value = reinterpret_cast<uintptr_t>(va_arg(args, void*));
                alt = true;
            } else if (conversion == 'd' || conversion == 'i') {
                long long v = longness > 0 ? va_arg(args, long long) : va_arg(args, int);
                if (longness == -1) v = short(v);
                if (longness == -2) v = static_cast<signed char>(v);
                negative = v < 0;
                value = negative ? 0ull - static_cast<unsigned long long>(v)
                                 : static_cast<unsigned long long>(v);
            } else {
                value = longness > 0 ? va_arg(args, unsigned long long) : va_arg(args, unsigned);
                if (longness == -1) value = static_cast<unsigned short>(value);
                if (longness == -2) value = static_cast<unsigned char>(value);
            }
            unsigned base = (conversion == 'o')                                             ? 8
                            : (conversion == 'd' || conversion == 'i' || conversion == 'u') ? 10
                                                                                            : 16;
            const char* set = conversion == 'X' ? "0123456789ABCDEF" : "0123456789abcdef";
            char reversed[32];
            int count = 0;
            do {
                reversed[count++] = set[value % base];
                value /= base;
            } while (value);
            while (count < precision && count < 30)
                reversed[count++] = '0';
            if (precision >= 0) zero = false;
            for (int i = count - 1; i >= 0; --i)
                digits[n++] = reversed[i];
            if (negative)
                prefix = "-";
            else if (plus && (conversion == 'd' || conversion == 'i'))
                prefix = "+";
            else if (space && (conversion == 'd' || conversion == 'i'))
                prefix = " ";
            else if (alt && base == 16)
                prefix = conversion == 'X' ? "0X" : "0x";
            text = digits;
            textLength = size_t(n);
            break;
        }
        default:
            put('%');
            put(conversion);
            continue;
        }
        size_t prefixLength = std::strlen(prefix);
        size_t total = prefixLength + textLength;
        size_t pad = width > 0 && size_t(width) > total ? size_t(width) - total : 0;
        if (!left && !zero)
            for (size_t i = 0; i < pad; ++i)
                put(' ');
        for (size_t i = 0; i < prefixLength; ++i)
            put(prefix[i]);
        if (!left && zero)
            for (size_t i = 0; i < pad; ++i)
                put('0');
        for (size_t i = 0; i < textLength; ++i)
            put(text[i]);
        if (left)
            for (size_t i = 0; i < pad; ++i)
                put(' ');
    }
    if (size) out[used < size ? used : size - 1] = '\0';
    return used < size ? used : (size ? size - 1 : 0);
}

size_t safeFormat(char* out, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
size_t safeFormat(char* out, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t n = safeVFormat(out, size, format, args);
    va_end(args);
    return n;
}

// Appends to a buffer that holds a nul-terminated text.
void appendFormat(char* out, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void appendFormat(char* out, size_t size, const char* format, ...) {
    size_t used = std::strlen(out);
    if (used + 1 >= size) return;
    va_list args;
    va_start(args, format);
    safeVFormat(out + used, size - used, format, args);
    va_end(args);
}

// A line to standard error (the fault's announcement).
void announce(const char* format, ...) __attribute__((format(printf, 1, 2)));
void announce(const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    size_t n = safeVFormat(line, sizeof line - 1, format, args);
    va_end(args);
    line[n++] = '\n';
    writeAll(2, line, n);
}

// Local time from the offset read beforehand (no zone files in a handler).
struct LocalTime {
    int year, month, day, hour, minute, second;
};

LocalTime localTime(int64_t utc) {
    int64_t t = utc + settings.utcOffset;
    int64_t days = t / 86400, rest = t % 86400;
    if (rest < 0) rest += 86400, --days;
    // Civil date from days since 1970-01-01.
    days += 719468;
    int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    int64_t doe = days - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    LocalTime out;
    out.day = int(doy - (153 * mp + 2) / 5 + 1);
    out.month = int(mp < 10 ? mp + 3 : mp - 9);
    out.year = int(yoe + era * 400 + (out.month <= 2));
    out.hour = int(rest / 3600);
    out.minute = int(rest / 60 % 60);
    out.second = int(rest % 60);
    return out;
}

LocalTime now() {
    timespec ts = {};
    clock_gettime(CLOCK_REALTIME, &ts);
    return localTime(ts.tv_sec);
}

const char* const Months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Creates the directory and its missing parents with mkdir alone.
bool makeDirectories(const char* path) {
    char partial[4096];
    size_t length = std::strlen(path);
    if (length == 0 || length >= sizeof partial) return false;
    for (size_t i = 1; i <= length; ++i) {
        if (path[i] == '/' || path[i] == '\0') {
            std::memcpy(partial, path, i);
            partial[i] = '\0';
            if (mkdir(partial, 0755) != 0 && errno != EEXIST) return false;
        }
    }
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// ---------------------------------------------------------------------------
// Modules: the ELF files mapped into the process, from /proc/self/maps

constexpr int MaxModules = 256;
constexpr int MaxLoads = 16;

struct Module {
    uintptr_t low, high; // lowest start and highest end of its mappings
    uintptr_t base;      // start of the mapping at file offset 0
    bool haveBase;
    char path[512];
    bool examined, elf;
    uintptr_t bias;
    int loadCount;
    struct {
        uint64_t vaddr, memsz;
    } loads[MaxLoads];
    uint64_t symOffset, symCount, strOffset, strSize;
    int64_t mtime;
};
Module modules[MaxModules];
int moduleCount = 0;
char mapsChunk[4096];
char mapsLine[4352];

uint64_t parseHex(const char*& p) {
    uint64_t value = 0;
    for (;; ++p) {
        char c = *p;
        if (c >= '0' && c <= '9')
            value = value * 16 + uint64_t(c - '0');
        else if (c >= 'a' && c <= 'f')
            value = value * 16 + uint64_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F')
            value = value * 16 + uint64_t(c - 'A' + 10);
        else
            return value;
    }
}

void addMapping(const char* line) {
    const char* p = line;
    uint64_t start = parseHex(p);
    if (*p++ != '-') return;
    uint64_t end = parseHex(p);
    if (*p++ != ' ') return;
    p += 4; // permissions
    if (*p++ != ' ') return;
    uint64_t offset = parseHex(p);
    // Device and inode, then the path after blanks.
    for (int field = 0; field < 2; ++field) {
        while (*p == ' ')
            ++p;
        while (*p && *p != ' ')
            ++p;
    }
    while (*p == ' ')
        ++p;
    if (*p != '/') return;
    int index = 0;
    for (; index < moduleCount; ++index)
        if (std::strcmp(modules[index].path, p) == 0) break;
    if (index == moduleCount) {
        if (moduleCount == MaxModules) return;
        Module& m = modules[moduleCount++];
        std::memset(&m, 0, sizeof m);
        copyText(m.path, sizeof m.path, p);
        m.low = start;
        m.high = end;
    }
    Module& m = modules[index];
    if (start < m.low) m.low = start;
    if (end > m.high) m.high = end;
    if (offset == 0 && (!m.haveBase || start < m.base)) {
        m.base = start;
        m.haveBase = true;
    }
}

void loadModules() {
    moduleCount = 0;
    int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    size_t lineLength = 0;
    for (;;) {
        ssize_t n = read(fd, mapsChunk, sizeof mapsChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (ssize_t i = 0; i < n; ++i) {
            char c = mapsChunk[i];
            if (c == '\n') {
                mapsLine[lineLength] = '\0';
                addMapping(mapsLine);
                lineLength = 0;
            } else if (lineLength + 1 < sizeof mapsLine) {
                mapsLine[lineLength++] = c;
            }
        }
    }
    close(fd);
}

bool readAt(int fd, void* out, size_t length, uint64_t offset) {
    size_t done = 0;
    while (done < length) {
        ssize_t n = pread(fd, static_cast<char*>(out) + done, length - done, off_t(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += size_t(n);
    }
    return true;
}

// Reads what the symbol look-up needs from the module's file: its load
// segments and its symbol table (the full one, else the dynamic one).
void examine(Module& m) {
    if (m.examined) return;
    m.examined = true;
    int fd = open(m.path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    Elf64_Ehdr header;
    struct stat st;
    if (fstat(fd, &st) == 0) m.mtime = st.st_mtime;
    if (!readAt(fd, &header, sizeof header, 0) || std::memcmp(header.e_ident, ELFMAG, SELFMAG) ||
        header.e_ident[EI_CLASS] != ELFCLASS64 || header.e_phentsize != sizeof(Elf64_Phdr)) {
        close(fd);
        return;
    }
    bool first = true;
    for (int i = 0; i < header.e_phnum && i < 64; ++i) {
        Elf64_Phdr ph;
        if (!readAt(fd, &ph, sizeof ph, header.e_phoff + uint64_t(i) * sizeof ph)) break;
        if (ph.p_type != PT_LOAD) continue;
        if (first) {
            uint64_t page = ~uint64_t(4095);
            uintptr_t start = m.haveBase ? m.base : m.low;
            m.bias = start - (ph.p_vaddr & page) + (ph.p_offset & page);
            first = false;
        }
        if (m.loadCount < MaxLoads) {
            m.loads[m.loadCount].vaddr = ph.p_vaddr;
            m.loads[m.loadCount].memsz = ph.p_memsz > ph.p_filesz ? ph.p_memsz : ph.p_filesz;
            ++m.loadCount;
        }
    }
    m.elf = !first;
    if (header.e_shentsize == sizeof(Elf64_Shdr)) {
        Elf64_Shdr chosen = {};
        for (int i = 0; i < header.e_shnum && i < 4096; ++i) {
            Elf64_Shdr sh;
            if (!readAt(fd, &sh, sizeof sh, header.e_shoff + uint64_t(i) * sizeof sh)) break;
            if (sh.sh_type == SHT_SYMTAB || (sh.sh_type == SHT_DYNSYM && chosen.sh_type == 0))
                chosen = sh;
        }
        Elf64_Shdr strings;
        if (chosen.sh_type && chosen.sh_entsize == sizeof(Elf64_Sym) &&
            readAt(fd, &strings, sizeof strings,
                   header.e_shoff + chosen.sh_link * sizeof strings)) {
            m.symOffset = chosen.sh_offset;
            m.symCount = chosen.sh_size / sizeof(Elf64_Sym);
            m.strOffset = strings.sh_offset;
            m.strSize = strings.sh_size;
        }
    }
    close(fd);
}

int findModule(uintptr_t address) {
    for (int i = 0; i < moduleCount; ++i)
        if (address >= modules[i].low && address < modules[i].high) return i;
    return -1;
}

Elf64_Sym symbolChunk[64];

// The function symbol that holds the address (else the nearest sized-zero
// one below it): its name, start and size.
bool findSymbol(uintptr_t address, char* name, size_t nameSize, uintptr_t& start, uint64_t& size) {
    int index = findModule(address);
    if (index < 0) return false;
    Module& m = modules[index];
    examine(m);
    if (!m.elf || !m.symCount) return false;
    int fd = open(m.path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    uint64_t relative = address - m.bias;
    bool exact = false, found = false;
    Elf64_Sym best = {};
    for (uint64_t i = 0; i < m.symCount && !exact; i += 64) {
        uint64_t count = m.symCount - i < 64 ? m.symCount - i : 64;
        if (!readAt(fd, symbolChunk, count * sizeof(Elf64_Sym),
                    m.symOffset + i * sizeof(Elf64_Sym)))
            break;
        for (uint64_t k = 0; k < count; ++k) {
            const Elf64_Sym& s = symbolChunk[k];
            int type = ELF64_ST_TYPE(s.st_info);
            if ((type != STT_FUNC && type != STT_GNU_IFUNC && type != STT_NOTYPE) ||
                s.st_shndx == SHN_UNDEF || s.st_value == 0 || s.st_value > relative)
                continue;
            if (s.st_size && relative < s.st_value + s.st_size) {
                best = s;
                exact = found = true;
                break;
            }
            if (!s.st_size && (!found || s.st_value > best.st_value)) {
                best = s;
                found = true;
            }
        }
    }
    bool named = false;
    if (found && best.st_name < m.strSize && nameSize > 1) {
        size_t want = nameSize - 1;
        if (best.st_name + want > m.strSize) want = size_t(m.strSize - best.st_name);
        ssize_t n = pread(fd, name, want, off_t(m.strOffset + best.st_name));
        if (n > 0) {
            name[n] = '\0';
            named = name[0] != '\0';
        }
    }
    close(fd);
    if (!named) return false;
    start = m.bias + best.st_value;
    size = best.st_size;
    return true;
}

// ---------------------------------------------------------------------------
// Exceptions

struct Fault {
    int signal;
    uint32_t code;
    uint64_t parameters[2];
    uintptr_t address; // the instruction
};

uint32_t codeOf(int sig, const siginfo_t* info) {
    int code = info ? info->si_code : 0;
    switch (sig) {
    case SIGSEGV:
        return AccessViolation;
    case SIGBUS:
        return code == BUS_ADRALN ? 0x80000002u : 0xC0000006u;
    case SIGILL:
        return code == ILL_PRVOPC || code == ILL_PRVREG ? 0xC0000096u : 0xC000001Du;
    case SIGFPE:
        switch (code) {
        case FPE_INTDIV:
            return 0xC0000094u;
        case FPE_INTOVF:
            return 0xC0000095u;
        case FPE_FLTDIV:
            return 0xC000008Eu;
        case FPE_FLTOVF:
            return 0xC0000091u;
        case FPE_FLTUND:
            return 0xC0000093u;
        case FPE_FLTRES:
            return 0xC000008Fu;
        case FPE_FLTSUB:
            return 0xC000008Cu;
        default:
            return 0xC0000090u;
        }
    case SIGTRAP:
        return code == TRAP_TRACE ? 0x80000004u : Breakpoint;
    case SIGABRT:
        return 0x40000015u; // fatal application exit
    default:
        return 0xE0000000u | uint32_t(sig);
    }
}

Fault describe(const siginfo_t* info, const ucontext_t* context) {
    Fault fault = {};
    fault.signal = info->si_signo;
    fault.code = codeOf(info->si_signo, info);
    fault.address = uintptr_t(context->uc_mcontext.gregs[REG_RIP]);
    // A fault the kernel raised carries the address touched; the page
    // fault's error code tells a write (bit 1).
    if (fault.code == AccessViolation && info->si_code > 0) {
        fault.parameters[0] = (context->uc_mcontext.gregs[REG_ERR] & 2) ? 1 : 0;
        fault.parameters[1] = reinterpret_cast<uintptr_t>(info->si_addr);
    }
    return fault;
}

const char* exceptionText(const Fault& fault) {
    switch (fault.code) {
    case 0x80000001u:
        return "guard page";
    case 0x80000002u:
        return "data type misalignment";
    case 0x80000003u:
        return "breakpoint";
    case 0x80000004u:
        return "single step";
    case 0xC0000005u:
        return fault.parameters[0] ? "write access violation" : "read access violation";
    case 0xC0000006u:
        return "in page error";
    case 0xC0000008u:
        return "invalid handle";
    case 0xC000001Du:
        return "illegal instruction";
    case 0xC0000025u:
        return "non-continuable exception";
    case 0xC0000026u:
        return "invalid disposition";
    case 0xC000008Cu:
        return "array bounds exceeded";
    case 0xC000008Du:
        return "floating point denormal operand";
    case 0xC000008Eu:
        return "floating point divide by zero";
    case 0xC000008Fu:
        return "floating inexact result";
    case 0xC0000090u:
        return "floating point invalid operation";
    case 0xC0000091u:
        return "floating point overflow";
    case 0xC0000092u:
        return "floating point stack check";
    case 0xC0000093u:
        return "floating point underflow";
    case 0xC0000094u:
        return "integer divide by zero";
    case 0xC0000096u:
        return "privileged instruction";
    case 0xC00000FDu:
        return "stack overflow";
    default: {
        // The system's text for the signal.
        const char* text = sigdescr_np(fault.signal);
        return text ? text : "unknown exception";
    }
    }
}

// A fault within a frame's reach of the stack pointer: the stack is full.
// The memory above the stack pointer is the thread's own stack, so a fault
// there means the pointer has already moved into the guard below it (a
// frame that reserves its space at once and then writes inside it).
bool isStackOverflow(const siginfo_t* info, const ucontext_t* context) {
    if (info->si_code <= 0) return false;
    uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
    uintptr_t sp = uintptr_t(context->uc_mcontext.gregs[REG_RSP]);
    return address + 65536 >= sp && address < sp + 65536;
}

// ---------------------------------------------------------------------------
// The crash log's sections

KSysExceptionHandler* activeLog = nullptr; // the handler writing, under the fault lock

void rule() {
    activeLog->write(
        "============================================================================\r\n");
}

void stars(int count) {
    char line[64];
    int n = 0;
    for (; n < count && n < 60; ++n)
        line[n] = '*';
    line[n] = '\0';
    activeLog->write("%s\r\n", line);
}

// Runs a section; a fault inside it ends the section with the framed line
// and the recovery steps.
template <class Body, class Recover>
void guarded(const char* name, int starCount, Body body, Recover recover) {
    if (sigsetjmp(recoveryPoint, 1) == 0) {
        recoveryArmed = 1;
        body();
        recoveryArmed = 0;
        return;
    }
    recoveryArmed = 0;
    stars(starCount);
    activeLog->write("%s caused an exception (0x%x)\r\n", name, unsigned(nestedCode));
    stars(starCount);
    recover();
}

bool getLogicalAddress(uintptr_t address, char* name, size_t size, uint32_t& section,
                       uint64_t& offset) {
    if (!address) return false;
    int index = findModule(address);
    if (index < 0) return false;
    Module& m = modules[index];
    examine(m);
    if (!m.elf) return false;
    copyText(name, size, baseName(m.path));
    uint64_t relative = address - m.bias;
    for (int i = 0; i < m.loadCount; ++i) {
        if (m.loads[i].vaddr <= relative && relative <= m.loads[i].vaddr + m.loads[i].memsz) {
            section = uint32_t(i + 1);
            offset = relative - m.loads[i].vaddr;
            return true;
        }
    }
    return false;
}

void logSystemInfo() {
    rule();
    activeLog->write("* System Information *\r\n");
    rule();
    activeLog->write("User Name:\t\t%s\r\n", settings.userName);
    utsname names;
    if (uname(&names) == 0) {
        activeLog->write("Computer Name:\t\t%s\r\n", names.nodename);
        const char* p = names.release;
        int parts[3] = {0, 0, 0};
        for (int i = 0; i < 3 && *p; ++i) {
            while (*p >= '0' && *p <= '9')
                parts[i] = parts[i] * 10 + (*p++ - '0');
            if (*p == '.')
                ++p;
            else
                break;
        }
        activeLog->write("Windoze Version:\t%d.%02d build %04d (%s %s)\r\n", parts[0], parts[1],
                         parts[2] & 0xFFFF, names.sysname, names.release);
    }
    // The first processor of /proc/cpuinfo.
    static char cpu[4096];
    int fd = open("/proc/cpuinfo", O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, cpu, sizeof cpu - 1);
        close(fd);
        cpu[n > 0 ? n : 0] = '\0';
        char* end = std::strstr(cpu, "\n\n");
        if (end) *end = '\0';
        const char* fields[5] = {"vendor_id", "cpu family", "model", "stepping", "model name"};
        const char* values[5] = {nullptr, nullptr, nullptr, nullptr, nullptr};
        for (char* line = cpu; line && *line;) {
            char* next = std::strchr(line, '\n');
            if (next) *next++ = '\0';
            char* colon = std::strchr(line, ':');
            if (colon) {
                char* key_end = colon;
                while (key_end > line && (key_end[-1] == ' ' || key_end[-1] == '\t'))
                    --key_end;
                *key_end = '\0';
                const char* value = colon + 1;
                while (*value == ' ')
                    ++value;
                for (int i = 0; i < 5; ++i)
                    if (!values[i] && std::strcmp(line, fields[i]) == 0) values[i] = value;
            }
            line = next;
        }
        if (values[1] && values[2] && values[3])
            activeLog->write("CPU model:\t\tx86_64 Family %s Model %s Stepping %s, %s\r\n",
                             values[1], values[2], values[3], values[0] ? values[0] : "");
        if (values[4]) activeLog->write("CPU name:\t\t%s\r\n", values[4]);
    }
    cpu_set_t mask;
    CPU_ZERO(&mask);
    long got = syscall(SYS_sched_getaffinity, 0, sizeof mask, &mask);
    int cpus = 0;
    unsigned low = 0;
    if (got > 0) {
        for (int i = 0; i < CPU_SETSIZE; ++i)
            if (CPU_ISSET(i, &mask)) {
                ++cpus;
                if (i < 32) low |= 1u << i;
            }
    }
    activeLog->write("Number of CPUs:\t\t%d\r\n", cpus);
    activeLog->write("Active proc mask:\t%u\r\n", low);
    activeLog->write("Page size:\t\t%u\r\n", 4096u);
    activeLog->write("Min app address:\t%lx\r\n", 0x10000ul);
    activeLog->write("Max app address:\t%lx\r\n", 0x7ffffffeffful);
    struct sysinfo info;
    if (sysinfo(&info) == 0) {
        unsigned long long unit = info.mem_unit ? info.mem_unit : 1;
        unsigned long long totalVirtual = 0x7ffffffff000ull, used = 0;
        int statm = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
        if (statm >= 0) {
            char text[64] = {};
            ssize_t n = read(statm, text, sizeof text - 1);
            close(statm);
            for (ssize_t i = 0; i < n && text[i] >= '0' && text[i] <= '9'; ++i)
                used = used * 10 + unsigned(text[i] - '0');
            used *= 4096;
        }
        activeLog->write("Memory Stats:\t\ttotal physical=%llu, avail physical=%llu\r\n\t\t\ttotal "
                         "virtual=%llu, avail virtual=%llu\r\n",
                         info.totalram * unit, (info.freeram + info.bufferram) * unit, totalVirtual,
                         used < totalVirtual ? totalVirtual - used : 0ull);
    }
    activeLog->write("\r\n");
}

void displayRegisters(const ucontext_t* context) {
    const greg_t* r = context->uc_mcontext.gregs;
    auto u = [](greg_t value) { return static_cast<unsigned long>(value); };
    uint64_t segments = uint64_t(r[REG_CSGSFS]);
    rule();
    activeLog->write("* Registers *\r\n");
    rule();
    activeLog->write("\r\n");
    activeLog->write("rax=%016lx  rbx=%016lx  rcx=%016lx  rdx=%016lx  rsi=%016lx  rdi=%016lx\r\n",
                     u(r[REG_RAX]), u(r[REG_RBX]), u(r[REG_RCX]), u(r[REG_RDX]), u(r[REG_RSI]),
                     u(r[REG_RDI]));
    activeLog->write("r8=%016lx  r9=%016lx  r10=%016lx  r11=%016lx  r12=%016lx  r13=%016lx  "
                     "r14=%016lx  r15=%016lx\r\n",
                     u(r[REG_R8]), u(r[REG_R9]), u(r[REG_R10]), u(r[REG_R11]), u(r[REG_R12]),
                     u(r[REG_R13]), u(r[REG_R14]), u(r[REG_R15]));
    activeLog->write("ss:rsp=%04x:%016lx  rbp=%016lx\r\n", unsigned((segments >> 48) & 0xFFFF),
                     u(r[REG_RSP]), u(r[REG_RBP]));
    activeLog->write("ds=%04x  es=%04x  fs=%04x  gs=%04x\r\n", 0u, 0u,
                     unsigned((segments >> 32) & 0xFFFF), unsigned((segments >> 16) & 0xFFFF));
    activeLog->write("Flags:%08x\r\n", unsigned(r[REG_EFL]));
    activeLog->write("\r\n");
    activeLog->write("Fault @ cs:rip=%04x:%016lx\r\n", unsigned(segments & 0xFFFF), u(r[REG_RIP]));
    activeLog->write("\r\n");
}

bool readWord(uintptr_t address, uint64_t& value) {
    return kos_fault::readMemory(address, &value, sizeof value);
}

void dumpStackFrame(uintptr_t sp, uintptr_t bp) {
    uintptr_t first = sp & ~uintptr_t(15);
    uint64_t lines = bp > first ? ((bp - first) + 31) / 32 : 0;
    if (lines > MaxDumpLines) {
        stars(50);
        activeLog->write("stack dump limited to 0x%x (0x%lx)\r\n", MaxDumpLines,
                         static_cast<unsigned long>(lines));
        stars(50);
        lines = MaxDumpLines;
    }
    activeLog->write("StkFrame\r\n");
    for (uint64_t line = 0; line < lines; ++line) {
        uintptr_t at = first + line * 32;
        char text[256];
        text[0] = '\0';
        appendFormat(text, sizeof text, "%08lx   ", static_cast<unsigned long>(at));
        int readable = 0;
        for (int w = 0; w < 4; ++w) {
            uintptr_t address = at + uintptr_t(w) * 8;
            uint64_t value;
            if (!readWord(address, value)) continue;
            ++readable;
            unsigned long v = static_cast<unsigned long>(value);
            if (address == sp)
                appendFormat(text, sizeof text, "<%016lx  ", v);
            else if (address == bp - 8)
                appendFormat(text, sizeof text, "%016lx*>", v);
            else if (address == sp - 8)
                appendFormat(text, sizeof text, "%016lx*", v);
            else
                appendFormat(text, sizeof text, "%016lx  ", v);
        }
        // The stack ends where nothing more can be read.
        if (!readable) break;
        activeLog->write("%s\r\n", text);
    }
    activeLog->write("\r\n");
}

// The symbolic walk: the unwinder from the handler's own frame, through the
// signal frame, from the interrupted instruction on. Each row pairs a frame's
// address (the interrupted instruction, then the return addresses) with the
// function and module that hold it.
struct Walk {
    uintptr_t pc;
    bool started;
    bool withValues;
    int frames;
};
Walk walk;
char symbolName[256];
char moduleName[256];

void writeFrame(uintptr_t pc, uintptr_t cfa, bool exact) {
    ++walk.frames;
    char text[1024];
    text[0] = '\0';
    appendFormat(text, sizeof text, "%08lx %08lx", static_cast<unsigned long>(cfa),
                 static_cast<unsigned long>(pc));
    // A return address may lie just past the end of its call's function: the
    // call itself is the byte before it.
    uintptr_t lookup = exact ? pc : pc - 1;
    uintptr_t start = 0;
    uint64_t size = 0;
    uint32_t section = 0;
    uint64_t offset = 0;
    if (findSymbol(lookup, symbolName, sizeof symbolName, start, size)) {
        appendFormat(text, sizeof text, " %s +0x%lx", symbolName,
                     static_cast<unsigned long>(pc - start));
        int index = findModule(lookup);
        if (index >= 0) appendFormat(text, sizeof text, " in %s", baseName(modules[index].path));
    } else if (getLogicalAddress(lookup, moduleName, sizeof moduleName, section, offset)) {
        // Set apart from the address (the two would run together).
        appendFormat(text, sizeof text, " %04x:%08lx %s", section,
                     static_cast<unsigned long>(offset + (lookup != pc ? 1 : 0)), moduleName);
    }
    activeLog->write("%s\r\n", text);
    if (walk.withValues) {
        uint64_t words[4] = {0, 0, 0, 0};
        for (int i = 0; i < 4; ++i)
            readWord(cfa + uintptr_t(i) * 8, words[i]);
        activeLog->write("Possible params: [%08lx, %08lx, %08lx, %08lx]\r\n",
                         static_cast<unsigned long>(words[0]), static_cast<unsigned long>(words[1]),
                         static_cast<unsigned long>(words[2]),
                         static_cast<unsigned long>(words[3]));
    }
}

_Unwind_Reason_Code walkStep(_Unwind_Context* context, void*) {
    int before = 0;
    uintptr_t ip = _Unwind_GetIPInfo(context, &before);
    uintptr_t cfa = _Unwind_GetCFA(context);
    if (!walk.started) {
        if (!(before && ip == walk.pc)) return _URC_NO_REASON;
        walk.started = true;
    }
    if (!ip) {
        // A jump to address 0: its row, and no caller to be found.
        if (before) writeFrame(ip, cfa, true);
        return _URC_END_OF_STACK;
    }
    // The interrupted instruction (a signal frame's address is exact), then
    // the return addresses.
    writeFrame(ip, cfa, before != 0);
    return walk.frames >= MaxFrames ? _URC_END_OF_STACK : _URC_NO_REASON;
}

void stackTrace(KSysExceptionHandler&, const ucontext_t* context, bool withValues) {
    activeLog->write("StkFrame ReturnAddr\r\n");
    walk = Walk{};
    walk.pc = uintptr_t(context->uc_mcontext.gregs[REG_RIP]);
    walk.withValues = withValues;
    auto noFrames = [] {
        if (walk.frames == 0)
            activeLog->write("\r\n*** Cannot glark stack structure from Exception record address "
                             "information *\r\n");
    };
    guarded(
        "stackTrace", 51,
        [] {
            _Unwind_Backtrace(walkStep, nullptr);
            if (walk.frames == 0)
                activeLog->write(
                    "\r\n*** Cannot glark stack structure from Exception record address "
                    "information *\r\n");
            activeLog->write("\r\n");
        },
        [&] {
            bStackWalkedOk = false;
            noFrames();
            activeLog->write("\r\n");
        });
}

// The frame-pointer chain.
void rawStackTrace(const ucontext_t* context) {
    rule();
    activeLog->write("* Simple Stack Trace *\r\n");
    rule();
    activeLog->write("StkFrame ReturnAddr Possible Parameters:\t\t\t\t\tLogical addr  Module\r\n");
    static int frames;
    frames = 0;
    auto noFrames = [] {
        if (frames == 0)
            activeLog->write("\r\n* Cannot glark stack structure from Exception record address "
                             "information *\r\n");
    };
    guarded(
        "nrawStackTrace", 43,
        [&] {
            uintptr_t pc = uintptr_t(context->uc_mcontext.gregs[REG_RIP]);
            uintptr_t frame = uintptr_t(context->uc_mcontext.gregs[REG_RBP]);
            if (pc < 0x10000)
                activeLog->write("\r\n*** Suspicious instruction pointer: %08lx *\r\n",
                                 static_cast<unsigned long>(pc));
            if (frame % 8) {
                activeLog->write("\r\n*** Invalid stack frame address: %08lx *\r\n",
                                 static_cast<unsigned long>(frame));
            } else {
                for (int step = 0; step < 4096; ++step) {
                    uint64_t link[2];
                    if (!kos_fault::readMemory(frame, link, sizeof link)) break;
                    ++frames;
                    char text[512];
                    text[0] = '\0';
                    appendFormat(text, sizeof text, "%08lx %08lx",
                                 static_cast<unsigned long>(frame),
                                 static_cast<unsigned long>(link[1]));
                    uint64_t p[6];
                    if (kos_fault::readMemory(frame + 16, p, 32)) {
                        appendFormat(
                            text, sizeof text, "   [%08lx, %08lx, %08lx, %08lx",
                            static_cast<unsigned long>(p[0]), static_cast<unsigned long>(p[1]),
                            static_cast<unsigned long>(p[2]), static_cast<unsigned long>(p[3]));
                        if (readWord(frame + 48, p[4]))
                            appendFormat(text, sizeof text, ", %08lx",
                                         static_cast<unsigned long>(p[4]));
                        if (readWord(frame + 56, p[5]))
                            appendFormat(text, sizeof text, ", %08lx",
                                         static_cast<unsigned long>(p[5]));
                        appendFormat(text, sizeof text, "]");
                    } else {
                        appendFormat(text, sizeof text, "%27s", "");
                    }
                    uint32_t section = 0;
                    uint64_t offset = 0;
                    if (pc > 0x10000 &&
                        getLogicalAddress(pc, moduleName, sizeof moduleName, section, offset))
                        appendFormat(text, sizeof text, " %04x:%08lx %s", section,
                                     static_cast<unsigned long>(offset), moduleName);
                    activeLog->write("%s\r\n", text);
                    pc = uintptr_t(link[1]);
                    uintptr_t next = uintptr_t(link[0]);
                    if (next % 8 || next <= frame) break;
                    frame = next;
                }
            }
            if (frames == 0)
                activeLog->write("\r\n* Cannot glark stack structure from Exception record address "
                                 "information *\r\n");
            activeLog->write("\r\n");
        },
        [&] {
            noFrames();
            activeLog->write("\r\n");
        });
}

void dumpMemory(uintptr_t from, uintptr_t to) {
    uintptr_t first = from & ~uintptr_t(15);
    uint64_t lines = to > first ? ((to - first) + 15) / 16 : 0;
    if (lines > MaxDumpLines) {
        stars(50);
        activeLog->write("stack dump limited to 0x%x (0x%lx)\r\n", MaxDumpLines,
                         static_cast<unsigned long>(lines));
        stars(50);
        lines = MaxDumpLines;
    }
    for (uint64_t line = 0; line < lines; ++line) {
        uintptr_t at = first + line * 16;
        uint8_t bytes[16];
        if (!kos_fault::readMemory(at, bytes, sizeof bytes)) break;
        char text[160];
        text[0] = '\0';
        appendFormat(text, sizeof text, "%08lx  ", static_cast<unsigned long>(at));
        for (int i = 0; i < 16; ++i) {
            uintptr_t address = at + uintptr_t(i);
            if (address == from)
                appendFormat(text, sizeof text, "[%02x ", bytes[i]);
            else if (address + 1 == to)
                appendFormat(text, sizeof text, "%02x]", bytes[i]);
            else if (address + 1 == from)
                appendFormat(text, sizeof text, "%02x", bytes[i]);
            else
                appendFormat(text, sizeof text, "%02x ", bytes[i]);
            if (i == 7) appendFormat(text, sizeof text, " ");
        }
        for (int i = 0; i < 16; ++i)
            appendFormat(text, sizeof text, "%c",
                         bytes[i] >= 0x20 && bytes[i] < 0x7F ? char(bytes[i]) : '.');
        activeLog->write("%s\r\n", text);
    }
}

void logStackDump(const ucontext_t* context) {
    uintptr_t sp = uintptr_t(context->uc_mcontext.gregs[REG_RSP]);
    uintptr_t bp = uintptr_t(context->uc_mcontext.gregs[REG_RBP]);
    rule();
    activeLog->write("* Raw Stack Dump *\r\n");
    rule();
    guarded(
        "logStackDump", 46,
        [&] {
            activeLog->write("Top of Stack Frame Esp-Ebp (%08lx-%08lx)\r\n",
                             static_cast<unsigned long>(sp), static_cast<unsigned long>(bp));
            dumpMemory(sp, bp);
            activeLog->write("\r\nTop of Stack (%08lx-%08lx)\r\n", static_cast<unsigned long>(bp),
                             static_cast<unsigned long>(bp + 256));
            dumpMemory(bp, bp + 256);
            activeLog->write("\r\n");
        },
        [] { activeLog->write("\r\n"); });
}

void logDisassembly(const ucontext_t* context) {
    uintptr_t pc = uintptr_t(context->uc_mcontext.gregs[REG_RIP]);
    uint8_t probe;
    if (pc == 0 || !kos_fault::readMemory(pc, &probe, 1)) {
        rule();
        activeLog->write("* Exception record contains an invalid instruction address *\r\n");
        rule();
        activeLog->write("\r\n");
        return;
    }
    rule();
    activeLog->write("* Failing Instruction Sequence *\r\n");
    rule();
    activeLog->write("\r\n");
    guarded(
        "logDisassembly", 48,
        [&] {
            // The function around the address, else 100 bytes around it.
            static char function[256];
            uintptr_t start = 0, end = 0;
            uint64_t size = 0;
            if (findSymbol(pc, function, sizeof function, start, size) && pc - start < 65536) {
                end = size ? start + size : pc + 100;
            } else {
                copyText(function, sizeof function, "<unknown>");
                start = pc - 50;
                end = start + 100;
            }
            activeLog->write("function: %s, start address=x%08lx\r\n\r\n", function,
                             static_cast<unsigned long>(start));
            // Synchronise: find the instruction that begins at the address,
            // starting one byte later each time it is missed.
            static char text[1024];
            long found = -1;
            uintptr_t origin = start;
            for (; origin <= pc && found < 0; ++origin) {
                uintptr_t at = origin;
                for (long index = 0; at < end; ++index) {
                    if (at == pc) {
                        found = index;
                        break;
                    }
                    if (at > pc || !decodeInstruction(context, at, text, sizeof text, 1)) break;
                }
                if (found >= 0) break;
            }
            if (found >= 0) {
                uintptr_t at = origin;
                long firstShown = found - 20 > 0 ? found - 20 : 0;
                for (long index = 0; at < end && index <= found + 21; ++index) {
                    bool faulting = at == pc;
                    if (!decodeInstruction(context, at, text, sizeof text, 1)) break;
                    if (index < firstShown) continue;
                    if (faulting) {
                        activeLog->write(">>>>>>>>>>>>>> Faulting Instruction "
                                         ">>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>>\r\n");
                        activeLog->write("===> %s\r\n", text);
                        activeLog->write(
                            "<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<<"
                            "<<<<<\r\n");
                    } else {
                        activeLog->write("     %s\r\n", text);
                    }
                }
            }
            activeLog->write("\r\n");
        },
        [] { activeLog->write("\r\n"); });
}

void logModuleInfo() {
    rule();
    activeLog->write("* Process Module List *\r\n");
    rule();
    activeLog->write("\r\n");
    activeLog->write("Base\t   Limit\tVersion\t\tTimestamp\t\tPath\r\n");
    guarded(
        "displayModuleInfo", 51,
        [] {
            for (int i = 0; i < moduleCount; ++i) {
                Module& m = modules[i];
                examine(m);
                if (!m.elf) continue;
                char stamp[64] = "";
                if (m.mtime) {
                    LocalTime t = localTime(m.mtime);
                    safeFormat(stamp, sizeof stamp, "%d%s%d %02d:%02d:%02d", t.day,
                               Months[t.month - 1], t.year, t.hour, t.minute, t.second);
                }
                // The version reader maps the file with plain system calls
                // and allocates nothing; a file without a version gives zeros.
                KosModuleVersion version;
                kosReadModuleVersion(m.path, version);
                activeLog->write("0x%08lx-0x%08lx  %d.%02d.%04d.%04d  %s\t%s\r\n",
                                 static_cast<unsigned long>(m.low),
                                 static_cast<unsigned long>(m.high), int(version.major),
                                 int(version.minor), int(version.build), int(version.fourth), stamp,
                                 m.path);
            }
        },
        [] {});
}

// ---------------------------------------------------------------------------
// Source lines

// Runs the resolver on the written crash log and waits for it, a bounded
// time. Reading debug information allocates and takes locks, which a signal
// handler must not (the fault may lie in the allocator or hold its lock), so
// it happens in a fresh program; fork (as the raw system call, which runs no
// fork handlers) and execve are safe here. The process is still alive, so
// the module files are the ones it mapped.
void resolveSourceLines(const char* logPath) {
    if (!resolverPath[0] || !logPath[0]) return;
    static char* arguments[3];
    arguments[0] = resolverPath;
    arguments[1] = const_cast<char*>(logPath);
    arguments[2] = nullptr;
    long pid = syscall(SYS_fork);
    if (pid < 0) return;
    if (pid == 0) {
        syscall(SYS_execve, resolverPath, arguments, environ);
        syscall(SYS_exit_group, 127);
    }
    // Until it ends, or the time is up.
    bool ended = false;
    int pidfd = int(syscall(SYS_pidfd_open, pid_t(pid), 0));
    if (pidfd >= 0) {
        pollfd wait = {pidfd, POLLIN, 0};
        int n;
        do
            n = poll(&wait, 1, ResolverMilliseconds);
        while (n < 0 && errno == EINTR);
        ended = n > 0;
        close(pidfd);
    } else {
        for (int waited = 0; waited < ResolverMilliseconds && !ended; waited += 10) {
            int status;
            long r = waitpid(pid_t(pid), &status, WNOHANG);
            ended = r == pid || (r < 0 && errno == ECHILD);
            if (ended) return;
            timespec step = {0, 10 * 1000 * 1000};
            nanosleep(&step, nullptr);
        }
    }
    if (!ended) {
        announce("*** source lines not resolved in time ***");
        kill(pid_t(pid), SIGKILL);
    }
    int status;
    while (waitpid(pid_t(pid), &status, 0) < 0 && errno == EINTR) {
    }
}

// ---------------------------------------------------------------------------
// The signal entry

int lockFault(int tid) {
    for (;;) {
        int expected = 0;
        if (faultOwner.compare_exchange_strong(expected, tid)) return 0;
        syscall(SYS_futex, reinterpret_cast<int*>(&faultOwner), FUTEX_WAIT_PRIVATE, expected,
                nullptr, nullptr, 0);
    }
}

void unlockFault() {
    faultOwner.store(0);
    syscall(SYS_futex, reinterpret_cast<int*>(&faultOwner), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr,
            nullptr, 0);
}

bool previousIsDefault(int sig) {
    const struct sigaction& previous = previousActions[sig];
    return !(previous.sa_flags & SA_SIGINFO) && previous.sa_handler == SIG_DFL;
}

// Lets the kernel write a core when the signal ends the process: the core
// limit raised to its hard limit and the process made dumpable.
bool prepareCore() {
    announce(">>> Process Dump requested <<<");
    rlimit limit;
    if (getrlimit(RLIMIT_CORE, &limit) != 0 || limit.rlim_max == 0 || !settings.corePattern[0]) {
        announce("*** Process Dump not possible ***");
        return false;
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_CORE, &limit);
    prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    announce(">>> Dumping %s .... core pattern \"%s\"%s%s", "Process memory and O/S handles",
             settings.corePattern, kos_fault::patternIsRelative(settings.corePattern) ? " in " : "",
             kos_fault::patternIsRelative(settings.corePattern) ? settings.dumpDirectory : "");
    return true;
}

void onFault(int sig, siginfo_t* info, void* raw);

// Hands the signal to the disposition installed before ours.
void passOn(int sig, const siginfo_t* info) {
    sigaction(sig, &previousActions[sig], nullptr);
    if (previousIsDefault(sig)) {
        if (settings.suppressProcessDump) {
            rlimit limit;
            if (getrlimit(RLIMIT_CORE, &limit) == 0) {
                limit.rlim_cur = 0;
                setrlimit(RLIMIT_CORE, &limit);
            }
        } else if (dumpWritten && settings.dumpDirectory[0] &&
                   kos_fault::patternIsRelative(settings.corePattern) &&
                   makeDirectories(settings.dumpDirectory)) {
            // A relative core pattern names a file in the current folder.
            if (chdir(settings.dumpDirectory) != 0) {
            }
        }
    }
    // A faulting instruction runs again and meets the previous disposition;
    // a signal that was sent, and a trap the processor has passed, are
    // raised again.
    if (info->si_code <= 0 || sig == SIGTRAP || sig == SIGABRT) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, sig);
        pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        syscall(SYS_tgkill, getpid(), sysTid(), sig);
    }
}

void onFault(int sig, siginfo_t* info, void* raw) {
    int savedErrno = errno;
    const ucontext_t* context = static_cast<const ucontext_t*>(raw);
    int tid = int(sysTid());
    if (faultOwner.load() == tid) {
        // A fault inside the handler's own work.
        if (recoveryArmed) {
            nestedCode = codeOf(sig, info);
            siglongjmp(recoveryPoint, 1);
        }
        signal(sig, SIG_DFL);
        if (info->si_code <= 0) syscall(SYS_tgkill, getpid(), tid, sig);
        errno = savedErrno;
        return;
    }
    if (sig == SIGSEGV && isStackOverflow(info, context)) {
        passOn(sig, info);
        errno = savedErrno;
        return;
    }
    // The breakpoint of a failed assertion (assertionBreakpoint): its dump
    // is already asked for, and it comes back to the assertion, which ends
    // the process.
    bool assertion = sig == SIGTRAP && info->si_code == SI_TKILL && info->si_pid == getpid() &&
                     assertingThread.load() == tid;
    lockFault(tid);
    KSysExceptionHandler& handler = KSysExceptionHandler::instance();
    if (!assertion && !dumpWritten && !handler.isHandled() && !settings.suppressProcessDump &&
        previousIsDefault(sig))
        dumpWritten = prepareCore();
    bool wasHandled = handler.isHandled();
    if (!settings.suppressFaultLog) handler.handler(info, context, true);
    if (assertion) assertionLogged = !wasHandled && handler.isHandled();
    unlockFault();
    if (!assertion) passOn(sig, info);
    errno = savedErrno;
}

_Unwind_Reason_Code countFrame(_Unwind_Context*, void* count) {
    ++*static_cast<int*>(count);
    return _URC_NO_REASON;
}

void threadEntry(ThreadEntryReason reason) {
    if (reason == ThreadAttach)
        KSysExceptionHandler::prepareThread();
    else
        KSysExceptionHandler::releaseThread();
}

alignas(KSysExceptionHandler) unsigned char handlerStorage[sizeof(KSysExceptionHandler)];

// Made and installed while komos loads, after the command line chose the
// ini file; out of the way again when komos unloads.
struct Installer {
    Installer() { KSysExceptionHandler::instance().install(); }
    ~Installer() { KSysExceptionHandler::instance().finalize(); }
};
__attribute__((init_priority(120))) Installer installer;

} // namespace

// ---------------------------------------------------------------------------
// Memory reads through the kernel

namespace kos_fault {

bool readMemory(uintptr_t address, void* out, size_t length) {
    if (length == 0) return true;
    if (address + length < address) return false;
    int saved = errno;
    iovec local{out, length};
    iovec remote{reinterpret_cast<void*>(address), length};
    ssize_t n = syscall(SYS_process_vm_readv, getpid(), &local, 1, &remote, 1, 0);
    bool ok = n == ssize_t(length);
    // Where the call is not allowed, a pipe tells readable memory: the
    // kernel refuses to write from an address it cannot read.
    if (n < 0 && (errno == ENOSYS || errno == EPERM) && memoryPipe[1] >= 0) {
        ok = true;
        for (size_t done = 0; ok && done < length;) {
            size_t chunk = length - done < 4096 ? length - done : 4096;
            ssize_t put =
                ::write(memoryPipe[1], reinterpret_cast<const char*>(address) + done, chunk);
            if (put > 0) {
                ssize_t got = read(memoryPipe[0], static_cast<char*>(out) + done, size_t(put));
                (void)got;
            }
            ok = put == ssize_t(chunk);
            done += chunk;
        }
    }
    errno = saved;
    return ok;
}

} // namespace kos_fault

// ---------------------------------------------------------------------------
// The handler object

KSysExceptionHandler& KSysExceptionHandler::instance() {
    static KSysExceptionHandler* handler = ::new (handlerStorage) KSysExceptionHandler();
    return *handler;
}

KSysExceptionHandler::KSysExceptionHandler() = default;

KSysExceptionHandler::~KSysExceptionHandler() {
    finalize();
}

bool KSysExceptionHandler::install() {
    if (installed.exchange(true)) return false;
    readSettings(false);
    char folder[4096];
    kosGetInstallDirectory(folder, sizeof folder);
    safeFormat(resolverPath, sizeof resolverPath, "%s/%s", folder, ResolverName);
    if (access(resolverPath, X_OK) != 0) resolverPath[0] = '\0';
    if (memoryPipe[0] < 0 && pipe2(memoryPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        memoryPipe[0] = memoryPipe[1] = -1;
    // The unwinder sets itself up at its first use: not in a handler.
    int frames = 0;
    _Unwind_Backtrace(countFrame, &frames);
    unwinderReady = frames > 0;
    prepareThread();
    ThreadManager::registerThreadEntryCallBack(threadEntry);
    struct sigaction action = {};
    action.sa_sigaction = onFault;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
    sigemptyset(&action.sa_mask);
    for (int sig : FaultSignals)
        sigaction(sig, &action, &previousActions[sig]);
    return true;
}

void KSysExceptionHandler::finalize() {
    if (!installed.exchange(false)) return;
    for (int sig : FaultSignals) {
        struct sigaction current;
        // Only where ours is still in place: a later handler stays.
        if (sigaction(sig, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) &&
            current.sa_sigaction == onFault)
            sigaction(sig, &previousActions[sig], nullptr);
    }
    ThreadManager::unregisterThreadEntryCallBack(threadEntry);
}

void KSysExceptionHandler::readSettings(bool update) {
    std::lock_guard<std::mutex> hold(settingsLock());
    const char* ini = getIniFileName();
    const char* section = "FaultHandling";
    settings.suppressProcessDump =
        getIniFileBooleanParam(ini, section, "SuppressProcessDump", false, update);
    settings.suppressFaultLog =
        getIniFileBooleanParam(ini, section, "SuppressFaultLog", false, update);
    char value[PATH_MAX];
    getIniFileStringParam(ini, section, "CrashLogDirectory", "CrashLogs", update, value, 261);
    copyText(crashLogDirectory_, sizeof crashLogDirectory_,
             kos_fault::resolveDirectory(value, false).c_string());
    getIniFileStringParam(ini, section, "ProcessDumpDirectory", "ProcessDumps", update, value,
                          sizeof value);
    copyText(settings.dumpDirectory, sizeof settings.dumpDirectory,
             kos_fault::resolveDirectory(value, false).c_string());
    // Never written back here: at start-up the ini file gains only the keys
    // setIniFileName itself adds; the box setting is written by the first
    // failed assertion, and a signal handler can't write the ini file.
    getIniFileStringParam(ini, section, "ShowMessageBox", "true", false, value, 20);
    settings.showBox = intlStricmpFixed(value, "QuietlyDisguised") == 0;
    if (update) {
        // Keys of earlier versions go.
        for (const char* obsolete : {"SuppressVorelLog", "AutoInvokeJustInTimeDebugger"}) {
            getIniFileStringParam(ini, section, obsolete, "\x01", false, value, sizeof value);
            if (std::strcmp(value, "\x01") != 0) setIniStringParam(section, obsolete, nullptr);
        }
    }

    KelpTextString program = kosGetProgramPath();
    const char* path = program.c_string();
    const char* last = std::strrchr(path, '/');
    size_t folder = last ? size_t(last - path) : 0;
    if (folder >= sizeof programDirectory_) folder = sizeof programDirectory_ - 1;
    std::memcpy(programDirectory_, path, folder);
    programDirectory_[folder] = '\0';
    copyText(programFileName_, sizeof programFileName_, last ? last + 1 : path);
    uint32_t size = sizeof settings.userName;
    if (!kosGetUserName(settings.userName, size)) settings.userName[0] = '\0';
    copyText(settings.corePattern, sizeof settings.corePattern,
             kos_fault::corePattern().c_string());
    time_t t = time(nullptr);
    tm local;
    if (localtime_r(&t, &local)) settings.utcOffset = local.tm_gmtoff;
}

bool KSysExceptionHandler::isWatsonOrVorelDumpEnabled() {
    return settings.corePattern[0] == '|';
}

void KSysExceptionHandler::prepareThread() {
    stack_t current;
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    // A guard page below the stack.
    void* memory = mmap(nullptr, AltStackSize + 4096, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    mprotect(memory, 4096, PROT_NONE);
    stack_t stack = {};
    stack.ss_sp = static_cast<char*>(memory) + 4096;
    stack.ss_size = AltStackSize;
    if (sigaltstack(&stack, nullptr) != 0) {
        munmap(memory, AltStackSize + 4096);
        return;
    }
    ownAltStack = memory;
}

void KSysExceptionHandler::releaseThread() {
    if (!ownAltStack) return;
    stack_t current;
    if (sigaltstack(nullptr, &current) == 0 &&
        current.ss_sp == static_cast<char*>(ownAltStack) + 4096) {
        if (current.ss_flags & SS_ONSTACK) return;
        stack_t off = {};
        off.ss_flags = SS_DISABLE;
        sigaltstack(&off, nullptr);
    }
    munmap(ownAltStack, AltStackSize + 4096);
    ownAltStack = nullptr;
}

bool KSysExceptionHandler::assertionBreakpoint(bool& crashLogWritten) {
    crashLogWritten = false;
    int tid = int(sysTid());
    // Not again from inside the dump or the handler's own work.
    if (assertingThread.load() == tid || faultOwner.load() == tid) return false;
    struct sigaction current;
    if (!installed.load() || sigaction(SIGTRAP, nullptr, &current) != 0 ||
        !(current.sa_flags & SA_SIGINFO) || current.sa_sigaction != onFault)
        return false;
    static std::mutex oneAtATime;
    std::lock_guard<std::mutex> hold(oneAtATime);
    assertingThread.store(tid);

    // The dump is written from here, outside the signal: the copy shows this
    // thread at the failed assertion. The fault lock is not held meanwhile,
    // since the dump writes to the process log, which a faulting thread may
    // hold.
    lockFault(tid);
    bool wantDump = !dumpWritten && !settings.suppressProcessDump;
    unlockFault();
    if (wantDump) {
        bool written = kosWinProcessDump(ProcessDumpFullMemory, nullptr);
        lockFault(tid);
        dumpWritten = dumpWritten || written;
        unlockFault();
    }

    assertionLogged = 0;
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTRAP);
    sigset_t previousMask;
    pthread_sigmask(SIG_UNBLOCK, &set, &previousMask);
    syscall(SYS_tgkill, getpid(), tid, SIGTRAP);
    pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    crashLogWritten = assertionLogged != 0;
    assertingThread.store(0);
    return true;
}

int KSysExceptionHandler::write(const char* format, ...) {
    va_list args;
    va_start(args, format);
    size_t n = safeVFormat(lineBuffer, sizeof lineBuffer, format, args);
    va_end(args);
    if (hLogFile >= 0) writeAll(hLogFile, lineBuffer, n);
    return int(n);
}

void KSysExceptionHandler::handler(const siginfo_t* record, const ucontext_t* context,
                                   bool fromFilter) {
    if (handled_) return;
    handled_ = true;
    activeLog = this;
    // initialise: the folders, the modules, the unwinder.
    if (crashLogDirectory_[0] && !makeDirectories(crashLogDirectory_)) crashLogDirectory_[0] = '\0';
    loadModules();
    symbolEngineReady_ = unwinderReady;
    bStackWalkedOk = false;

    // openLog
    LocalTime t = now();
    char stem[256];
    copyText(stem, sizeof stem, programFileName_);
    if (char* point = std::strrchr(stem, '.')) *point = '\0';
    safeFormat(crashLogPath_, sizeof crashLogPath_, "%s%s_%04d%02d%02d_%02d%02d%02d.log",
               crashLogDirectory_, stem, t.year, t.month, t.day, t.hour, t.minute, t.second);
    hLogFile = open(crashLogPath_, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (hLogFile < 0 && errno == EEXIST) {
        // Another process of the program crashed in the same second.
        size_t length = std::strlen(crashLogPath_);
        crashLogPath_[length - 4] = '\0';
        appendFormat(crashLogPath_, sizeof crashLogPath_, "_%x.log", unsigned(getpid()));
        hLogFile = open(crashLogPath_, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }

    bool readable = record && context && kos_fault::readMemory(uintptr_t(record), summary, 8) &&
                    kos_fault::readMemory(uintptr_t(context), summary, 8);
    Fault fault = {};
    summary[0] = '\0';
    if (!readable) {
        announce("---> *Fatal Software Exception* - refer to log: %s", crashLogPath_);
        announce("StateDump invoked with bad exception info");
        logSystemInfo();
        logModuleInfo();
        write("\r\n");
    } else {
        fault = describe(record, context);
        bool breakpoint = fault.code == Breakpoint;
        announce(breakpoint ? "---> *Assertion Failed* - refer to exception log: %s"
                            : "---> *Fatal Software Exception* - refer to exception log: %s",
                 crashLogPath_);
        // Header.
        rule();
        write("Date: %02d-%s-%04d\tTime: %02d:%02d:%02d\r\n\r\n", t.day, Months[t.month - 1],
              t.year, t.hour, t.minute, t.second);
        write("Process Name:\t\t%s ( ** Process ID: 0x%x ** )\r\n", programFileName_,
              unsigned(getpid()));
        write("Thread ID:\t\t0x%x\r\n", unsigned(sysTid()));
        write("ExceptionFlags:\t\t%x \r\n", 0u);

        // Summary.
        const char* text = exceptionText(fault);
        appendFormat(summary, sizeof summary, "Exception code:\t\t%08x (* %s *)\r\n", fault.code,
                     text);
        if (fault.code == AccessViolation)
            appendFormat(summary, sizeof summary, "%s address:\t\t%08lx\r\n",
                         fault.parameters[0] ? "Write" : "Read",
                         static_cast<unsigned long>(fault.parameters[1]));
        appendFormat(summary, sizeof summary, "Fault address:\t\t%08lx ",
                     static_cast<unsigned long>(fault.address));
        static char module[256];
        uint32_t section = 0;
        uint64_t offset = 0;
        bool resolved = false;
        guarded(
            "getLogicalAddress", 51,
            [&] {
                resolved = getLogicalAddress(fault.address, module, sizeof module, section, offset);
            },
            [] {});
        if (resolved)
            appendFormat(summary, sizeof summary, "(%02x:%08lx)\r\nFailed in:\t\t%s", section,
                         static_cast<unsigned long>(offset), module);
        appendFormat(summary, sizeof summary, "\r\n");
        write("%s", summary);
        if (!breakpoint) {
            announce("---> Exception code: %08x (* %s *)", fault.code, text);
            if (resolved)
                announce("---> Failed in %s @ %02x:%08lx", module, section,
                         static_cast<unsigned long>(offset));
        }

        logSystemInfo();
        displayRegisters(context);
        uintptr_t sp = uintptr_t(context->uc_mcontext.gregs[REG_RSP]);
        uintptr_t bp = uintptr_t(context->uc_mcontext.gregs[REG_RBP]);
        rule();
        write("Top of Stack Frame Esp-Ebp (%08lx-%08lx)\r\n", static_cast<unsigned long>(sp),
              static_cast<unsigned long>(bp));
        rule();
        guarded(
            "dumpStackFrame", 51, [&] { dumpStackFrame(sp, bp); },
            [] { activeLog->write("\r\n"); });
        if (symbolEngineReady_) {
            std::memcpy(&savedContext_, context, sizeof savedContext_);
            rule();
            write("* Stack History *\r\n");
            rule();
            stackTrace(*this, &savedContext_, false);
            rule();
            write("* Stack Trace *\r\n");
            rule();
            stackTrace(*this, &savedContext_, true);
        }
        if (!bStackWalkedOk) rawStackTrace(context);
        logStackDump(context);
        logDisassembly(context);
        logModuleInfo();
        write("\r\n");
    }
    bool written = hLogFile >= 0;
    if (hLogFile >= 0) close(hLogFile);
    hLogFile = -1;
    activeLog = nullptr;
    if (written && readable && symbolEngineReady_) resolveSourceLines(crashLogPath_);

    if (readable && fromFilter && fault.code != Breakpoint && settings.showBox) {
        // The fault box. Nobody can press a button here: its default, OK,
        // ends the process.
        char caption[52];
        safeFormat(caption, sizeof caption, "%s - %s", programFileName_, "Dr. Vorel Trap");
        appendFormat(summary, sizeof summary,
                     "\n\nCrash log: %s\n\nOK\t\t- to terminate now\nCancel\t\t- pass to next "
                     "handler\n",
                     crashLogPath_);
        announce("%s", caption);
        announce("%s", summary);
        _exit(255);
    }
}

// Operating-system services: error texts and error logging, message boxes,
// the last error, clocks and CPU times, identity and environment, process
// end, temporary files, memory tests, program and installation directories,
// OS version and process exit codes. Callable from any thread; the exit
// codes, the executable name and the message-box callback are process-wide
// and unguarded (set them from one thread).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "kelp_string.h"
#include "kos_export.h"

// The OS error numbers of this build are errno values.

// The OS text of an error number followed by " (%d)" when that fits the
// buffer, else "Error: %d" when the buffer holds more than 15 bytes, else
// the buffer is left as it was. Returns the buffer.
KOS_EXTERN_C char* kosGetErrorText(int error, char* buffer, uint32_t size);
// kosGetErrorText into a string (1024 bytes at most).
KOS_EXPORT KelpTextString kosGetSystemErrorText(int error);
// Logs "%s error - %s" with the calling thread's last OS error; returns it.
KOS_EXTERN_C int kosLogError(const char* text);
// Logs "%s error - %s" with the runtime text of the number; returns it.
KOS_EXTERN_C int kosLogSysError(int error, const char* text);
KOS_EXTERN_C int kosGetLastError();
KOS_EXTERN_C void kosSetLastError(int error);
// The text is ignored.
KOS_EXPORT void kosSetLastError(int error, const char* text);

// Message boxes. Flags and button numbers keep the classic values:
// type (flags & 0xF) 0 OK, 1 OK/Cancel, 2 Abort/Retry/Ignore, 3 Yes/No/Cancel,
// 4 Yes/No, 5 Retry/Cancel; icons 0x10 stop, 0x30 exclamation;
// buttons 1 OK, 2 Cancel, 3 Abort, 4 Retry, 5 Ignore, 6 Yes, 7 No.
enum : uint32_t {
    KOS_MB_OK = 0x0,
    KOS_MB_OKCANCEL = 0x1,
    KOS_MB_ABORTRETRYIGNORE = 0x2,
    KOS_MB_YESNOCANCEL = 0x3,
    KOS_MB_YESNO = 0x4,
    KOS_MB_RETRYCANCEL = 0x5,
    KOS_MB_ICONSTOP = 0x10,
    KOS_MB_ICONWARNING = 0x30,
    KOS_MB_SERVICE_NOTIFICATION = 0x200000,
    KOS_MB_LOCAL = 0x80000000u,
};
enum : int {
    KOS_IDOK = 1,
    KOS_IDCANCEL = 2,
    KOS_IDABORT = 3,
    KOS_IDRETRY = 4,
    KOS_IDIGNORE = 5,
    KOS_IDYES = 6,
    KOS_IDNO = 7
};

// Every message box of the library goes through this replaceable callback.
// The default writes the box to standard error and the system log (there is
// no desktop to show it on) and answers the box type's default button.
using KosMsgBoxCallBack = int (*)(const char* caption, const char* text, uint32_t flags);
KOS_EXPORT extern KosMsgBoxCallBack pKosMsgBoxCallBack;
// The button a box answers when nobody can press one.
KOS_EXTERN_C int kosDefaultButton(uint32_t flags);

// Formats the text (at most 1024 characters) and calls the callback with
// flags | 0x10000 (KOS_MB_LOCAL removed); returns its button.
KOS_EXTERN_C int kosMessageBoxEx(uint32_t flags, const char* caption, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Flags 0x2030; caption "<program file name> - <caption>".
KOS_EXTERN_C int kosMessageBox(const char* caption, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// Caption as kosMessageBox; the callback runs on a new thread, which the
// caller waits for.
KOS_EXTERN_C int kosThreadMessageBox(uint32_t flags, const char* caption, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Switches the delivery of client events of a standard GUI client process
// on or off. This build has no GUI client process: nothing to do.
KOS_EXTERN_C void enableKelpClientEvents(bool on);

// Clocks.
KOS_EXTERN_C uint32_t kosGetTickCount();
KOS_EXTERN_C uint64_t kosGetRelativeTime();     // monotonic milliseconds
KOS_EXTERN_C uint64_t kosGetRelativeMicrosec(); // monotonic microseconds
// Current time in 100-ns units since 1601-01-01 UTC.
KOS_EXTERN_C uint64_t kosGetSystemTimeAsFileTime();
KOS_EXTERN_C void kosSleep(uint32_t milliseconds);

// CPU times: kernel + user; the two parts by reference. Microseconds for the
// Times forms, milliseconds for the Time forms; 0 when the OS query fails.
KOS_EXTERN_C uint64_t kosGetProcessCpuTimes(uint64_t& kernel, uint64_t& user);
KOS_EXTERN_C uint64_t kosGetThreadCpuTimes(uint64_t& kernel, uint64_t& user);
KOS_EXTERN_C uint64_t kosGetProcessCpuTime();
KOS_EXTERN_C uint64_t kosGetThreadCpuTime();

// Environment: the value's length, 0 when the variable is not set. The text
// form answers the length too and empties the text when not set.
KOS_EXTERN_C uint32_t kosGetEnvironmentVariable(const char* name, char* buffer, uint32_t size);
KOS_EXPORT uint32_t kosGetEnvironmentVariable(const char* name, KelpTextString& value);

// Identity.
KOS_EXTERN_C uint32_t kosGetCurrentProcessId();
KOS_EXTERN_C uint32_t kosGetCurrentThreadId();
KOS_EXTERN_C bool kosGetUserName(char* buffer, uint32_t& size);
KOS_EXTERN_C bool kosGetComputerName(char* buffer, uint32_t& size);
// Always the local computer's name.
KOS_EXTERN_C bool kosGetComputerNameAppServer(char* buffer, uint32_t& size);

// Thin-client traffic: clears the 64-bit value (the first 8 bytes of the
// body) of every entry of a parameter list (DSKPARAMLIST). A presentation
// client would fill them; this build serves none, so the values stay 0.
// 0; DSK_WRONG_FORMAT (1000) for a missing cell or one that is not a list,
// 1002 for a list of more than 129 entries (nothing is changed then).
struct DskParam;
KOS_EXTERN_C int kosGetThinClientStatistics(DskParam* list);

// Process end and the system's exception.
// Exits with code -9 (247 on 8 bits); normal exit processing runs.
KOS_EXTERN_C [[noreturn]] void kosTerminateProcess();
// Ends the process at once with code -1 (255), without exit processing.
KOS_EXTERN_C [[noreturn]] void kosKillProcess();
// Throws KomException (code, first argument) for 0xE0000001 and 0xE0000003;
// any other code is a programming error.
KOS_EXPORT [[noreturn]] void kosRaiseException(uint32_t code, const uintptr_t* arguments);

// Temporary files. The path ends in "/"; the result is the length without it.
KOS_EXTERN_C uint32_t kosGetTempPath(uint32_t size, char* buffer);
KOS_EXPORT uint32_t kosGetTempPath(KelpTextString& path);
KOS_EXTERN_C uint32_t kosGetRemoteTempPath(uint32_t size, char* buffer);
// Forms "<directory>/<prefix up to 3 characters><hex number>.tmp"; a unique
// number of 0 picks a number whose file does not exist and creates the file.
// Returns the number used, 0 on failure. The buffer holds 260 bytes.
KOS_EXTERN_C uint32_t kosGetTempFileName(const char* directory, const char* prefix, uint32_t unique,
                                         char* buffer);

// Whether memory of this process can be read (or executed).
KOS_EXTERN_C bool kosIsBadReadPtr(const void* address, size_t length);
KOS_EXTERN_C bool kosIsValidReadPtr(const void* address, size_t length);
KOS_EXTERN_C bool kosIsBadCodePtr(const void* address);

// Programs and directories. The installation directory is the directory of
// the komos library itself; the home directory is its parent.
KOS_EXTERN_C uint32_t kosGetModuleFileName(void* module, char* buffer, uint32_t size);
KOS_EXTERN_C void kosSetExecutableName(const char* name);
KOS_EXTERN_C const char* kosGetExecutableName();
KOS_EXTERN_C char* kosGetInstallDirectory(char* buffer, uint32_t size);
KOS_EXTERN_C char* kosGetHomeDirectory(char* buffer, uint32_t size);
KOS_EXTERN_C char* kosGetDefaultSystemDirectory(char* buffer, uint32_t size);
KOS_EXTERN_C uint64_t kosGetMaxPhysicalMemory();
// Full path of the running program.
KOS_EXPORT KelpTextString kosGetProgramPath();

// OS version.
struct OSVersionInfo {
    uint32_t platform;
    uint32_t major;
    uint32_t minor;
    uint32_t build;
};
static_assert(sizeof(OSVersionInfo) == 16, "OSVersionInfo is 16 bytes");
// Platform codes: 0 to 3 end their lines in "\r\n", -4 to -2 in "\n". This
// build is the server-class platform, code 2, with the kernel's version.
constexpr int KOS_PLATFORM_NT = 2;
// Returns the platform code; fills the record when given.
KOS_EXTERN_C int kosGetVersion(OSVersionInfo* info);
// The presentation client's version when serving one, else kosGetVersion.
KOS_EXTERN_C int kosGetVersionRemote(OSVersionInfo* info);
// "Linux %d.%02d build %04d (%s)": major, minor, build, kernel release.
KOS_EXPORT void kosGetOSVersionString(KelpTextString& text);
// The line end of the platform whose version kosGetVersionRemote answers:
// "\n" for this build.
KOS_EXTERN_C const char* kosGetDefaultEolRemote();

// Locales. A locale is the classic id of intl_text.h (0x0407 de-DE; 0,
// 0x0400 and 0x0800 the user's default, 0x007F the invariant locale). A
// thread's locale is a C-library locale made current for that thread alone
// (uselocale), so the locale forms of intl_text.h and kos_date.h follow it.
// There are no user overrides of locale settings on this platform, so the
// thin-client forms that ask for the settings without them answer the same.

// The calling thread's locale: the one last set in this thread, else the
// user's default (intlGetDefaultLocaleId).
KOS_EXTERN_C uint32_t kosGetThreadLocale();
// Makes the locale (user-default ids: the user's default) the calling
// thread's. 0; EINVAL for an unknown language, ENOENT when the locale is not
// installed (the thread keeps its locale).
KOS_EXTERN_C int kosSetThreadLocale(uint32_t localeId);

// How kosGetNumberFormat writes a number. grouping: the sizes of the digit
// groups left of the separator, as decimal digits, nearest group first, the
// last size repeating unless it is 0 (3: 1,234,567; 32: 12,34,567; 30:
// 1234,567; 0: no groups). negativeOrder 0 "(1.1)", 1 "-1.1", 2 "- 1.1",
// 3 "1.1-", 4 "1.1 -". leadingZero false drops the 0 of "0.5". The texts
// are the caller's.
struct NumberFormat {
    uint32_t numDigits; // fraction digits, 0 to 9
    uint32_t grouping;
    const char* decimalSep;
    const char* thousandSep;
    uint32_t negativeOrder;
    bool leadingZero;
};
// As NumberFormat, with a currency symbol ($ below). positiveOrder 0 "$1.1",
// 1 "1.1$", 2 "$ 1.1", 3 "1.1 $"; negativeOrder 0 "($1.1)", 1 "-$1.1",
// 2 "$-1.1", 3 "$1.1-", 4 "(1.1$)", 5 "-1.1$", 6 "1.1-$", 7 "1.1$-",
// 8 "-1.1 $", 9 "-$ 1.1", 10 "1.1 $-", 11 "$ 1.1-", 12 "$ -1.1", 13 "1.1- $",
// 14 "($ 1.1)", 15 "(1.1 $)".
struct CurrencyFormat {
    uint32_t numDigits;
    uint32_t grouping;
    const char* decimalSep;
    const char* thousandSep;
    uint32_t negativeOrder;
    uint32_t positiveOrder;
    const char* currencySymbol;
    bool leadingZero;
};

// Format a plain number text ("-1234.5": an optional "-", digits, an
// optional point and digits) rounded half away from zero to numDigits
// fraction digits, with the format given or, when it is null, the calling
// thread's locale settings (2 fraction digits for numbers; the locale's
// currency digits, symbol and orders for amounts; the minus sign is the
// locale's negative sign, "-" when it has none). Return the length written
// without the nul, 0 on failure (a bad text or format: EINVAL; a buffer too
// small: ERANGE; the OS error is set and the buffer emptied).
KOS_EXTERN_C int kosGetNumberFormat(const char* value, const NumberFormat* format, char* buffer,
                                    int size);
KOS_EXTERN_C int kosGetCurrencyFormat(const char* value, const CurrencyFormat* format, char* buffer,
                                      int size);

// Locale items (the classic item numbers; the flag 0x80000000, no user
// overrides, and 0x40000000 are accepted and change nothing).
enum : uint32_t {
    KOS_LOCALE_LANGUAGE_ID = 0x01,       // "0407"
    KOS_LOCALE_LANGUAGE = 0x02,          // "German (Germany)"
    KOS_LOCALE_NATIVE_LANGUAGE = 0x04,   // "Deutsch"
    KOS_LOCALE_COUNTRY_CODE = 0x05,      // international dialling code, "49"
    KOS_LOCALE_COUNTRY = 0x06,           // "Germany"
    KOS_LOCALE_COUNTRY_ABBREV = 0x07,    // "DEU"
    KOS_LOCALE_NATIVE_COUNTRY = 0x08,    // "Deutschland"
    KOS_LOCALE_DEFAULT_LANGUAGE = 0x09,  // as 0x01
    KOS_LOCALE_DEFAULT_COUNTRY = 0x0A,   // as 0x05
    KOS_LOCALE_MEASURE = 0x0D,           // "0" metric, "1" US
    KOS_LOCALE_DECIMAL = 0x0E,           // ","
    KOS_LOCALE_THOUSAND = 0x0F,          // "."
    KOS_LOCALE_GROUPING = 0x10,          // "3;0"
    KOS_LOCALE_DIGITS = 0x11,            // "2"
    KOS_LOCALE_LEADING_ZERO = 0x12,      // "1"
    KOS_LOCALE_CURRENCY = 0x14,          // "€"
    KOS_LOCALE_INTL_SYMBOL = 0x15,       // "EUR"
    KOS_LOCALE_MON_DECIMAL = 0x16,       // ","
    KOS_LOCALE_MON_THOUSAND = 0x17,      // "."
    KOS_LOCALE_MON_GROUPING = 0x18,      // "3;0"
    KOS_LOCALE_CURRENCY_DIGITS = 0x19,   // "2"
    KOS_LOCALE_INTL_DIGITS = 0x1A,       // "2"
    KOS_LOCALE_POSITIVE_CURRENCY = 0x1B, // CurrencyFormat::positiveOrder, "3"
    KOS_LOCALE_NEGATIVE_CURRENCY = 0x1C, // CurrencyFormat::negativeOrder, "8"
    KOS_LOCALE_AM = 0x28,
    KOS_LOCALE_PM = 0x29,
    KOS_LOCALE_DAY_NAME = 0x2A,          // 0x2A to 0x30: Monday to Sunday
    KOS_LOCALE_ABBREV_DAY_NAME = 0x31,   // 0x31 to 0x37
    KOS_LOCALE_MONTH_NAME = 0x38,        // 0x38 to 0x43: January to December
    KOS_LOCALE_ABBREV_MONTH_NAME = 0x44, // 0x44 to 0x4F
    KOS_LOCALE_POSITIVE_SIGN = 0x50,     // ""
    KOS_LOCALE_NEGATIVE_SIGN = 0x51,     // "-"
    KOS_LOCALE_POSITIVE_SIGN_POS = 0x52, // 0 parentheses, 1 before amount and symbol,
    KOS_LOCALE_NEGATIVE_SIGN_POS = 0x53, // 2 after them, 3 before the symbol, 4 after it
    KOS_LOCALE_POSITIVE_SYMBOL_FIRST = 0x54,
    KOS_LOCALE_POSITIVE_SYMBOL_SPACE = 0x55,
    KOS_LOCALE_NEGATIVE_SYMBOL_FIRST = 0x56,
    KOS_LOCALE_NEGATIVE_SYMBOL_SPACE = 0x57,
    KOS_LOCALE_ENGLISH_LANGUAGE = 0x1001,  // "German"
    KOS_LOCALE_ENGLISH_COUNTRY = 0x1002,   // "Germany"
    KOS_LOCALE_ANSI_CODE_PAGE = 0x1004,    // "65001": the process code page is UTF-8
    KOS_LOCALE_FIRST_DAY_OF_WEEK = 0x100C, // "0" Monday to "6" Sunday
    KOS_LOCALE_NEGATIVE_NUMBER = 0x1010,   // NumberFormat::negativeOrder, "1"
};
// Copies the item's text for the locale into the buffer. Returns the count
// written including the nul; with size 0 the count needed, writing nothing.
// 0 on failure (an unknown locale or item: EINVAL, a locale not installed:
// ENOENT, a buffer too small: ERANGE; the OS error is set and the buffer
// emptied). An item the locale leaves undefined is an empty text, or for a
// number the formatters' default (2 digits, symbol first without a space,
// sign in front).
KOS_EXTERN_C int kosGetLocaleInfo(uint32_t localeId, uint32_t item, char* buffer, int size);

// Desktop settings, as the system's own parameter call reads them. There is
// no desktop and no mouse pointer here: the one setting answered is the
// pointer's snap to a form's default button (action 0x5F, a 32-bit boolean
// written to data), which is off. Other actions, and a null data pointer,
// give false with the OS error EINVAL. parameter and iniUpdate are unused by
// the action answered.
enum : uint32_t { KOS_SPI_GETSNAPTODEFBUTTON = 0x5F };
KOS_EXTERN_C bool kosGetSystemParamInfo(uint32_t action, uint32_t parameter, void* data,
                                        uint32_t iniUpdate);

// Windows. There is no window manager: a window is a tag (as in thread
// messages) that a procedure is registered for, process-wide. A message
// sent to a window calls its procedure on the sending thread, with both
// message parameters 0, and answers its result; a window without a
// procedure answers 0 with the OS error EBADF.
using KosWindowProc = intptr_t (*)(void* window, uint32_t message, uintptr_t wParam,
                                   intptr_t lParam);
// Sets the window's procedure (null removes it). False, EINVAL, for a null
// window.
KOS_EXTERN_C bool kosSetWindowProc(void* window, KosWindowProc procedure);
KOS_EXTERN_C intptr_t kosSendMessage(void* window, uint32_t message);

// Byte order and stack.
KOS_EXTERN_C uint32_t koshtonl(uint32_t value);
KOS_EXTERN_C uint32_t kosntohl(uint32_t value);
// Bytes between the current stack position and the lowest address of the
// calling thread's stack.
KOS_EXTERN_C size_t kosGetStackHeadroom();

// Exit codes.
// Process-wide codes; return the value as it was and, with set, replace it,
// otherwise copy it into code.
KOS_EXTERN_C int userExitCode(bool set, int& code);
KOS_EXTERN_C int systemExitCode(bool set, int& code);
// The process exit code for a program's final result; records the
// termination text of the process log.
KOS_EXTERN_C int getStandardExitCode(int result);
KOS_EXTERN_C int mapStandardExitCode(int code, int standardCode);

// Operating-system services: error texts and error logging, message boxes,
// the last error, clocks, identity, program and installation directories,
// OS version and process exit codes.
#pragma once

#include <cstdarg>
#include <cstdint>

#include "kelp_string.h"
#include "kos_export.h"

// The OS error numbers of this build are errno values.

// The OS text of an error number followed by " (%d)"; see the file for the
// short forms.
KOS_EXTERN_C char* kosGetErrorText(int error, char* buffer, uint32_t size);
// kosGetErrorText into a string (1024 bytes at most).
KOS_EXPORT KelpTextString kosGetSystemErrorText(int error);
// Logs "%s error - %s" with the calling thread's last OS error; returns it.
KOS_EXTERN_C int kosLogError(const char* text);
// Logs "%s error - %s" with the runtime text of the number; returns it.
KOS_EXTERN_C int kosLogSysError(int error, const char* text);
KOS_EXTERN_C int kosGetLastError();
KOS_EXTERN_C void kosSetLastError(int error);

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
enum : int { KOS_IDOK = 1, KOS_IDCANCEL = 2, KOS_IDABORT = 3, KOS_IDRETRY = 4, KOS_IDIGNORE = 5,
             KOS_IDYES = 6, KOS_IDNO = 7 };

// Every message box of the library goes through this replaceable callback.
// The default writes the box to standard error and the system log (there is
// no desktop to show it on) and answers the box type's default button.
using KosMsgBoxCallBack = int (*)(const char* caption, const char* text, uint32_t flags);
KOS_EXPORT extern KosMsgBoxCallBack pKosMsgBoxCallBack;
// The button a box answers when nobody can press one.
KOS_EXTERN_C int kosDefaultButton(uint32_t flags);

KOS_EXTERN_C int kosMessageBoxEx(uint32_t flags, const char* caption, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
KOS_EXTERN_C int kosMessageBox(const char* caption, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
KOS_EXTERN_C int kosThreadMessageBox(uint32_t flags, const char* caption, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Clocks.
KOS_EXTERN_C uint32_t kosGetTickCount();
KOS_EXTERN_C uint64_t kosGetRelativeTime();     // monotonic milliseconds
KOS_EXTERN_C uint64_t kosGetRelativeMicrosec(); // monotonic microseconds
// Current time in 100-ns units since 1601-01-01 UTC.
KOS_EXTERN_C uint64_t kosGetSystemTimeAsFileTime();
KOS_EXTERN_C void kosSleep(uint32_t milliseconds);

// Identity.
KOS_EXTERN_C uint32_t kosGetCurrentProcessId();
KOS_EXTERN_C uint32_t kosGetCurrentThreadId();
KOS_EXTERN_C bool kosGetUserName(char* buffer, uint32_t& size);
KOS_EXTERN_C bool kosGetComputerName(char* buffer, uint32_t& size);

// Programs and directories. The installation directory is the directory of
// the komos library itself; the home directory is its parent.
KOS_EXTERN_C uint32_t kosGetModuleFileName(void* module, char* buffer, uint32_t size);
KOS_EXTERN_C void kosSetExecutableName(const char* name);
KOS_EXTERN_C const char* kosGetExecutableName();
KOS_EXTERN_C char* kosGetInstallDirectory(char* buffer, uint32_t size);
KOS_EXTERN_C char* kosGetHomeDirectory(char* buffer, uint32_t size);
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
// Platform code of this build: Linux reports as -4 (a further platform whose
// lines end in a single line feed).
constexpr int KOS_PLATFORM_LINUX = -4;
KOS_EXTERN_C int kosGetVersion(OSVersionInfo* info);
KOS_EXPORT void kosGetOSVersionString(KelpTextString& text);

// Exit codes.
KOS_EXTERN_C int userExitCode(bool set, int& code);
KOS_EXTERN_C int systemExitCode(bool set, int& code);
KOS_EXTERN_C int getStandardExitCode(int result);
KOS_EXTERN_C int mapStandardExitCode(int code, int standardCode);

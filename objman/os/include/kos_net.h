// Network names and the HTTP client wrappers.
//
// Name services: a service name to its port, an IPv4 address text to the
// host's name, both through the system's name service (the same answers
// as getent).
//
// HTTP client wrappers: flat entry points over the internet client library
// "wininet.dll" (on this platform libwininet.so, our own HTTP/1.1 client
// over plain sockets, objman/os/http_client), loaded by name on the first
// call and kept for the life of the process. Each wrapper passes its
// arguments unchanged to the library's entry point of the same name and
// returns 0 when it succeeded, the OS error number (errno) it left when it
// failed, 1006 when the library did not load (every later call too: the
// load is not tried again), 1008 when its entry point is missing, -100 when
// no memory was left for the binding. Every handle opened is also
// registered with the object manager, when its library "kom" is in the
// process, so that it is closed when the opening process terminates.
//
// The client speaks plain HTTP: a request with the secure flag is refused
// (EPROTONOSUPPORT), never sent in the clear. It refuses texts that would
// change the request's framing (line breaks or control characters in the
// verb, object name, server, agent, referrer or accept types; header lines
// that are not "Name: value"). It connects directly (proxy settings are not
// used), does not follow redirects and does not answer authentication
// challenges. Handles are numbers checked against a table, so a stale or
// foreign handle is refused (EBADF), never dereferenced.
#pragma once

#include <cstdint>

#include "kos_export.h"

// A handle of the internet client library: a session, a connection or a
// request.
using KosInternetHandle = void*;

// Information levels of kosHttpQueryInfo (the low 16 bits) and its flag.
enum : uint32_t {
    KOS_HTTP_QUERY_CONTENT_TYPE = 1,
    KOS_HTTP_QUERY_CONTENT_LENGTH = 5,
    KOS_HTTP_QUERY_CONTENT_LANGUAGE = 6,
    KOS_HTTP_QUERY_DATE = 9,
    KOS_HTTP_QUERY_LAST_MODIFIED = 11,
    KOS_HTTP_QUERY_VERSION = 18,
    KOS_HTTP_QUERY_STATUS_CODE = 19,
    KOS_HTTP_QUERY_STATUS_TEXT = 20,
    KOS_HTTP_QUERY_RAW_HEADERS = 21,      // each line nul-terminated, one more nul at the end
    KOS_HTTP_QUERY_RAW_HEADERS_CRLF = 22, // the lines as received, CR LF after each
    KOS_HTTP_QUERY_CONNECTION = 23,
    KOS_HTTP_QUERY_CONTENT_ENCODING = 29,
    KOS_HTTP_QUERY_LOCATION = 33,
    KOS_HTTP_QUERY_SERVER = 37,
    KOS_HTTP_QUERY_CUSTOM = 65535,            // the buffer holds the header's name
    KOS_HTTP_QUERY_FLAG_NUMBER = 0x20000000u, // the value as a 32-bit number
};

// Options of kosInternetSetOption: 32-bit time-outs in milliseconds, for the
// handle and the handles opened from it afterwards.
enum : uint32_t {
    KOS_INTERNET_OPTION_CONNECT_TIMEOUT = 2,
    KOS_INTERNET_OPTION_SEND_TIMEOUT = 5,
    KOS_INTERNET_OPTION_RECEIVE_TIMEOUT = 6,
};

// Flags of kosHttpOpenRequest.
enum : uint32_t {
    KOS_INTERNET_FLAG_SECURE = 0x00800000u, // TLS: not supported, refused
};

// kosInternetConnect's service: HTTP; port 0 takes port 80.
enum : uint32_t { KOS_INTERNET_SERVICE_HTTP = 3 };

// The platform functions the wrappers bind, by these names:
// "InternetOpenA", "InternetConnectA", "HttpOpenRequestA", "HttpSendRequestA",
// "HttpQueryInfoA", "InternetReadFile", "InternetSetOptionA",
// "InternetCloseHandle". Handles are null and BOOL results 0 on failure,
// with errno set.
using KosInternetOpenProc = void* (*)(const char* agent, uint32_t accessType, const char* proxy,
                                      const char* proxyBypass, uint32_t flags);
using KosInternetConnectProc = void* (*)(void* session, const char* serverName, uint16_t port,
                                         const char* userName, const char* password,
                                         uint32_t service, uint32_t flags, uintptr_t context);
using KosHttpOpenRequestProc = void* (*)(void* connection, const char* verb, const char* objectName,
                                         const char* version, const char* referrer,
                                         const char** acceptTypes, uint32_t flags,
                                         uintptr_t context);
using KosHttpSendRequestProc = int (*)(void* request, const char* headers, uint32_t headersLength,
                                       void* optional, uint32_t optionalLength);
using KosHttpQueryInfoProc = int (*)(void* request, uint32_t infoLevel, void* buffer,
                                     uint32_t* bufferLength, uint32_t* index);
using KosInternetReadFileProc = int (*)(void* handle, void* buffer, uint32_t bytesToRead,
                                        uint32_t* bytesRead);
using KosInternetSetOptionProc = int (*)(void* handle, uint32_t option, void* buffer,
                                         uint32_t bufferLength);
using KosInternetCloseHandleProc = int (*)(void* handle);

// What the object manager offers: komRegisterTerminationCallBack and
// komDeregisterTerminationCallBack, exported by the library "kom" and bound
// by name, take (not used, call-back, value, node-wide, not used) and
// return 0, or 1219 when node-wide is false and the calling thread is not
// signed on to the object manager. The call-back gets (not used, value,
// not used) when the calling thread's process (or, node-wide, the node)
// terminates.
using KomTerminationCallBack = int (*)(void* unused, void* value, void* unused2);
using KomTerminationRegistration = int (*)(void* unused, KomTerminationCallBack callBack,
                                           void* value, bool nodeWide, uint32_t unused5);

// The port of a service in the system's service database, in host byte
// order; 0 when the service is not listed (or a name is null).
KOS_EXTERN_C uint16_t kosServbyname(const char* serviceName, const char* protocolName);

// The host name of a dotted IPv4 address (cut to 254 characters): 0 with the
// name in the buffer (at most size - 1 characters), else 1. A null buffer or
// a size below 256 gives 1 with the buffer untouched; otherwise it is
// emptied first. "255.255.255.255" is refused.
KOS_EXTERN_C int kosIpaddrToFqdn(const char* address, char* buffer, int size);

KOS_EXTERN_C int kosInternetOpen(KosInternetHandle* handle, const char* agent, uint32_t accessType,
                                 const char* proxy, const char* proxyBypass, uint32_t flags);
KOS_EXTERN_C int kosInternetConnect(KosInternetHandle* handle, KosInternetHandle session,
                                    const char* serverName, uint16_t port, const char* userName,
                                    const char* password, uint32_t service, uint32_t flags,
                                    uintptr_t context);
KOS_EXTERN_C int kosHttpOpenRequest(KosInternetHandle* handle, KosInternetHandle connection,
                                    const char* verb, const char* objectName, const char* version,
                                    const char* referrer, const char** acceptTypes, uint32_t flags,
                                    uintptr_t context);
// headersLength 0xFFFFFFFF: the headers are nul-terminated.
KOS_EXTERN_C int kosHttpSendRequest(KosInternetHandle request, const char* headers,
                                    uint32_t headersLength, void* optional,
                                    uint32_t optionalLength);
// bufferLength: in, the buffer's size; out, the length of the answer
// without its nul (4 for a number), or, with ERANGE, the size it needs. A
// missing header gives ENODATA. index (may be null) picks the n-th of a
// repeated header and is counted up on success.
KOS_EXTERN_C int kosHttpQueryInfo(KosInternetHandle request, uint32_t infoLevel, void* buffer,
                                  uint32_t* bufferLength, uint32_t* index);
// The next bytes of the response body; 0 bytes read at its end.
KOS_EXTERN_C int kosInternetReadFile(KosInternetHandle handle, void* buffer, uint32_t bytesToRead,
                                     uint32_t* bytesRead);
KOS_EXTERN_C int kosInternetSetOption(KosInternetHandle handle, uint32_t option, void* buffer,
                                      uint32_t bufferLength);
KOS_EXTERN_C int kosInternetCloseHandle(KosInternetHandle handle);
// The termination call-back that closes a handle; a null handle gives 0.
KOS_EXTERN_C int kosInternetCloseDisembodied(void* unused, KosInternetHandle handle, void* unused2);

// Test hook: the registration entry points to use instead of (and before)
// the object manager's; null leaves that one to the binding.
KOS_EXPORT void kosNetSetTerminationCallBacksForTests(KomTerminationRegistration registration,
                                                      KomTerminationRegistration deregistration);

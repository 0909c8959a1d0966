// Message boxes. There is no desktop: the default callback writes the box to
// standard error and the system log and answers the box type's default
// button, the answer a box gets when nobody can press one.
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <syslog.h>

#include "kos_services.h"

namespace {

constexpr uint32_t ForegroundFlag = 0x10000;
constexpr uint32_t TaskModalFlag = 0x2000;
constexpr unsigned TextSize = 1025; // the formatter writes at most 1024 characters

int defaultMessageBox(const char* caption, const char* text, uint32_t flags) {
    if (!caption) caption = "";
    if (!text) text = "";
    int priority = LOG_NOTICE;
    switch (flags & 0xF0) {
    case KOS_MB_ICONSTOP:
        priority = LOG_ERR;
        break;
    case KOS_MB_ICONWARNING:
        priority = LOG_WARNING;
        break;
    case 0x40:
        priority = LOG_INFO;
        break;
    default:
        break;
    }
    std::fprintf(stderr, "%s: %s\n", caption, text);
    syslog(LOG_USER | priority, "%s: %s", caption, text);
    return kosDefaultButton(flags);
}

// "<program file name> - <caption>".
void programCaption(const char* caption, char* out, size_t size) {
    KelpTextString path = kosGetProgramPath();
    const char* slash = std::strrchr(path.c_string(), '/');
    std::snprintf(out, size, "%s - %s", slash ? slash + 1 : path.c_string(),
                  caption ? caption : "");
}

// Shows a formatted box: the thin-client and GUI-client routes come with
// their request services; until then every box is shown locally.
int showBox(uint32_t flags, const char* caption, const char* text) {
    flags &= ~KOS_MB_LOCAL;
    return pKosMsgBoxCallBack(caption, text, flags | ForegroundFlag);
}

struct ThreadBox {
    const char* caption;
    const char* text;
    uint32_t flags;
    int answer;
};

void* threadBoxMain(void* arg) {
    auto* box = static_cast<ThreadBox*>(arg);
    box->answer = pKosMsgBoxCallBack(box->caption, box->text, box->flags);
    return nullptr;
}

} // namespace

KosMsgBoxCallBack pKosMsgBoxCallBack = defaultMessageBox;

KOS_EXTERN_C int kosDefaultButton(uint32_t flags) {
    switch (flags & 0xF) {
    case KOS_MB_OKCANCEL:
    case KOS_MB_YESNOCANCEL:
    case KOS_MB_RETRYCANCEL:
        return KOS_IDCANCEL;
    case KOS_MB_ABORTRETRYIGNORE:
        return KOS_IDABORT;
    case KOS_MB_YESNO:
        return KOS_IDYES;
    default:
        return KOS_IDOK;
    }
}

KOS_EXTERN_C int kosMessageBoxEx(uint32_t flags, const char* caption, const char* format, ...) {
    char text[TextSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    return showBox(flags, caption, text);
}

KOS_EXTERN_C int kosMessageBox(const char* caption, const char* format, ...) {
    char text[TextSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    char fullCaption[1024];
    programCaption(caption, fullCaption, sizeof fullCaption);
    return showBox(TaskModalFlag | KOS_MB_ICONWARNING | KOS_MB_OK, fullCaption, text);
}

KOS_EXTERN_C int kosThreadMessageBox(uint32_t flags, const char* caption, const char* format, ...) {
    char text[TextSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format ? format : "", args);
    va_end(args);
    char fullCaption[1024];
    programCaption(caption, fullCaption, sizeof fullCaption);
    ThreadBox box{fullCaption, text, flags | ForegroundFlag, 0};
    pthread_t thread;
    if (pthread_create(&thread, nullptr, threadBoxMain, &box) != 0) {
        // No thread to be had: the box is still worth showing.
        threadBoxMain(&box);
        return box.answer;
    }
    pthread_join(thread, nullptr);
    return box.answer;
}

KOS_EXTERN_C void enableKelpClientEvents(bool) {}

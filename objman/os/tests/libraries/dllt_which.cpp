// One source, several libraries: each tells which build it is.
#define DLLT_EXPORT extern "C" __attribute__((visibility("default")))

DLLT_EXPORT int dlltWhich() {
    return DLLT_WHICH;
}

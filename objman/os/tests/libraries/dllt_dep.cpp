// A library without resources of its own that depends on one with them.
#define DLLT_EXPORT extern "C" __attribute__((visibility("default")))

extern "C" int dlltResMarker();

DLLT_EXPORT int dlltDepValue() {
    return dlltResMarker() + 1;
}

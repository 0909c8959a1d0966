// A library carrying resources (see CMakeLists.txt) and one entry point that
// another test library depends on.
#define DLLT_EXPORT extern "C" __attribute__((visibility("default")))

DLLT_EXPORT int dlltResMarker() {
    return 42;
}

// A library whose only purpose is its version resource.
extern "C" __attribute__((visibility("default"))) int vertAnswer() {
    return 42;
}

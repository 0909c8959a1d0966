// Entry points of the shapes that external function calls pass: integers,
// characters, Booleans, reals, points, texts and byte blocks, by value and
// by reference, results of each kind, and one entry point that throws.
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#define DLLT_EXPORT extern "C" __attribute__((visibility("default")))

namespace {
int calls = 0;
}

// How many of the counting entry points ran.
DLLT_EXPORT int dlltCalls() {
    return calls;
}

DLLT_EXPORT int dlltSubtract(int a, int b) {
    ++calls;
    return a - b;
}

DLLT_EXPORT void dlltIncrement(int* value) {
    *value += 1;
}

DLLT_EXPORT int dlltIntValue(int value) {
    return value;
}

DLLT_EXPORT double dlltScale(double x, float factor) {
    return x * factor;
}

DLLT_EXPORT float dlltHalf(float x) {
    return x / 2;
}

DLLT_EXPORT void dlltHalve(float* x) {
    *x /= 2;
}

DLLT_EXPORT void dlltSquare(double* x) {
    *x = *x * *x;
}

DLLT_EXPORT char dlltNextChar(char c) {
    return char(c + 1);
}

DLLT_EXPORT void dlltUpperChar(char* c) {
    *c = char(std::toupper(static_cast<unsigned char>(*c)));
}

DLLT_EXPORT bool dlltNot(int b) {
    return !b;
}

DLLT_EXPORT void dlltToggle(unsigned char* b) {
    *b = !*b;
}

DLLT_EXPORT int dlltPointSum(const int* xy) {
    return xy[0] + xy[1];
}

DLLT_EXPORT void dlltMovePoint(int* xy) {
    xy[0] += 1;
    xy[1] += 2;
}

DLLT_EXPORT const int* dlltCorner() {
    static const int xy[2] = {-3, 7};
    return xy;
}

// Copies text into the buffer: at most capacity characters, a terminator
// only when there is room for it.
DLLT_EXPORT void dlltFill(char* buffer, int capacity, const char* text) {
    size_t n = std::strlen(text);
    if (n > size_t(capacity)) n = size_t(capacity);
    std::memcpy(buffer, text, n);
    if (n < size_t(capacity)) buffer[n] = '\0';
}

DLLT_EXPORT int dlltLength(const char* text) {
    return text ? int(std::strlen(text)) : -1;
}

DLLT_EXPORT const char* dlltGreeting() {
    return "hello from dllt";
}

DLLT_EXPORT const char* dlltNoText() {
    return nullptr;
}

// Upper-cases the text in place and returns it.
DLLT_EXPORT char* dlltUpper(char* text) {
    for (char* p = text; *p; ++p)
        *p = char(std::toupper(static_cast<unsigned char>(*p)));
    return text;
}

DLLT_EXPORT void dlltFillBytes(unsigned char* bytes, int count) {
    for (int i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(i * 3 + 1);
}

DLLT_EXPORT const unsigned char* dlltBytes() {
    static const unsigned char bytes[] = {9, 0, 8, 0, 7, 0, 6, 0};
    return bytes;
}

DLLT_EXPORT void dlltNothing() {
    ++calls;
}

DLLT_EXPORT int dlltFailWith(int error) {
    errno = error;
    return -1;
}

DLLT_EXPORT void dlltThrow() {
    throw std::runtime_error("thrown by dlltThrow");
}

// A weighted sum of 129 arguments: 1 * a0 + 2 * a1 + ... + 129 * a128, so
// that any argument out of place changes the result.
#define DLLT_P10(n)                                                                                \
    int a##n##0, int a##n##1, int a##n##2, int a##n##3, int a##n##4, int a##n##5, int a##n##6,     \
        int a##n##7, int a##n##8, int a##n##9
#define DLLT_S10(n)                                                                                \
    ((10 * n + 1) * a##n##0 + (10 * n + 2) * a##n##1 + (10 * n + 3) * a##n##2 +                    \
     (10 * n + 4) * a##n##3 + (10 * n + 5) * a##n##4 + (10 * n + 6) * a##n##5 +                    \
     (10 * n + 7) * a##n##6 + (10 * n + 8) * a##n##7 + (10 * n + 9) * a##n##8 +                    \
     (10 * n + 10) * a##n##9)

DLLT_EXPORT int dlltSum129(DLLT_P10(0), DLLT_P10(1), DLLT_P10(2), DLLT_P10(3), DLLT_P10(4),
                           DLLT_P10(5), DLLT_P10(6), DLLT_P10(7), DLLT_P10(8), DLLT_P10(9),
                           DLLT_P10(10), DLLT_P10(11), int a120, int a121, int a122, int a123,
                           int a124, int a125, int a126, int a127, int a128) {
    return DLLT_S10(0) + DLLT_S10(1) + DLLT_S10(2) + DLLT_S10(3) + DLLT_S10(4) + DLLT_S10(5) +
           DLLT_S10(6) + DLLT_S10(7) + DLLT_S10(8) + DLLT_S10(9) + DLLT_S10(10) + DLLT_S10(11) +
           121 * a120 + 122 * a121 + 123 * a122 + 124 * a123 + 125 * a124 + 126 * a125 +
           127 * a126 + 128 * a127 + 129 * a128;
}

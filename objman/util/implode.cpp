// The implode compressor and its expander (format in implode.h).
#include "implode.h"

#include <cstdint>
#include <cstring>
#include <new>

#include "kos_assert.h"

namespace implode_format {
namespace {

constexpr unsigned MinMatch = 2;
constexpr unsigned MaxMatch = 518;
constexpr unsigned EndLength = 519;
constexpr unsigned MaxWindow = 4096; // the largest dictionary
constexpr unsigned MaxCodeBits = 13;

// Lengths: symbol -> base length and number of extra bits.
constexpr uint16_t LengthBase[16] = {3, 2, 4, 5, 6, 7, 8, 9, 10, 12, 16, 24, 40, 72, 136, 264};
constexpr uint8_t LengthExtra[16] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};

// Code lengths of the fixed codes, run-length packed: each byte is
// (repeat - 1) << 4 | code length, for consecutive symbols from 0.
constexpr uint8_t LiteralLengths[] = {
    11, 124, 8,   7,   28,  7,   188, 13, 76, 4,  10, 8,  12, 10, 12, 10, 8,  23, 8,  9,
    7,  6,   7,   8,   7,   6,   55,  8,  23, 24, 12, 11, 7,  9,  11, 12, 6,  7,  22, 5,
    7,  24,  6,   11,  9,   6,   7,   22, 7,  11, 38, 7,  9,  8,  25, 11, 8,  11, 9,  12,
    8,  12,  5,   38,  5,   38,  5,   11, 7,  5,  6,  21, 6,  10, 53, 8,  7,  24, 10, 27,
    44, 253, 253, 253, 252, 252, 252, 13, 12, 45, 12, 45, 12, 61, 12, 45, 44, 173};
constexpr uint8_t LengthLengths[] = {2, 35, 36, 53, 38, 23};
constexpr uint8_t DistanceLengths[] = {2, 20, 53, 230, 247, 151, 248};

// One fixed code: the decoder's canonical tables and, per symbol, the bits
// as the encoder sends them (first bit in bit 0) and their number.
template <unsigned N> struct FixedCode {
    uint16_t count[MaxCodeBits + 1] = {};
    uint16_t symbol[N] = {};
    uint16_t sendBits[N] = {};
    uint8_t sendLength[N] = {};
};

template <unsigned N, unsigned P> constexpr FixedCode<N> makeCode(const uint8_t (&packed)[P]) {
    FixedCode<N> c;
    uint8_t length[N] = {};
    unsigned n = 0;
    for (unsigned i = 0; i < P; ++i)
        for (unsigned r = 0; r <= unsigned(packed[i] >> 4); ++r)
            length[n++] = packed[i] & 15;
    for (unsigned s = 0; s < N; ++s)
        ++c.count[length[s]];
    // Canonical codes: by length, then by symbol.
    uint16_t offset[MaxCodeBits + 2] = {};
    uint16_t next[MaxCodeBits + 1] = {};
    unsigned code = 0;
    for (unsigned len = 1; len <= MaxCodeBits; ++len) {
        offset[len + 1] = uint16_t(offset[len] + c.count[len]);
        next[len] = uint16_t(code);
        code = (code + c.count[len]) << 1;
    }
    for (unsigned s = 0; s < N; ++s) {
        unsigned len = length[s];
        c.symbol[offset[len]++] = uint16_t(s);
        unsigned value = next[len]++;
        // Most significant bit first, each bit inverted.
        unsigned sent = 0;
        for (unsigned i = 0; i < len; ++i)
            sent |= (((value >> (len - 1 - i)) & 1) ^ 1) << i;
        c.sendBits[s] = uint16_t(sent);
        c.sendLength[s] = uint8_t(len);
    }
    return c;
}

constexpr FixedCode<256> LiteralCode = makeCode<256>(LiteralLengths);
constexpr FixedCode<16> LengthCode = makeCode<16>(LengthLengths);
constexpr FixedCode<64> DistanceCode = makeCode<64>(DistanceLengths);

unsigned dictionaryBits(unsigned dictSize) {
    switch (dictSize) {
    case 1024:
        return 4;
    case 2048:
        return 5;
    case 4096:
        return 6;
    }
    return 0;
}

unsigned lengthSymbol(unsigned length) {
    for (unsigned s = 0; s < 16; ++s)
        if (length >= LengthBase[s] && length < LengthBase[s] + (1u << LengthExtra[s])) return s;
    KOS_ASSERT(false);
    return 15;
}

// ---------------------------------------------------------------------------
// Compressor: greedy matching over hash chains of byte pairs.

constexpr unsigned WindowCapacity = 2 * MaxWindow + MaxMatch;
constexpr unsigned HashSize = 4096;
constexpr unsigned MaxChain = 128;
constexpr unsigned OutSize = 1024;
constexpr int16_t Nil = -1;

struct Imploder {
    Imploder(ReadRoutine r, WriteRoutine w, void* u, unsigned t, unsigned size, unsigned bits)
        : read(r), write(w), user(u), type(t), dictSize(size), dictBits(bits) {}

    ReadRoutine read;
    WriteRoutine write;
    void* user;
    unsigned type;
    unsigned dictSize;
    unsigned dictBits;
    unsigned pos = 0; // next byte to encode
    unsigned end = 0; // bytes held in the window
    bool eof = false;
    bool aborted = false;
    uint32_t bitBuffer = 0;
    unsigned bitCount = 0;
    unsigned outCount = 0;
    int16_t head[HashSize];
    int16_t prev[WindowCapacity];
    unsigned char window[WindowCapacity];
    unsigned char out[OutSize];

    static unsigned hash(const unsigned char* p) { return ((unsigned(p[0]) << 4) ^ p[1]) & 0xFFF; }

    void flushOut() {
        if (outCount && !aborted) {
            unsigned size = outCount;
            if (write(reinterpret_cast<char*>(out), &size, user) != 0) aborted = true;
        }
        outCount = 0;
    }
    void putByte(unsigned b) {
        out[outCount++] = static_cast<unsigned char>(b);
        if (outCount == OutSize) flushOut();
    }
    void putBits(unsigned value, unsigned count) {
        bitBuffer |= uint32_t(value) << bitCount;
        bitCount += count;
        while (bitCount >= 8) {
            putByte(bitBuffer & 0xFF);
            bitBuffer >>= 8;
            bitCount -= 8;
        }
    }
    template <unsigned N> void putCode(const FixedCode<N>& code, unsigned symbol) {
        putBits(code.sendBits[symbol], code.sendLength[symbol]);
    }

    // Moves the window down so that MaxWindow bytes of history stay before pos.
    void slide() {
        unsigned shift = pos - MaxWindow;
        std::memmove(window, window + shift, end - shift);
        std::memmove(prev, prev + shift, (end - shift) * sizeof prev[0]);
        auto rebase = [shift](int16_t& p) { p = p >= int(shift) ? int16_t(p - shift) : Nil; };
        for (int16_t& p : head)
            rebase(p);
        for (unsigned i = 0; i < end - shift; ++i)
            rebase(prev[i]);
        pos -= shift;
        end -= shift;
    }

    // Reads until a whole longest match lies ahead of pos, or the input ends.
    void fill() {
        while (!eof && end - pos < MaxMatch) {
            if (WindowCapacity - end < MaxMatch) slide();
            unsigned size = WindowCapacity - end;
            unsigned got = read(reinterpret_cast<char*>(window + end), &size, user);
            if (got == 0)
                eof = true;
            else
                end += got <= WindowCapacity - end ? got : WindowCapacity - end;
        }
    }

    void insert(unsigned p) {
        if (p + 1 >= end) return;
        unsigned h = hash(window + p);
        prev[p] = head[h];
        head[h] = int16_t(p);
    }

    unsigned literalCost(unsigned char c) const {
        return 1 + (type == Ascii ? LiteralCode.sendLength[c] : 8);
    }
    unsigned matchCost(unsigned length, unsigned distance) const {
        unsigned low = length == 2 ? 2 : dictBits;
        unsigned s = lengthSymbol(length);
        return 1 + LengthCode.sendLength[s] + LengthExtra[s] +
               DistanceCode.sendLength[(distance - 1) >> low] + low;
    }

    // The longest match at pos within the dictionary; 0 when none.
    unsigned findMatch(unsigned& distance) const {
        unsigned avail = end - pos;
        if (avail < MinMatch) return 0;
        unsigned limit = avail < MaxMatch ? avail : MaxMatch;
        const unsigned char* here = window + pos;
        unsigned best = 0;
        int candidate = head[hash(here)];
        for (unsigned chain = 0; candidate != Nil && chain < MaxChain; ++chain) {
            unsigned d = pos - unsigned(candidate);
            if (d > dictSize) break;
            const unsigned char* there = window + candidate;
            if (there[best] == here[best] || best < MinMatch) {
                unsigned n = 0;
                while (n < limit && there[n] == here[n])
                    ++n;
                if (n > best && (n > 2 || d <= 256)) {
                    best = n;
                    distance = d;
                    if (n == limit) break;
                }
            }
            candidate = prev[candidate];
        }
        return best >= MinMatch ? best : 0;
    }

    void putMatch(unsigned length, unsigned distance) {
        putBits(1, 1);
        unsigned s = lengthSymbol(length);
        putCode(LengthCode, s);
        putBits(length - LengthBase[s], LengthExtra[s]);
        unsigned low = length == 2 ? 2 : dictBits;
        unsigned d = distance - 1;
        putCode(DistanceCode, d >> low);
        putBits(d & ((1u << low) - 1), low);
    }

    void putLiteral(unsigned char c) {
        putBits(0, 1);
        if (type == Ascii)
            putCode(LiteralCode, c);
        else
            putBits(c, 8);
    }

    unsigned run() {
        for (int16_t& h : head)
            h = Nil;
        putByte(type);
        putByte(dictBits);
        fill();
        while (pos < end && !aborted) {
            fill();
            unsigned distance = 0;
            unsigned length = findMatch(distance);
            if (length) {
                unsigned literals = 0;
                for (unsigned i = 0; i < length; ++i)
                    literals += literalCost(window[pos + i]);
                if (matchCost(length, distance) >= literals) length = 0;
            }
            if (length) {
                putMatch(length, distance);
            } else {
                putLiteral(window[pos]);
                length = 1;
            }
            for (unsigned i = 0; i < length; ++i)
                insert(pos + i);
            pos += length;
        }
        // The end code, then the last bits padded with zeros.
        putBits(1, 1);
        putCode(LengthCode, 15);
        putBits(0xFF, 8);
        if (bitCount) putByte(bitBuffer & 0xFF);
        flushOut();
        return aborted ? Abort : Ok;
    }
};

static_assert(sizeof(Imploder) <= WorkBufferSize);

// ---------------------------------------------------------------------------
// Expander.

constexpr unsigned InSize = 2048;
constexpr unsigned HistorySize = 2 * MaxWindow;

struct Exploder {
    Exploder(ReadRoutine r, WriteRoutine w, void* u) : read(r), write(w), user(u) {}

    ReadRoutine read;
    WriteRoutine write;
    void* user;
    unsigned inPos = 0;
    unsigned inEnd = 0;
    bool inputEnded = false;
    uint32_t bitBuffer = 0;
    unsigned bitCount = 0;
    unsigned outPos = 0;    // next free byte of history
    unsigned flushedTo = 0; // history bytes before it were written
    uint64_t produced = 0;  // bytes produced so far
    bool aborted = false;
    unsigned char in[InSize];
    unsigned char history[HistorySize];

    // The next input byte, or -1 at the end of the input.
    int nextByte() {
        if (inPos == inEnd) {
            if (inputEnded) return -1;
            unsigned size = InSize;
            unsigned got = read(reinterpret_cast<char*>(in), &size, user);
            if (got == 0) {
                inputEnded = true;
                return -1;
            }
            inPos = 0;
            inEnd = got <= InSize ? got : InSize;
        }
        return in[inPos++];
    }
    // count bits (at most 16), or -1 when the input ends first.
    int bits(unsigned count) {
        while (bitCount < count) {
            int b = nextByte();
            if (b < 0) return -1;
            bitBuffer |= uint32_t(b) << bitCount;
            bitCount += 8;
        }
        int value = int(bitBuffer & ((1u << count) - 1));
        bitBuffer >>= count;
        bitCount -= count;
        return value;
    }
    template <unsigned N> int decode(const FixedCode<N>& code) {
        int value = 0;
        int first = 0;
        int index = 0;
        for (unsigned len = 1; len <= MaxCodeBits; ++len) {
            int b = bits(1);
            if (b < 0) return -1;
            value |= b ^ 1;
            int count = code.count[len];
            if (value - first < count) return code.symbol[index + value - first];
            index += count;
            first = (first + count) << 1;
            value <<= 1;
        }
        return -1; // the fixed codes are complete: not reached
    }

    void flush() {
        if (outPos > flushedTo && !aborted) {
            unsigned size = outPos - flushedTo;
            if (write(reinterpret_cast<char*>(history + flushedTo), &size, user) != 0)
                aborted = true;
        }
        flushedTo = outPos;
    }
    void put(unsigned char c) {
        history[outPos++] = c;
        ++produced;
        if (outPos == HistorySize) {
            flush();
            std::memmove(history, history + HistorySize - MaxWindow, MaxWindow);
            outPos = flushedTo = MaxWindow;
        }
    }

    unsigned run() {
        int type = bits(8);
        int dictBits = bits(8);
        if (type < 0 || dictBits < 0) return BadData;
        if (type != Binary && type != Ascii) return InvalidMode;
        if (dictBits < 4 || dictBits > 6) return InvalidDictSize;
        while (!aborted) {
            int flag = bits(1);
            if (flag < 0) return BadData;
            if (flag == 0) {
                int c = type == Ascii ? decode(LiteralCode) : bits(8);
                if (c < 0) return BadData;
                put(static_cast<unsigned char>(c));
                continue;
            }
            int s = decode(LengthCode);
            if (s < 0) return BadData;
            int extra = bits(LengthExtra[s]);
            if (extra < 0) return BadData;
            unsigned length = LengthBase[s] + unsigned(extra);
            if (length == EndLength) break;
            unsigned low = length == 2 ? 2 : unsigned(dictBits);
            int high = decode(DistanceCode);
            int lowBits = bits(low);
            if (high < 0 || lowBits < 0) return BadData;
            unsigned distance = (unsigned(high) << low) + unsigned(lowBits) + 1;
            // Never before the start of the output (history holds every
            // distance a stream can give once that much was produced).
            if (distance > produced) return BadData;
            for (unsigned i = 0; i < length; ++i)
                put(history[outPos - distance]);
        }
        flush();
        return aborted ? Abort : Ok;
    }
};

static_assert(sizeof(Exploder) <= WorkBufferSize);

} // namespace

unsigned implode(ReadRoutine read, WriteRoutine write, char* work, void* user, const unsigned* type,
                 const unsigned* dictSize) {
    if (*type != Binary && *type != Ascii) return InvalidMode;
    unsigned dictBits = dictionaryBits(*dictSize);
    if (!dictBits) return InvalidDictSize;
    Imploder* state = new (work) Imploder(read, write, user, *type, *dictSize, dictBits);
    return state->run();
}

unsigned explode(ReadRoutine read, WriteRoutine write, char* work, void* user) {
    Exploder* state = new (work) Exploder(read, write, user);
    return state->run();
}

} // namespace implode_format

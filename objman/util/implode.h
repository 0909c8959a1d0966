// The implode compression format, written here: a header of two bytes (the
// literal mode, 0 binary or 1 ASCII; the dictionary size as its number of
// low distance bits, 4, 5 or 6 for 1024, 2048 or 4096 bytes), then a bit
// stream read from the least significant bit of each byte. Each item is a
// flag bit, then a literal (eight plain bits in binary mode, a fixed Huffman
// code in ASCII mode) or a length (fixed code and extra bits, 2 to 518) and
// a distance (fixed code for the high six bits, then the low bits: 2 for a
// length of 2, else the dictionary's). The length 519 ends the stream.
// Huffman codes are canonical and sent most significant bit first, each bit
// inverted.
//
// Both operations run entirely inside the caller's work buffer (no other
// allocation) and talk to the caller only through the two routines. Internal
// to the utilities library.
#pragma once

namespace implode_format {

constexpr unsigned WorkBufferSize = 36312;

// Literal modes.
enum : unsigned { Binary = 0, Ascii = 1 };

// Results.
enum : unsigned {
    Ok = 0,
    InvalidDictSize = 1,
    InvalidMode = 2,
    BadData = 3, // a damaged or truncated stream
    Abort = 4,   // the write routine refused the output
};

// Fills buffer with at most *size bytes and returns how many; 0 at the end
// of the input.
using ReadRoutine = unsigned (*)(char* buffer, unsigned* size, void* user);
// Takes *size bytes of output; non-zero stops the operation with Abort.
using WriteRoutine = unsigned (*)(char* buffer, unsigned* size, void* user);

// Compresses the whole input. type is Binary or Ascii; dictSize 1024, 2048
// or 4096. work holds WorkBufferSize bytes, aligned for 8-byte words.
unsigned implode(ReadRoutine read, WriteRoutine write, char* work, void* user, const unsigned* type,
                 const unsigned* dictSize);

// Expands one stream. Never reads or writes outside its buffers, whatever
// the input: damage is reported as BadData (or InvalidMode/InvalidDictSize
// for a bad header). Bytes after the end code are ignored.
unsigned explode(ReadRoutine read, WriteRoutine write, char* work, void* user);

} // namespace implode_format

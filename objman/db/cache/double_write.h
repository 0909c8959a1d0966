// Torn-write protection of the data files: the images a cache flush is about
// to write in place go first, as one batch, to "doublewrite.dwb" in the
// database directory, which is synced before any in-place write starts.
// A power cut can then tear an in-place write (a record or an index block
// half old, half new), but never the batch: restart recovery writes the
// batches back in order before its redo, so every record the redo reads is
// whole again.
//
// File layout (little-endian):
//   0    header (one sector): "KDWH", version 2, generation (u64), the
//        CRC-32 of those 16 bytes
//   512  batches, each: "KDWB", generation (u64), sequence (u32, from 0),
//        image count (u32), payload length (u32), payload CRC-32 (u32),
//        the journal's durable position when the batch was written
//        (number u32, offset u32), header CRC-32 (u32) over the 36 bytes
//        before it; then the payload: per image the file number (u16), 0
//        (u16), length (u32), offset (u64) and the image bytes.
//        (Version 1 batch headers lack the position: 32 bytes.)
// Only the batches of the header's generation, consecutive from sequence 0
// and whole, count; the first that is not ends the list. The position is
// evidence for restart recovery: the journal was durable through it.
//
// A new generation (reset) starts only after every file written from the
// batches is synced: restoring the batches is then always the state the
// in-place writes were making. The caller syncs; the class tracks which
// files the batches touched.
//
// Concurrency: the owner holds lock() across append, the in-place writes
// that follow, and reset.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kom_lsn.h"
#include "komdb_heap.h"
#include "kos_file.h"
#include "synch.h"

namespace zev {

class KOS_EXPORT DoubleWrite {
public:
    KOS_HEAP_OPERATORS(zev::heap())

    static constexpr const char* FileName = "doublewrite.dwb";
    static constexpr uint32_t HeaderArea = 512;
    static constexpr uint32_t BatchHeaderSize = 40;
    static constexpr uint32_t ImageHeaderSize = 16;
    // Past this many bytes of batches the owner starts a new generation.
    static constexpr uint64_t ResetThreshold = 16u << 20;
    // The owner splits its batches near this many bytes of images; a
    // stored batch above the cap is not read back.
    static constexpr uint32_t BatchTarget = 4u << 20;
    static constexpr uint32_t MaxBatchPayload = 256u << 20;

    struct Image {
        uint16_t fileNumber = 0;
        uint64_t offset = 0;
        const uint8_t* bytes = nullptr;
        uint32_t length = 0;
    };
    using Sink = std::function<int(uint16_t fileNumber, uint64_t offset, const uint8_t* bytes,
                                   uint32_t length)>;

    DoubleWrite() = default;
    DoubleWrite(const DoubleWrite&) = delete;
    DoubleWrite& operator=(const DoubleWrite&) = delete;
    ~DoubleWrite();

    // Opens (or creates) the file in `directory` (ending with a separator)
    // and reads its generation; the batches stay for replay().
    int open(const std::string& directory);
    void close();
    bool isOpen() const { return _open; }

    ThreadMutex__& lock() { return _mutex; }

    // Writes the images as the next batch and syncs the file; durable: the
    // journal's durable position (null without a journal).
    int append(const std::vector<Image>& images, const KomLSN& durable = KomLSN());
    // Hands the images of the current generation's batches to `sink`, in
    // order; `count` is the number handed over. Stops at the first error.
    int replay(const Sink& sink, uint32_t& count);
    // The files the current generation's batches wrote to.
    const std::set<uint16_t>& touchedFiles() const { return _touched; }
    bool hasBatches() const { return _end > HeaderArea; }
    bool pastThreshold() const { return _end > HeaderArea + ResetThreshold; }
    // A new, empty generation (the header written and synced). The caller
    // has synced every file of touchedFiles().
    int reset();
    // The highest journal durable position recorded by a whole batch
    // header of the current generation in the file in `directory` (read
    // only; null when none). 0, or the open's error.
    static int durablePositionIn(const std::string& directory, KomLSN& durable);

private:
    int writeHeader();

    ThreadMutex__ _mutex{"DoubleWrite"};
    KOSRandomFile _file;
    bool _open = false;
    uint64_t _generation = 0;
    uint32_t _version = 0; // of the batches on file (headers of 32 or 40 bytes)
    uint32_t _sequence = 0;
    uint64_t _end = HeaderArea;
    std::set<uint16_t> _touched;
    std::vector<uint8_t> _staging;
};

} // namespace zev

// Sound: wave files, playback threads and the sound layer.
#include "kos_sound.h"

#include <cerrno>
#include <cstring>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

#include "dll_desc.h"
#include "event.h"
#include "kom_log.h"
#include "kos_file.h"
#include "kos_services.h"
#include "thread_manager.h"
#include "xheap.h"

namespace {

// A new object from its class's heap, or null when none can be had.
template <class T, class... Args> T* tryNew(Args&&... args) {
    try {
        return new T(std::forward<Args>(args)...);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// ---- Cells -----------------------------------------------------------------

// The text of a string cell (formats 1, 2 and 25), copied with a nul.
int cellText(DskParam* cell, KelpTextString& text) {
    if (!cell) return DSK_WRONG_FORMAT;
    PFormat format = cell->header.format;
    if (format != DSKCSTRING && format != DSKSTRING && format != DSKKELPSTRING)
        return DSK_WRONG_FORMAT;
    const char* p = nullptr;
    uint32_t length = 0;
    if (int rc = dskParamTextValue(cell, p, length)) return rc;
    text = p ? KelpTextString(p, length) : KelpTextString();
    return 0;
}

// The bytes of a binary cell: handler-held (33), inline (11) or a block
// pointer (34) from its offset on.
int cellBytes(DskParam* cell, const unsigned char*& bytes, uint32_t& length) {
    if (!cell) return DSK_WRONG_FORMAT;
    if (cell->header.format == DSKBINARYBLOCKPOINTER) {
        const BinaryBlockPtr& block = cell->body.binaryBlockPtr;
        if (block.offset > block.length || (!block.bytePtr && block.length))
            return DSK_WRONG_FORMAT;
        bytes = block.bytePtr ? block.bytePtr + block.offset : nullptr;
        length = block.length - block.offset;
        return 0;
    }
    return dskParamBytesValue(cell, bytes, length);
}

// Stores bytes into a cell that keeps its own copy: through the handler of
// a handler-held cell (33, 5), or inline (11) when they fit. A cell that
// would only point at the bytes is refused (1000), since they are freed on
// return.
int storeBytes(DskParam* cell, const unsigned char* bytes, uint32_t length) {
    if (!cell) return DSK_WRONG_FORMAT;
    switch (cell->header.format) {
    case DSKKELPBINARY:
    case DSKANY: {
        DskKelpValue& value = cell->body.kelpValue;
        if (!value.handler) return DSK_WRONG_FORMAT;
        void* data = const_cast<unsigned char*>(bytes);
        uint32_t size = length;
        if (int rc = value.handler(DSKOP_BYTES_SET, value.owner ? value.owner : cell, &data, &size))
            return rc;
        break;
    }
    case DSKBINARY:
        if (length > DSKBINARY_MAX_LENGTH) return DSK_WRONG_FORMAT;
        std::memcpy(cell->body.binary.bytes, bytes, length);
        cell->body.binary.length = uint16_t(length);
        break;
    default:
        return DSK_WRONG_FORMAT;
    }
    cell->header.usage = USAGE_OUTPUT;
    return 0;
}

DskParam* listEntry(DskParam* list, unsigned index) {
    return list->body.parameterList.param[index];
}

bool listOfAtLeast(DskParam* list, unsigned count) {
    if (!list || list->header.format != DSKPARAMLIST) return false;
    const DskParamList& entries = list->body.parameterList;
    if (entries.entries < count || entries.entries > DSKPARAMLIST_MAX_ENTRIES) return false;
    for (unsigned i = 0; i < count; ++i)
        if (!entries.param[i]) return false;
    return true;
}

// ---- Wave files ------------------------------------------------------------

// A block from the komos heap, freed with its owner.
struct HeapBytes {
    unsigned char* data = nullptr;
    uint32_t length = 0;
    HeapBytes() = default;
    HeapBytes(const HeapBytes&) = delete;
    HeapBytes& operator=(const HeapBytes&) = delete;
    ~HeapBytes() { kosHeap().free(data); }
    // length bytes and one spare; false when none can be had.
    bool allocate(uint32_t size) {
        kosHeap().free(data);
        data = static_cast<unsigned char*>(kosHeap().alloc(size_t(size) + 1));
        length = data ? size : 0;
        return data != nullptr;
    }
};

void logLine(bool on, const char* first, const char* second) {
    if (on) komLog("%s - %s", first, second);
}

uint32_t le32(const unsigned char* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The chunks of a RIFF file, read through the file layer. Offsets are
// 64-bit, so no chunk size can wrap them.
class RiffReader {
public:
    explicit RiffReader(KOSBasicFile& file) : file_(file), size_(file.getFileLength()) {}

    uint64_t size() const { return size_; }

    bool readAt(uint64_t offset, void* buffer, uint32_t length) {
        if (offset > size_ || length > size_ - offset) return false;
        unsigned transferred = 0;
        return file_.read(buffer, offset, length, transferred) == 0 && transferred == length;
    }

    // The first chunk with the id (and, for "RIFF", the form type) between
    // begin and end: its data offset and size.
    bool find(const char* id, const char* form, uint64_t begin, uint64_t end, uint64_t& data,
              uint32_t& size) {
        uint64_t at = begin;
        while (at <= end && end - at >= 8) {
            unsigned char header[12];
            if (!readAt(at, header, 8)) return false;
            uint32_t chunkSize = le32(header + 4);
            if (std::memcmp(header, id, 4) == 0) {
                if (!form) {
                    data = at + 8;
                    size = chunkSize;
                    return true;
                }
                if (readAt(at + 8, header + 8, 4) && std::memcmp(header + 8, form, 4) == 0) {
                    data = at + 12;
                    size = chunkSize >= 4 ? chunkSize - 4 : 0;
                    return true;
                }
            }
            at += 8 + uint64_t(chunkSize) + (chunkSize & 1);
        }
        return false;
    }

private:
    KOSBasicFile& file_;
    uint64_t size_;
};

// Loads a PCM wave file: 0, 5101 or 5200, with the log lines the failures
// give when log is set.
int loadWave(const char* name, HeapBytes& format, HeapBytes& samples, bool log) {
    KOSBasicFile file;
    if (file.open(name, KOSFile::ModeRead, KOSFile::ShareAll, KOSFile::AccessSequential,
                  KOSFile::OpenQuiet) != 0) {
        logLine(log, "Failed to open file", name);
        return KOS_ERR_WAVE_NOT_LOADED;
    }
    RiffReader riff(file);
    uint64_t riffData = 0, fmtData = 0, samplesData = 0;
    uint32_t riffSize = 0, fmtSize = 0, samplesSize = 0;
    if (!riff.find("RIFF", "WAVE", 0, riff.size(), riffData, riffSize)) {
        logLine(log, "Not a WAVE file", name);
        return KOS_ERR_WAVE_NOT_LOADED;
    }
    uint64_t riffEnd = std::min<uint64_t>(riffData + riffSize, riff.size());
    if (!riff.find("fmt ", nullptr, riffData, riffEnd, fmtData, fmtSize)) {
        logLine(log, "WAVE file is corrupt", name);
        return KOS_ERR_WAVE_NOT_LOADED;
    }
    // A chunk the file does not hold is never allocated for.
    if (fmtSize < 2 || fmtData + fmtSize > riff.size()) {
        logLine(log, "Failed to read format chunk", name);
        return KOS_ERR_WAVE_NOT_LOADED;
    }
    if (!format.allocate(fmtSize)) {
        logLine(log, "Load WaveFile Data", "Out of memory");
        return KOS_ERR_SOUND_NO_MEMORY;
    }
    if (!riff.readAt(fmtData, format.data, fmtSize)) {
        logLine(log, "Failed to read format chunk", name);
        return KOS_ERR_WAVE_NOT_LOADED;
    }
    if ((format.data[0] | format.data[1] << 8) != 1) {
        logLine(log, "The file is not a PCM file", name);
        return KOS_ERR_WAVE_NOT_LOADED;
    }
    uint64_t afterFormat = fmtData + fmtSize + (fmtSize & 1);
    if (!riff.find("data", nullptr, afterFormat, riffEnd, samplesData, samplesSize)) {
        logLine(log, "WAVE file has no data chunk", name);
        return KOS_ERR_WAVE_NOT_LOADED;
    }
    if (samplesSize == 0) {
        logLine(log, "The data chunk has no data", name);
        return KOS_ERR_WAVE_NOT_LOADED;
    }
    if (samplesData + samplesSize > riff.size()) {
        logLine(log, "Load Wave Data Error", "Failed to read data chunk");
        return KOS_ERR_WAVE_NOT_LOADED;
    }
    if (!samples.allocate(samplesSize)) {
        logLine(log, "Load Wave Data Error", "Out of memory");
        return KOS_ERR_WAVE_NOT_LOADED;
    }
    if (!riff.readAt(samplesData, samples.data, samplesSize)) {
        logLine(log, "Load Wave Data Error", "Failed to read data chunk");
        return KOS_ERR_WAVE_NOT_LOADED;
    }
    return 0;
}

// ---- The system's sound device ----------------------------------------------

// Output that plays nothing: the sound layer without a device.
class SilentOutput : public KosSoundOutput {
public:
    KOS_HEAP_OPERATORS(kosHeap())
    int play(const unsigned char*, uint32_t, const std::atomic<bool>&) override { return 0; }
};

// ALSA, bound by name when present.
struct Alsa {
    using ErrorHandler = void (*)(const char*, int, const char*, int, const char*, ...);
    int (*pcmOpen)(void** pcm, const char* name, int stream, int mode) = nullptr;
    int (*pcmSetParams)(void* pcm, int format, int access, unsigned channels, unsigned rate,
                        int softResample, unsigned latency) = nullptr;
    long (*pcmWritei)(void* pcm, const void* buffer, unsigned long frames) = nullptr;
    int (*pcmRecover)(void* pcm, int error, int silent) = nullptr;
    int (*pcmDrain)(void* pcm) = nullptr;
    int (*pcmDrop)(void* pcm) = nullptr;
    int (*pcmClose)(void* pcm) = nullptr;
    int (*pcmNonblock)(void* pcm, int nonblock) = nullptr;
    int (*setErrorHandler)(ErrorHandler handler) = nullptr;
    bool bound = false;
    DllDesc* library = nullptr; // kept for the life of the process

    static void quiet(const char*, int, const char*, int, const char*, ...) {}

    static const Alsa& get() {
        static const Alsa alsa = [] {
            Alsa a;
            DllDesc* library = new (std::nothrow) DllDesc("libasound.so.2", false);
            a.library = library;
            if (!library || !library->descriptor() || !library->descriptor()->loadLibrary(true))
                return a;
            auto bind = [library](auto& slot, const char* name) {
                slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(
                    library->getMethod(name, true));
                return slot != nullptr;
            };
            a.bound =
                bind(a.pcmOpen, "snd_pcm_open") && bind(a.pcmSetParams, "snd_pcm_set_params") &&
                bind(a.pcmWritei, "snd_pcm_writei") && bind(a.pcmRecover, "snd_pcm_recover") &&
                bind(a.pcmDrain, "snd_pcm_drain") && bind(a.pcmDrop, "snd_pcm_drop") &&
                bind(a.pcmClose, "snd_pcm_close") && bind(a.pcmNonblock, "snd_pcm_nonblock");
            // Its messages would go to standard error.
            if (a.bound && bind(a.setErrorHandler, "snd_lib_error_set_handler"))
                a.setErrorHandler(quiet);
            return a;
        }();
        return alsa;
    }
};

class AlsaOutput : public KosSoundOutput {
public:
    KOS_HEAP_OPERATORS(kosHeap())
    AlsaOutput(const Alsa& alsa, void* pcm, uint32_t frameBytes)
        : alsa_(alsa), pcm_(pcm), frameBytes_(frameBytes) {}
    ~AlsaOutput() override { alsa_.pcmClose(pcm_); }

    int play(const unsigned char* samples, uint32_t length,
             const std::atomic<bool>& stop) override {
        uint64_t frames = length / frameBytes_;
        uint64_t done = 0;
        while (done < frames && !stop.load()) {
            unsigned long chunk = (unsigned long)std::min<uint64_t>(frames - done, 4096);
            long written = alsa_.pcmWritei(pcm_, samples + done * frameBytes_, chunk);
            if (written < 0) {
                if (alsa_.pcmRecover(pcm_, int(written), 1) < 0) return int(-written);
                continue;
            }
            done += uint64_t(written);
        }
        if (stop.load())
            alsa_.pcmDrop(pcm_);
        else
            alsa_.pcmDrain(pcm_);
        return 0;
    }

private:
    const Alsa& alsa_;
    void* pcm_;
    uint32_t frameBytes_;
};

class SystemDevice : public KosSoundDevice {
public:
    KosSoundOutput* open(const KosWaveFormat& format, int& error) override {
        error = 0;
        const Alsa& alsa = Alsa::get();
        if (!alsa.bound) return tryNew<SilentOutput>();
        void* pcm = nullptr;
        // Opened without blocking, so a device held by another player is
        // reported busy instead of waited for; writes then block.
        constexpr int NonBlocking = 1;
        int rc = alsa.pcmOpen(&pcm, "default", 0 /* playback */, NonBlocking);
        if (rc == -EBUSY || rc == -EAGAIN) {
            error = Allocated;
            return nullptr;
        }
        if (rc < 0) return tryNew<SilentOutput>(); // no device: silent
        rc = alsa.pcmNonblock(pcm, 0);
        if (rc < 0) {
            alsa.pcmClose(pcm);
            error = -rc;
            return nullptr;
        }
        int sampleFormat = format.bitsPerSample == 8    ? 1   // U8
                           : format.bitsPerSample == 16 ? 2   // S16_LE
                           : format.bitsPerSample == 24 ? 32  // S24_3LE
                                                        : 10; // S32_LE
        rc = alsa.pcmSetParams(pcm, sampleFormat, 3 /* interleaved */, format.channels,
                               format.samplesPerSec, 1, 500000);
        if (rc < 0) {
            alsa.pcmClose(pcm);
            error = -rc;
            return nullptr;
        }
        KosSoundOutput* output = tryNew<AlsaOutput>(alsa, pcm, uint32_t(format.blockAlign));
        if (!output) {
            alsa.pcmClose(pcm);
            error = ENOMEM;
        }
        return output;
    }
};

std::atomic<KosSoundDevice*> testDevice{nullptr};

KosSoundDevice& device() {
    static SystemDevice system;
    KosSoundDevice* replaced = testDevice.load(std::memory_order_acquire);
    return replaced ? *replaced : system;
}

// ---- Playback ---------------------------------------------------------------

// One sound being played (by a playback thread or the simple player). Kept
// alive by shared references, so whoever waits for its end holds a valid
// event even after the slot that recorded it was cleared.
struct Playing {
    KOS_HEAP_OPERATORS(kosHeap())
    Event ended{true};
    std::atomic<bool> stop{false};
    KosWaveFormat format;
    HeapBytes formatCopy;
    HeapBytes samples;
};

struct SoundState {
    ThreadMutex__ lock{"Sound"};                  // guards the slots and the list
    std::shared_ptr<Playing> playback;            // the latest kosPlaySound thread's sound
    std::shared_ptr<Playing> simple;              // the simple player's sound
    std::vector<std::shared_ptr<Playing>> active; // every sound not yet ended
};

SoundState& state() {
    static SoundState* s = new SoundState; // lives as long as the process
    return *s;
}

std::shared_ptr<Playing> current(std::shared_ptr<Playing> SoundState::*slot) {
    KosLockGuard<ThreadMutex__> guard(state().lock);
    return state().*slot;
}

// Records a sound as current in its slot and as active.
bool begin(std::shared_ptr<Playing> SoundState::*slot, const std::shared_ptr<Playing>& playing) {
    KosLockGuard<ThreadMutex__> guard(state().lock);
    try {
        state().active.push_back(playing);
    } catch (const std::bad_alloc&) {
        return false;
    }
    state().*slot = playing;
    return true;
}

// The sound's end: out of its slot and the active list, then its event.
void finish(std::shared_ptr<Playing> SoundState::*slot, Playing& playing) {
    {
        KosLockGuard<ThreadMutex__> guard(state().lock);
        if ((state().*slot).get() == &playing) (state().*slot).reset();
        auto& active = state().active;
        for (size_t i = 0; i < active.size(); ++i) {
            if (active[i].get() == &playing) {
                active.erase(active.begin() + std::ptrdiff_t(i));
                break;
            }
        }
    }
    playing.ended.cause();
}

void stopSimplePlayer() {
    if (std::shared_ptr<Playing> simple = current(&SoundState::simple)) simple->stop.store(true);
}

struct ThreadArgument {
    KOS_HEAP_OPERATORS(kosHeap())
    explicit ThreadArgument(std::shared_ptr<Playing> p) : playing(std::move(p)) {}
    std::shared_ptr<Playing> playing;
};

uint32_t playbackThread(void* argument) {
    std::unique_ptr<ThreadArgument> arg(static_cast<ThreadArgument*>(argument));
    Playing& playing = *arg->playing;
    int error = 0;
    KosSoundOutput* output = device().open(playing.format, error);
    if (!output) {
        stopSimplePlayer();
        output = device().open(playing.format, error);
    }
    if (!output) {
        if (error == KosSoundDevice::Allocated)
            komLog("%s - %s", "Please wait", "Wave device in use");
        else
            komLog("%s (%d) - %s", "Media Device Error", error,
                   "Failed to open waveform output device");
    } else {
        error = output->play(playing.samples.data, playing.samples.length, playing.stop);
        if (error)
            komLog("%s (%d) - %s", "Media Device Error", error, "Failed to write block to device");
        delete output;
    }
    finish(&SoundState::playback, playing);
    return 0;
}

// The simple player's sound, on the calling thread.
void playSimple(Playing& playing) {
    int error = 0;
    if (KosSoundOutput* output = device().open(playing.format, error)) {
        output->play(playing.samples.data, playing.samples.length, playing.stop);
        delete output;
    }
    finish(&SoundState::simple, playing);
}

uint32_t simplePlayerThread(void* argument) {
    std::unique_ptr<ThreadArgument> arg(static_cast<ThreadArgument*>(argument));
    playSimple(*arg->playing);
    return 0;
}

bool startThread(const char* name, ThreadProcedure procedure,
                 const std::shared_ptr<Playing>& playing) {
    ThreadArgument* argument = tryNew<ThreadArgument>(playing);
    if (!argument) return false;
    if (!ThreadManager::createThread(name, procedure, argument, true, true, ThreadPriorityDefault,
                                     ThreadStackDefault)) {
        delete argument;
        return false;
    }
    return true;
}

std::shared_ptr<Playing> makePlaying() {
    try {
        return std::shared_ptr<Playing>(new Playing);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// Starts (or, when wait is set, plays) a file through the simple player.
// Files that don't load or can't be played are ignored, as the player does.
void simplePlay(const KelpTextString& name, bool wait) {
    stopSimplePlayer();
    std::shared_ptr<Playing> playing = makePlaying();
    if (!playing) return;
    if (loadWave(name.c_string(), playing->formatCopy, playing->samples, false) != 0) return;
    if (!kosWaveFormatFromBytes(playing->formatCopy.data, playing->formatCopy.length,
                                playing->format) ||
        !kosWaveFormatPlayable(playing->format))
        return;
    if (!begin(&SoundState::simple, playing)) return;
    if (wait)
        playSimple(*playing);
    else if (!startThread("SoundPlayer", simplePlayerThread, playing))
        finish(&SoundState::simple, *playing);
}

} // namespace

KOS_EXPORT bool kosWaveFormatFromBytes(const void* bytes, uint32_t length, KosWaveFormat& format) {
    if (!bytes || length < 16) return false;
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    format.formatTag = uint16_t(p[0] | p[1] << 8);
    format.channels = uint16_t(p[2] | p[3] << 8);
    format.samplesPerSec = le32(p + 4);
    format.avgBytesPerSec = le32(p + 8);
    format.blockAlign = uint16_t(p[12] | p[13] << 8);
    format.bitsPerSample = uint16_t(p[14] | p[15] << 8);
    return true;
}

KOS_EXPORT bool kosWaveFormatPlayable(const KosWaveFormat& format) {
    if (format.formatTag != 1) return false;
    if (format.channels < 1 || format.channels > 8) return false;
    if (format.bitsPerSample != 8 && format.bitsPerSample != 16 && format.bitsPerSample != 24 &&
        format.bitsPerSample != 32)
        return false;
    if (format.samplesPerSec < 1000 || format.samplesPerSec > 768000) return false;
    uint32_t frame = uint32_t(format.channels) * format.bitsPerSample / 8;
    return format.blockAlign == frame &&
           uint64_t(format.avgBytesPerSec) == uint64_t(format.samplesPerSec) * frame;
}

KOS_EXTERN_C int kosLoadWaveFromFile(DskParam* list) {
    if (!listOfAtLeast(list, 3)) return DSK_WRONG_FORMAT;
    KelpTextString name;
    if (int rc = cellText(listEntry(list, 0), name)) return rc;
    HeapBytes format, samples;
    if (int rc = loadWave(name.c_string(), format, samples, true)) return rc;
    if (int rc = storeBytes(listEntry(list, 2), samples.data, samples.length)) return rc;
    return storeBytes(listEntry(list, 1), format.data, format.length);
}

KOS_EXTERN_C int kosSoundIsPlayable(DskParam* format, DskParam* result) {
    const unsigned char* bytes = nullptr;
    uint32_t length = 0;
    if (int rc = cellBytes(format, bytes, length)) return rc;
    if (!result) return DSK_WRONG_FORMAT;
    KosWaveFormat wave;
    bool playable = kosWaveFormatFromBytes(bytes, length, wave) && kosWaveFormatPlayable(wave);
    result->header.format = DSKBOOLEAN;
    result->header.usage = USAGE_OUTPUT;
    result->header.more = 0;
    result->body.boolean = playable ? 1 : 0;
    return 0;
}

KOS_EXTERN_C int kosPlaySound(DskParam* list) {
    if (!listOfAtLeast(list, 2)) return DSK_WRONG_FORMAT;
    const unsigned char *formatBytes = nullptr, *sampleBytes = nullptr;
    uint32_t formatLength = 0, sampleLength = 0;
    if (int rc = cellBytes(listEntry(list, 0), formatBytes, formatLength)) return rc;
    if (int rc = cellBytes(listEntry(list, 1), sampleBytes, sampleLength)) return rc;
    KosWaveFormat format;
    if (!kosWaveFormatFromBytes(formatBytes, formatLength, format) ||
        !kosWaveFormatPlayable(format))
        return 0;

    std::shared_ptr<Playing> playing = makePlaying();
    if (!playing) {
        komLog("%s - %s", "Allocate Wave Header", "Out of memory");
        return KOS_ERR_SOUND_NO_MEMORY;
    }
    if (!playing->formatCopy.allocate(formatLength) || !playing->samples.allocate(sampleLength)) {
        komLog("%s - %s", "Allocate Format String", "Out of memory");
        return KOS_ERR_SOUND_NO_MEMORY;
    }
    std::memcpy(playing->formatCopy.data, formatBytes, formatLength);
    if (sampleLength) std::memcpy(playing->samples.data, sampleBytes, sampleLength);
    playing->format = format;

    // The previous playback gets up to a second to end.
    if (std::shared_ptr<Playing> previous = current(&SoundState::playback)) {
        stopSimplePlayer();
        previous->ended.wait(1000);
    }
    if (!begin(&SoundState::playback, playing)) return KOS_ERR_SOUND_NO_MEMORY;
    if (!startThread("SoundPlayback", playbackThread, playing)) {
        finish(&SoundState::playback, *playing);
        komLog("%s - %s", "Play Sound", "Failed to start the playback thread");
        return KOS_ERR_SOUND_NO_MEMORY;
    }
    return 0;
}

KOS_EXTERN_C int kosAppPlaySound(DskParam* fileName) {
    KelpTextString name;
    if (int rc = cellText(fileName, name)) return rc;
    if (name.length() > 0) simplePlay(name, true);
    return 0;
}

KOS_EXTERN_C int kosAppPlaySoundAsync(DskParam* fileName) {
    KelpTextString name;
    if (int rc = cellText(fileName, name)) return rc;
    if (name.length() == 0)
        stopSimplePlayer();
    else
        simplePlay(name, false);
    return 0;
}

KOS_EXTERN_C int kosSoundAlert(DskParam* type) {
    if (!type || type->header.format != DSKINTEGER) return DSK_WRONG_FORMAT;
    return 0;
}

KOS_EXPORT KosSoundDevice* kosSetSoundDeviceForTests(KosSoundDevice* replacement) {
    return testDevice.exchange(replacement, std::memory_order_acq_rel);
}

KOS_EXPORT bool kosSoundWaitIdle(uint32_t milliseconds) {
    uint64_t deadline = kosGetRelativeTime() + milliseconds;
    for (;;) {
        std::shared_ptr<Playing> playing;
        {
            KosLockGuard<ThreadMutex__> guard(state().lock);
            if (state().active.empty()) return true;
            playing = state().active.front();
        }
        uint64_t now = kosGetRelativeTime();
        if (now >= deadline || !playing->ended.wait(uint32_t(deadline - now))) return false;
    }
}

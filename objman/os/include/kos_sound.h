// Sound: wave files loaded into their format and sample data, a query
// whether a format can be played, playback of a sound on a thread of its
// own, sound files played through the simple player (waiting or not) and
// the system alert. The entry points take parameter cells, so the same
// calls serve a local program and the OS requests a presentation client
// executes for an application server. They return 0 or an error number;
// 1000 for a malformed cell.
//
// Wave files are checked as they are read: every chunk must lie inside the
// file, and nothing is allocated for a chunk the file does not hold.
//
// The sound layer plays PCM through ALSA when libasound.so.2 is present at
// run time and its default device opens; without the library or a device
// it is silent: a sound "plays" at once and nothing is logged. A device
// that exists but is busy is reported ("Please wait - Wave device in use").
// At most one sound plays through kosPlaySound at a time, and one through
// the simple player.
#pragma once

#include <atomic>
#include <cstdint>

#include "dsk_param.h"
#include "kos_export.h"

// Error numbers of the sound functions.
enum : int {
    KOS_ERR_WAVE_NOT_LOADED = 5101,
    KOS_ERR_SOUND_NO_MEMORY = 5200,
};

// A DSKPARAMLIST of at least three cells: the file name (a string cell),
// then the cells that receive the format and the sample data. Those cells
// must keep their own copy: handler-held cells (formats 5, 33) or inline
// binary cells (format 11, for data that fits); any other gives 1000 and is
// left as it was. 5101 for a file that is not a loadable PCM wave file.
KOS_EXTERN_C int kosLoadWaveFromFile(DskParam* list);
// The result cell becomes a boolean (usage output): whether the format can
// be played. Formats are PCM with 1 to 8 channels of 8, 16, 24 or 32 bits.
KOS_EXTERN_C int kosSoundIsPlayable(DskParam* format, DskParam* result);
// A DSKPARAMLIST of at least two cells: the format and the sample data.
// Returns at once; the sound plays on its own thread from copies of both.
// A format that can't be played returns 0 without playing.
KOS_EXTERN_C int kosPlaySound(DskParam* list);
// Plays the wave file through the simple player and waits for its end.
KOS_EXTERN_C int kosAppPlaySound(DskParam* fileName);
// A non-empty name starts the file without waiting; an empty one stops the
// simple player's sound.
KOS_EXTERN_C int kosAppPlaySoundAsync(DskParam* fileName);
// The system alert of the type in the cell's integer. This platform has no
// system sounds: nothing plays.
KOS_EXTERN_C int kosSoundAlert(DskParam* type);

// The fields of a wave format record (the "fmt " chunk), little-endian.
struct KosWaveFormat {
    uint16_t formatTag = 0; // 1 PCM
    uint16_t channels = 0;
    uint32_t samplesPerSec = 0;
    uint32_t avgBytesPerSec = 0;
    uint16_t blockAlign = 0;
    uint16_t bitsPerSample = 0;
};
// False when fewer than 16 bytes are given.
KOS_EXPORT bool kosWaveFormatFromBytes(const void* bytes, uint32_t length, KosWaveFormat& format);
KOS_EXPORT bool kosWaveFormatPlayable(const KosWaveFormat& format);

// One open output of a sound device, closed by deleting it.
class KOS_EXPORT KosSoundOutput {
public:
    virtual ~KosSoundOutput() = default;
    // Plays the samples; returns once they are played, or early when stop
    // becomes true. 0 or the device's error number.
    virtual int play(const unsigned char* samples, uint32_t length,
                     const std::atomic<bool>& stop) = 0;
};

// A sound device. open may be called from several threads.
class KOS_EXPORT KosSoundDevice {
public:
    static constexpr int Allocated = 4; // the device is in use
    virtual ~KosSoundDevice() = default;
    // An output for the format, or null with the device's error number.
    virtual KosSoundOutput* open(const KosWaveFormat& format, int& error) = 0;
};

// Test hook: the device to use instead of the system's (null: the
// system's again). Returns the previous one.
KOS_EXPORT KosSoundDevice* kosSetSoundDeviceForTests(KosSoundDevice* device);
// Waits until neither kosPlaySound's playback nor the simple player plays;
// false when that did not happen within the time.
KOS_EXPORT bool kosSoundWaitIdle(uint32_t milliseconds);

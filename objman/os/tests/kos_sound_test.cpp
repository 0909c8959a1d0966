// ctest-label: concurrency
// Sound: wave files checked as they load, formats, playback through a
// recording device (copies, one sound at a time, a busy device), the simple
// player, and the system's layer, which is silent without an audio device.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kelp_test_ini.h"
#include "kelp_test_log.h"
#include "kelp_test_support.h"
#include "kom_log.h"
#include "kos_sound.h"
#include "param_cells.h"

KELPTEST_OWN_INI_FILE();

namespace {

using kelptest::processLogText;

bool logHas(const std::string& text) {
    return processLogText().find(text) != std::string::npos;
}

// ---- Wave files --------------------------------------------------------------

std::string le16(uint32_t v) {
    return std::string{char(v & 0xFF), char(v >> 8 & 0xFF)};
}
std::string le32(uint32_t v) {
    return le16(v & 0xFFFF) + le16(v >> 16);
}
std::string chunk(const std::string& id, const std::string& body, uint32_t size) {
    std::string c = id + le32(size) + body;
    if (body.size() & 1) c.push_back('\0');
    return c;
}
std::string chunk(const std::string& id, const std::string& body) {
    return chunk(id, body, uint32_t(body.size()));
}
std::string format(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
    uint16_t block = uint16_t(channels * bits / 8);
    return le16(tag) + le16(channels) + le32(rate) + le32(rate * block) + le16(block) + le16(bits);
}
std::string riff(const std::string& chunks, const std::string& form = "WAVE") {
    return "RIFF" + le32(uint32_t(chunks.size() + 4)) + form + chunks;
}

const std::string pcmFormat = format(1, 2, 44100, 16);
const std::string samples = [] {
    std::string s;
    for (int i = 0; i < 4000; ++i)
        s += le16(uint16_t(i * 37));
    return s;
}();

// A parameter list of cells it owns; binary cells are handler-held.
struct CellList {
    DskParam list{};
    std::vector<DskParam> cells;
    std::string text;

    CellList(const std::string& name, int count) : cells(size_t(count)), text(name) {
        std::memset(cells.data(), 0, cells.size() * sizeof(DskParam));
        list.header.format = DSKPARAMLIST;
        list.body.parameterList.entries = uint16_t(count);
        for (int i = 0; i < count; ++i)
            list.body.parameterList.param[i] = &cells[size_t(i)];
        cells[0].header.format = DSKCSTRING;
        cells[0].body.pText = text.data();
        for (size_t i = 1; i < cells.size(); ++i)
            paramCreateKelpBinary(&cells[i], nullptr, 0, 0);
    }
    ~CellList() {
        for (DskParam& cell : cells)
            paramDeleteKelpAny(&cell);
    }
    std::string bytes(size_t i) const {
        const unsigned char* p = nullptr;
        uint32_t length = 0;
        EXPECT_EQ(dskParamBytesValue(&cells[i], p, length), 0);
        return std::string(reinterpret_cast<const char*>(p), length);
    }
};

TEST(WaveFileTest, LoadsAndChecksEveryChunk) {
    kelptest::TempDir dir;
    struct Case {
        const char* name;
        std::string content;
        int rc;
        std::string logged; // with " - " and the file name when it ends in "-"
    };
    const std::string fmt = chunk("fmt ", pcmFormat);
    const std::string data = chunk("data", samples);
    const Case cases[] = {
        {"plain.wav", riff(fmt + data), 0, ""},
        {"extra.wav", riff(chunk("LIST", "INFOabc") + fmt + chunk("junk", "x") + data), 0, ""},
        {"float.wav", riff(chunk("fmt ", format(3, 1, 8000, 32)) + data), 5101,
         "The file is not a PCM file -"},
        {"rifx.wav", "RIFX" + riff(fmt + data).substr(4), 5101, "Not a WAVE file -"},
        {"avi.wav", riff(fmt + data, "AVI "), 5101, "Not a WAVE file -"},
        {"short.wav", "RIF", 5101, "Not a WAVE file -"},
        {"nofmt.wav", riff(data), 5101, "WAVE file is corrupt -"},
        {"hugefmt.wav", riff(chunk("fmt ", pcmFormat, 0xFFFFFFF0u) + data), 5101,
         "Failed to read format chunk -"},
        {"nodata.wav", riff(fmt + chunk("junk", "abcd")), 5101, "WAVE file has no data chunk -"},
        {"dataFirst.wav", riff(data + fmt), 5101, "WAVE file has no data chunk -"},
        {"emptydata.wav", riff(fmt + chunk("data", "")), 5101, "The data chunk has no data -"},
        {"cutdata.wav", riff(fmt + chunk("data", samples)).substr(0, 2000), 5101,
         "Load Wave Data Error - Failed to read data chunk"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file(c.name);
        kelptest::writeFile(path, c.content);
        CellList list(path, 3);
        EXPECT_EQ(kosLoadWaveFromFile(&list.list), c.rc);
        if (c.rc == 0) {
            EXPECT_EQ(list.bytes(1), pcmFormat);
            EXPECT_EQ(list.bytes(2), samples);
            EXPECT_EQ(list.cells[1].header.usage, USAGE_OUTPUT);
        } else {
            std::string line = c.logged;
            if (line.back() == '-') line += " " + path;
            EXPECT_TRUE(logHas(line)) << line;
            EXPECT_EQ(list.bytes(2), "");
        }
    }
    CellList missing(dir.file("absent.wav"), 3);
    EXPECT_EQ(kosLoadWaveFromFile(&missing.list), 5101);
    EXPECT_TRUE(logHas("Failed to open file - " + dir.file("absent.wav")));
}

TEST(WaveFileTest, MalformedCellsAreRefused) {
    kelptest::TempDir dir;
    std::string path = dir.file("ok.wav");
    kelptest::writeFile(path, riff(chunk("fmt ", pcmFormat) + chunk("data", "abcdef")));

    // Two cells: refused before the file is opened.
    CellList two(dir.file("never-opened.wav"), 2);
    EXPECT_EQ(kosLoadWaveFromFile(&two.list), 1000);
    EXPECT_FALSE(logHas("never-opened.wav"));
    EXPECT_EQ(kosLoadWaveFromFile(nullptr), 1000);
    CellList list(path, 3);
    EXPECT_EQ(kosLoadWaveFromFile(&list.cells[0]), 1000); // not a list

    // A receiving cell that would only point at the freed buffers.
    CellList pointing(path, 3);
    paramDeleteKelpAny(&pointing.cells[2]);
    pointing.cells[2].header.format = DSKBINARYBLOCKPOINTER;
    pointing.cells[2].body.binaryBlockPtr = BinaryBlockPtr{nullptr, 0, 0, 0};
    EXPECT_EQ(kosLoadWaveFromFile(&pointing.list), 1000);
    EXPECT_EQ(pointing.cells[2].body.binaryBlockPtr.bytePtr, nullptr);

    // Inline binary cells keep their own copy.
    CellList inlined(path, 3);
    for (int i : {1, 2}) {
        paramDeleteKelpAny(&inlined.cells[size_t(i)]);
        inlined.cells[size_t(i)].header.format = DSKBINARY;
    }
    EXPECT_EQ(kosLoadWaveFromFile(&inlined.list), 0);
    EXPECT_EQ(inlined.bytes(2), "abcdef");
    EXPECT_EQ(inlined.bytes(1), pcmFormat);
}

TEST(WaveFormatTest, PlayableFormats) {
    struct Case {
        std::string bytes;
        bool playable;
    };
    std::string badBlock = pcmFormat;
    badBlock[12] = 3; // block align
    const Case cases[] = {
        {pcmFormat, true},
        {format(1, 1, 8000, 8), true},
        {format(1, 6, 48000, 24), true},
        {format(1, 2, 96000, 32), true},
        {format(3, 2, 44100, 32), false}, // floating point
        {format(1, 9, 44100, 16), false}, // channels
        {format(1, 2, 44100, 12), false}, // bits
        {format(1, 2, 0, 16), false},     // rate
        {badBlock, false},
        {pcmFormat.substr(0, 14), false}, // too short
    };
    for (const Case& c : cases) {
        DskParam cell{}, result{};
        paramCreateKelpBinary(&cell, reinterpret_cast<const unsigned char*>(c.bytes.data()),
                              uint32_t(c.bytes.size()), 0);
        result.header.format = DSKINTEGER;
        EXPECT_EQ(kosSoundIsPlayable(&cell, &result), 0);
        EXPECT_EQ(result.header.format, DSKBOOLEAN);
        EXPECT_EQ(result.header.usage, USAGE_OUTPUT);
        EXPECT_EQ(result.body.boolean != 0, c.playable) << c.bytes.size();
        paramDeleteKelpAny(&cell);
    }
    // A block pointer is read from its offset on.
    std::string shifted = "xyz" + pcmFormat;
    DskParam block{}, result{};
    block.header.format = DSKBINARYBLOCKPOINTER;
    block.body.binaryBlockPtr = BinaryBlockPtr{reinterpret_cast<unsigned char*>(shifted.data()), 3,
                                               uint32_t(shifted.size()), 0};
    EXPECT_EQ(kosSoundIsPlayable(&block, &result), 0);
    EXPECT_EQ(result.body.boolean, 1);
    DskParam text{};
    text.header.format = DSKCSTRING;
    EXPECT_EQ(kosSoundIsPlayable(&text, &result), 1000);
    EXPECT_EQ(kosSoundIsPlayable(nullptr, &result), 1000);
}

// ---- Playback ------------------------------------------------------------------

// Records what is played; can hold plays until released and report itself
// busy while an output is open.
class RecordingDevice : public KosSoundDevice {
public:
    struct Played {
        std::string samples;
        bool stopped;
    };

    RecordingDevice() { kosSetSoundDeviceForTests(this); }
    ~RecordingDevice() override {
        release();
        EXPECT_TRUE(kosSoundWaitIdle(30000));
        kosSetSoundDeviceForTests(nullptr);
    }

    KosSoundOutput* open(const KosWaveFormat& format, int& error) override {
        std::lock_guard<std::mutex> guard(lock);
        ++opens;
        if (busyWhileOpen && openOutputs > 0) {
            error = Allocated;
            return nullptr;
        }
        ++openOutputs;
        channels = format.channels;
        return new Output(*this);
    }

    void release() {
        std::lock_guard<std::mutex> guard(lock);
        released = true;
        changed.notify_all();
    }
    bool waitPlaying(int count) {
        std::unique_lock<std::mutex> guard(lock);
        return changed.wait_for(guard, std::chrono::seconds(30), [&] { return playing >= count; });
    }

    std::mutex lock;
    std::condition_variable changed;
    bool holdPlays = false;
    bool busyWhileOpen = false;
    bool released = false;
    int opens = 0, openOutputs = 0, playing = 0, channels = 0;
    std::vector<Played> played;

private:
    class Output : public KosSoundOutput {
    public:
        explicit Output(RecordingDevice& device) : device_(device) {}
        ~Output() override {
            std::lock_guard<std::mutex> guard(device_.lock);
            --device_.openOutputs;
        }
        int play(const unsigned char* bytes, uint32_t length,
                 const std::atomic<bool>& stop) override {
            std::unique_lock<std::mutex> guard(device_.lock);
            ++device_.playing;
            device_.changed.notify_all();
            // A held play ends when released or stopped; stop is a flag the
            // player sets without telling us, so it is looked at regularly.
            while (device_.holdPlays && !device_.released && !stop.load())
                device_.changed.wait_for(guard, std::chrono::milliseconds(5));
            device_.played.push_back(
                {std::string(reinterpret_cast<const char*>(bytes), length), stop.load()});
            return 0;
        }

    private:
        RecordingDevice& device_;
    };
};

// Format and sample cells for kosPlaySound.
struct SoundCells {
    DskParam list{}, format{}, samples{};
    SoundCells(const std::string& formatBytes, const std::string& sampleBytes) {
        paramCreateKelpBinary(&format, reinterpret_cast<const unsigned char*>(formatBytes.data()),
                              uint32_t(formatBytes.size()), 0);
        paramCreateKelpBinary(&samples, reinterpret_cast<const unsigned char*>(sampleBytes.data()),
                              uint32_t(sampleBytes.size()), 0);
        list.header.format = DSKPARAMLIST;
        list.body.parameterList.entries = 2;
        list.body.parameterList.param[0] = &format;
        list.body.parameterList.param[1] = &samples;
    }
    ~SoundCells() {
        paramDeleteKelpAny(&format);
        paramDeleteKelpAny(&samples);
    }
};

TEST(PlaySoundTest, PlaysACopyOnItsOwnThread) {
    RecordingDevice device;
    device.holdPlays = true;
    {
        SoundCells cells(pcmFormat, samples);
        ASSERT_EQ(kosPlaySound(&cells.list), 0);
        ASSERT_TRUE(device.waitPlaying(1));
        // The caller's cells go away while the sound still plays.
    }
    device.release();
    ASSERT_TRUE(kosSoundWaitIdle(30000));
    std::lock_guard<std::mutex> guard(device.lock);
    ASSERT_EQ(device.played.size(), 1u);
    EXPECT_EQ(device.played[0].samples, samples);
    EXPECT_EQ(device.channels, 2);
}

TEST(PlaySoundTest, UnplayableFormatsAndMalformedListsPlayNothing) {
    RecordingDevice device;
    SoundCells floating(format(3, 2, 44100, 32), samples);
    EXPECT_EQ(kosPlaySound(&floating.list), 0);
    SoundCells one(pcmFormat, samples);
    one.list.body.parameterList.entries = 1;
    EXPECT_EQ(kosPlaySound(&one.list), 1000);
    EXPECT_EQ(kosPlaySound(&one.format), 1000);
    EXPECT_TRUE(kosSoundWaitIdle(30000));
    std::lock_guard<std::mutex> guard(device.lock);
    EXPECT_EQ(device.opens, 0);
}

TEST(PlaySoundTest, ASecondSoundFindsTheDeviceInUse) {
    RecordingDevice device;
    device.holdPlays = true;
    device.busyWhileOpen = true;
    SoundCells first(pcmFormat, samples), second(pcmFormat, "abcd");
    ASSERT_EQ(kosPlaySound(&first.list), 0);
    ASSERT_TRUE(device.waitPlaying(1));
    // Waits up to a second for the first, then starts, finds the device
    // held, tries once more and gives up.
    ASSERT_EQ(kosPlaySound(&second.list), 0);
    EXPECT_TRUE(kelptest::waitFor([] { return logHas("Please wait - Wave device in use"); }));
    device.release();
    ASSERT_TRUE(kosSoundWaitIdle(30000));
    std::lock_guard<std::mutex> guard(device.lock);
    EXPECT_EQ(device.opens, 3);
    ASSERT_EQ(device.played.size(), 1u);
    EXPECT_EQ(device.played[0].samples, samples);
}

DskParam nameCell(const std::string& name) {
    DskParam cell{};
    cell.header.format = DSKCSTRING;
    cell.body.pText = const_cast<char*>(name.c_str());
    return cell;
}

TEST(SimplePlayerTest, PlaysFilesWaitingOrNotAndStops) {
    kelptest::TempDir dir;
    std::string path = dir.file("sound.wav");
    kelptest::writeFile(path, riff(chunk("fmt ", pcmFormat) + chunk("data", samples)));
    RecordingDevice device;

    DskParam name = nameCell(path);
    ASSERT_EQ(kosAppPlaySound(&name), 0);
    {
        std::lock_guard<std::mutex> guard(device.lock);
        ASSERT_EQ(device.played.size(), 1u); // played before the call returned
        EXPECT_EQ(device.played[0].samples, samples);
        device.holdPlays = true;
    }
    ASSERT_EQ(kosAppPlaySoundAsync(&name), 0);
    ASSERT_TRUE(device.waitPlaying(2));
    std::string empty;
    DskParam stop = nameCell(empty);
    ASSERT_EQ(kosAppPlaySoundAsync(&stop), 0);
    ASSERT_TRUE(kosSoundWaitIdle(30000));
    {
        std::lock_guard<std::mutex> guard(device.lock);
        ASSERT_EQ(device.played.size(), 2u);
        EXPECT_TRUE(device.played[1].stopped);
    }
    // Files that don't load are ignored, quietly.
    std::string missing = dir.file("missing.wav");
    DskParam bad = nameCell(missing);
    EXPECT_EQ(kosAppPlaySound(&bad), 0);
    EXPECT_EQ(kosAppPlaySoundAsync(&bad), 0);
    EXPECT_FALSE(logHas(missing));
    DskParam number{};
    number.header.format = DSKINTEGER;
    EXPECT_EQ(kosAppPlaySound(&number), 1000);
    EXPECT_EQ(kosAppPlaySoundAsync(nullptr), 1000);
}

TEST(SoundLayerTest, TheSystemLayerIsSilentWithoutADevice) {
    // Without a test device: ALSA when present, and silence when no device
    // opens. A tenth of a second of silence, in case a device does exist.
    std::string quiet(17640, '\0');
    SoundCells cells(pcmFormat, quiet);
    ASSERT_EQ(kosPlaySound(&cells.list), 0);
    ASSERT_TRUE(kosSoundWaitIdle(30000));
    EXPECT_FALSE(logHas("Media Device Error"));

    DskParam alert{};
    alert.header.format = DSKINTEGER;
    alert.body.integer = 0x30;
    EXPECT_EQ(kosSoundAlert(&alert), 0);
    alert.header.format = DSKCSTRING;
    EXPECT_EQ(kosSoundAlert(&alert), 1000);
}

} // namespace

// Message texts: the text of every message and error number of the system,
// read from the message file "kelmsgs.<language>" on the first request and
// served to every library, tool and client.
//
// Where the file is: the language is the ini key [KelpClient] Language (at
// most three characters, default "eng"); the directory is $KELPLANGDIR when
// set, not empty and shorter than 260 characters, else the installation
// directory (the folder of the komos library).
//
// The file: one message per line; a final carriage return is dropped; blank
// lines and lines whose first non-blank characters are "//" or "/*" are
// skipped. Any other line is an entry: the number is the decimal number at
// the start of the line (as strtol reads it, 0 when there is none), the text
// lies between the line's first and last double quote (with one quote: the
// rest of the line; with none: no entry). The first entry of a number wins.
// A Unicode marker (UTF-8, UTF-16 LE or BE) at the start is honoured; the
// texts are UTF-8.
//
// Results: 0 found (also for 0 and KomMessageLanguageDirectory); 1 the
// number is not in the file, the text is "%-7d %s" with the number and the
// undefined-message text (message 1 of the file, else "Undefined message
// number"); 5003 the file is missing or empty, the text says which (that is
// reported once, in a message box captioned "KELP Resource", and the load is
// not retried); -100 the not-found text does not fit the buffer (the buffer
// is emptied).
#pragma once

#include <atomic>
#include <cstdint>

#include "kos_export.h"
#include "synch.h"

// A size of 0 promises a buffer of this many bytes: copies never go further.
constexpr unsigned KomMessageTextSize = 300;
// Asking for this number gives the language directory (with its final "/").
constexpr int KomMessageLanguageDirectory = -32001;

// The text of a message into the caller's buffer: at most size - 1
// characters and a terminating nul (size 0: KomMessageTextSize).
KOS_EXTERN_C int komGetMessageText(int number, char* buffer, unsigned size);
// komGetMessageText with size 0.
KOS_EXTERN_C int KomVBGetMessageText(int number, char* buffer, int unused);
// A pointer to the table's own text instead of a copy; the caller must not
// change or free it. 0 is looked up like any other number. The text for a
// number that is not found belongs to the calling thread and stays valid
// until that thread's next such lookup.
KOS_EXPORT int _KomGetMessageText(int number, char** text, int unused);

// The table of one message file. The process has one (komMessageTable),
// created on first use and never destroyed, so lookups stay safe while the
// process exits. Loading happens once, serialised by the "KomRes" mutex;
// afterwards the table never changes and lookups take no lock. Entries and
// their texts live in the library's "RES" heap. Other instances (tests)
// free their entries when destroyed.
class KOS_EXPORT MessageTable {
public:
    static constexpr unsigned UndefinedTextSize = 300;
    static constexpr unsigned LoadErrorSize = 100;
    static constexpr unsigned PathSize = 260;

    MessageTable();
    ~MessageTable();
    MessageTable(const MessageTable&) = delete;
    MessageTable& operator=(const MessageTable&) = delete;

    // Loads from the configured directory and language unless a load has
    // already been done.
    void load();
    // Loads from the given directory (normalised with a final "/") and
    // language unless a load has already been done.
    void loadFrom(const char* directory, const char* language);

    // The lookups of komGetMessageText and _KomGetMessageText; they load
    // first when nothing has been loaded.
    int getText(int number, char* buffer, unsigned size);
    int getTextPointer(int number, const char** text);

    bool isLoaded() const { return loaded_.load(std::memory_order_acquire); }
    const char* languageDirectory() const { return directory_; }
    const char* filePath() const { return path_; }
    const char* loadError() const { return loadError_; }
    uint32_t entryCount() const { return count_; }

private:
    struct Entry {
        int32_t number;
        char* text;
    };

    void loadLocked(const char* directory, const char* language);
    void readFile();
    bool parse(const char* data, uint64_t length, bool& anyLine);
    bool addEntry(int32_t number, const char* text, uint32_t length);
    void buildIndex();
    void failLoad(const char* format);
    const char* find(int number) const;
    void freeEntries();

    ThreadMutex__ lock_{"KomRes"};
    std::atomic<bool> loaded_{false};
    char undefinedText_[UndefinedTextSize];
    char loadError_[LoadErrorSize] = {};
    char directory_[PathSize] = {};
    char path_[PathSize] = {};
    Entry* entries_ = nullptr;  // in file order
    uint32_t* order_ = nullptr; // entry positions by number, file order among equals
    uint32_t count_ = 0;
    uint32_t capacity_ = 0;
};

KOS_EXPORT MessageTable& komMessageTable();

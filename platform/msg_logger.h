// A console logger the module carries as a utility: switched off, and nothing
// in the module switches it on. Lines are time-stamped; error lines go to
// standard error in colour, the rest to standard output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/thread.h"

namespace qx {

constexpr unsigned kLogLevelError = 256;
constexpr unsigned kLogLevelWarning = 16;
constexpr size_t kLogLineLimit = 4096;
constexpr size_t kLogDumpLimit = 4096;

class MessageLogger {
public:
    MessageLogger();
    virtual ~MessageLogger();

    void SetLevel(unsigned level) { level_ = level; }
    void SetPosition(const char* file, int line);
    void Enable(bool enabled) { enabled_ = enabled; }
    bool IsEnabled() const { return enabled_; }

    void LogString(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void LogString(const wchar_t* format, ...);
    // The formatted text behind indent x 4 spaces, logged as one text.
    void LogString(int indent, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Title, then a hex dump of at most 4096 bytes (or "NULL").
    void LogBinary(const char* title, const uint8_t* data, size_t length);
    // One line: title, then the data as upper-case hex.
    void LogBinary(int indent, const char* title, const uint8_t* data, size_t length);

    // Where lines go; tests point these elsewhere.
    void SetStreams(FILE* out, FILE* err)
    {
        out_ = out;
        err_ = err;
    }

private:
    void Prefixed(const char* text);
    void Output(const char* line);

    unsigned level_;
    std::string positionFile_;
    int positionLine_;
    bool enabled_;
    FILE* out_;
    FILE* err_;
    ThreadMutex lock_;
};

MessageLogger* get_msg_logger();

// Hex dump, 16 bytes a line: 4 spaces, "XX " per byte ('-' after the eighth),
// ':' at column 54, the characters from column 56, CR LF. At most 4096 bytes.
std::string msglog_BinaryToHexStr(const uint8_t* data, size_t length);
std::string msglog_lineprinthex(const uint8_t* data, size_t count);

// Function trace guard: builds its entry and exit lines (never printed).
class MessageLoggerFuncInOut {
public:
    explicit MessageLoggerFuncInOut(const char* function, const uint32_t* result = nullptr, uint32_t expected = 0,
                                    bool showError = false);
    ~MessageLoggerFuncInOut();
    const std::string& EntryLine() const { return entry_; }
    const std::string& ExitLine() const { return exit_; }
    // Builds the exit line now (the destructor does the same).
    void BuildExit();

private:
    std::string function_;
    unsigned level_;
    const uint32_t* result_;
    uint32_t expected_;
    bool showError_;
    std::string entry_;
    std::string exit_;
    ThreadMutex lock_;
};

// The text of a system error number; not output.
std::string ShowSystemError(int error);

}  // namespace qx

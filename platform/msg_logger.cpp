// The console logger utility and its hex dump. The formatted text is always
// output with "%s", never used as a format again.
#include "platform/msg_logger.h"

#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>

#include "platform/str_util.h"

namespace qx {
namespace {

// Formats into a fixed buffer of kLogLineLimit bytes; vsnprintf cuts longer text and still ends it
// with a zero, so the result is at most 4095 characters. It consumes the va_list, and the caller
// keeps the va_start and va_end around it.
std::string VFormat(const char* format, va_list args)
{
    char text[kLogLineLimit];
    std::vsnprintf(text, sizeof(text), format, args);
    return text;
}

// Nesting count of live trace guards, shared by every thread: each MessageLoggerFuncInOut raises
// it when built and lowers it when destroyed.
unsigned g_traceDepth = 0;

}  // namespace

// Level 4096 is neither kLogLevelError (256) nor kLogLevelWarning (16), so lines get no kind
// prefix and go to out_. The logger starts disabled, so every log call returns at once until
// Enable(true).
MessageLogger::MessageLogger() : level_(4096), positionLine_(0), enabled_(false), out_(stdout), err_(stderr) {}

MessageLogger::~MessageLogger() = default;

void MessageLogger::SetPosition(const char* file, int line)
{
    positionFile_ = file != nullptr ? file : "";
    positionLine_ = line;
}

void MessageLogger::Output(const char* line)
{
    if (!enabled_) return;
    // One thread at a time stamps and writes a line.
    ThreadMutexHolder hold(&lock_);
    char stamp[32];
    time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof(stamp), "%Y-%m-%d %H:%M:%S ", &local);
    // The stream is chosen by the logger's level, not per call: after SetLevel(kLogLevelError)
    // every line goes to err_, wrapped in ANSI colour codes that are reset after the text.
    if (level_ == kLogLevelError) {
        std::fprintf(err_, "%s\x1B[1;33;41m%s\x1B[0m\n", stamp, line);
    } else {
        std::fprintf(out_, "%s%s\n", stamp, line);
    }
}

void MessageLogger::Prefixed(const char* text)
{
    if (!enabled_) return;
    const char* kind = level_ == kLogLevelError ? "ERR: " : level_ == kLogLevelWarning ? "WRN: " : "";
    char line[kLogLineLimit];
    // Line layout is "[pid-thread] " then the kind prefix and the text; snprintf cuts the whole
    // line at 4095 characters.
    std::snprintf(line, sizeof(line), "[%d-%lu] %s%s", static_cast<int>(getpid()),
                  static_cast<unsigned long>(pthread_self()), kind, text);
    Output(line);
}

void MessageLogger::LogString(const char* format, ...)
{
    // A null or empty format logs nothing.
    if (format == nullptr || *format == '\0' || !enabled_) return;
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    Prefixed(text.c_str());
}

void MessageLogger::LogString(const wchar_t* format, ...)
{
    if (format == nullptr || *format == L'\0' || !enabled_) return;
    wchar_t text[1024];
    va_list args;
    va_start(args, format);
    std::vswprintf(text, 1024, format, args);
    va_end(args);
    Prefixed(ToStringA(text).c_str());
}

void MessageLogger::LogString(int indent, const char* format, ...)
{
    if (format == nullptr || *format == '\0' || !enabled_) return;
    va_list args;
    va_start(args, format);
    std::string text = VFormat(format, args);
    va_end(args);
    // A negative indent counts as 0; indent 2 gives 8 spaces before the text.
    std::string line(static_cast<size_t>(indent > 0 ? indent : 0) * 4, ' ');
    line += text;
    if (line.size() >= kLogLineLimit) line.resize(kLogLineLimit - 1);
    // Passed as the argument of "%s", so a percent sign in the text or the indent is never read as
    // a format again.
    LogString("%s", line.c_str());
}

void MessageLogger::LogBinary(const char* title, const uint8_t* data, size_t length)
{
    if (!enabled_) return;
    // Two lines: the title, then the multi-line dump or "NULL" for no data.
    LogString("%s", title != nullptr ? title : "");
    LogString("%s", data == nullptr ? "NULL" : msglog_BinaryToHexStr(data, length).c_str());
}

void MessageLogger::LogBinary(int indent, const char* title, const uint8_t* data, size_t length)
{
    if (!enabled_) return;
    // This form caps the data at 4096 bytes, and the final line is again cut to 4095 characters by
    // VFormat.
    size_t shown = length > kLogDumpLimit ? kLogDumpLimit : length;
    std::string hex = data == nullptr ? "NULL" : u1_2_hex_str(data, shown);
    LogString(indent, "%s%s", title != nullptr ? title : "", hex.c_str());
}

MessageLogger* get_msg_logger()
{
    // Function-local static: built on the first call, and the language makes that first
    // construction thread-safe.
    static MessageLogger logger;
    return &logger;
}

std::string msglog_lineprinthex(const uint8_t* data, size_t count)
{
    static const char kDigits[] = "0123456789ABCDEF";
    // 75 bytes: the hex area from column 4 to 51, ':' at 54, up to 16 characters from 56, then CR
    // LF. For byte i the digits sit at 4+3i and 5+3i, so byte 15 ends at column 50.
    char line[56 + 16 + 3];
    std::memset(line, ' ', sizeof(line));
    // Bytes past the sixteenth are ignored; bytes outside 0x20..0x7E show as '.'.
    for (size_t i = 0; i < count && i < 16; ++i) {
        line[4 + 3 * i] = kDigits[data[i] >> 4];
        line[5 + 3 * i] = kDigits[data[i] & 15];
        line[6 + 3 * i] = i == 7 ? '-' : ' ';
        line[56 + i] = (data[i] >= 0x20 && data[i] < 0x7F) ? static_cast<char>(data[i]) : '.';
    }
    line[54] = ':';
    // The line ends right after the last character shown: count 3 gives end 59 and a 61-character
    // line, and count 0 gives 58 characters of spaces, ':' and CR LF.
    size_t end = 56 + (count < 16 ? count : 16);
    line[end] = '\r';
    line[end + 1] = '\n';
    return std::string(line, end + 2);
}

std::string msglog_BinaryToHexStr(const uint8_t* data, size_t length)
{
    // At most 256 lines. Length 20 gives a line of 16 bytes and a line of 4, and length 0 gives an
    // empty string.
    if (length > kLogDumpLimit) length = kLogDumpLimit;
    std::string out;
    for (size_t at = 0; at < length; at += 16)
        out += msglog_lineprinthex(data + at, length - at < 16 ? length - at : 16);
    return out;
}

std::string ShowSystemError(int error)
{
    char text[256];
    // The GNU strerror_r returns a pointer to the text, which may be a static string rather than
    // the buffer; building the std::string copies it either way.
    return strerror_r(error, text, sizeof(text));
}

MessageLoggerFuncInOut::MessageLoggerFuncInOut(const char* function, const uint32_t* result, uint32_t expected,
                                               bool showError)
    : function_(function != nullptr && *function != '\0' ? function : "Function_Name_Not_Define"),
      result_(result),
      expected_(expected),
      showError_(showError)
{
    unsigned depth = InterlockedIncrement(&g_traceDepth);
    // Clamped to 4, so the indent is at most 12 spaces; the outermost guard (depth 1) gets none.
    level_ = depth > 4 ? 4 : depth;
    std::string indent((level_ - 1) * 4, ' ');
    char line[kLogLineLimit];
    std::snprintf(line, sizeof(line), "[%d-%lu] FUNC %s-> %s()\n", static_cast<int>(getpid()),
                  static_cast<unsigned long>(pthread_self()), indent.c_str(), function_.c_str());
    entry_ = line;
}

void MessageLoggerFuncInOut::BuildExit()
{
    // This lock is the guard's own, so it only orders builds of exit_ on this one object.
    ThreadMutexHolder hold(&lock_);
    std::string indent((level_ - 1) * 4, ' ');
    char line[kLogLineLimit];
    if (result_ != nullptr) {
        // *result_ is read when the exit line is built, so the line shows the value the caller's
        // variable holds as the guard ends; that variable must outlive the guard.
        std::snprintf(line, sizeof(line), "[%d-%lu] FUNC %s<- %s(),dwRet=0x%x\n", static_cast<int>(getpid()),
                      static_cast<unsigned long>(pthread_self()), indent.c_str(), function_.c_str(), *result_);
    } else {
        std::snprintf(line, sizeof(line), "[%d-%lu] FUNC %s<- %s()\n", static_cast<int>(getpid()),
                      static_cast<unsigned long>(pthread_self()), indent.c_str(), function_.c_str());
    }
    exit_ = line;
}

MessageLoggerFuncInOut::~MessageLoggerFuncInOut()
{
    BuildExit();
    if (result_ != nullptr && *result_ != expected_ && showError_) ShowSystemError(errno);
    InterlockedDecrement(&g_traceDepth);
}

}  // namespace qx

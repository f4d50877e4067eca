// The log writer ("[KVX-Agent] " prefix, local time stamp) and the standard-error
// logger (time stamp only). Lines are formatted whole, then written in one call per
// destination under a lock, so lines of different threads never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "common/expected.h"
#include "platform/clock.h"

namespace kvx {

/// A destination of text: standard output, a file, memory in tests.
class TextSink {
public:
    virtual ~TextSink() = default;
    virtual void write(std::string_view text) = 0;
    /// Pushes buffered bytes out (before the process ends).
    virtual void flush() {}
    /// False for a sink that throws everything away, so that a logger writing only there
    /// can skip formatting its lines.
    virtual bool keepsText() const { return true; }
};

using Clock = std::function<platform::TimePoint()>;

/// The system clock.
platform::TimePoint systemNow();

/// Writes to standard output.
std::shared_ptr<TextSink> stdoutSink();
/// Writes to standard error.
std::shared_ptr<TextSink> stderrSink();

/// When the log file is set aside and a new one started.
struct LogRotation {
    /// Size in bytes that the file may not pass; 0 or less never rotates.
    std::int64_t maxBytes = 0;
    /// How many set-aside files to keep, the newest; 0 or less keeps none.
    int maxBackups = 0;
    /// The time put into the set-aside file's name.
    Clock clock = systemNow;
    /// Lines written on to the full file after a failed rename before it is tried again:
    /// a viewer may hold the file open for a long time, and a failing rename is not cheap.
    int retryAfterLines = 64;
    /// The rename that sets the file aside (tests replace it); empty for the file system's.
    std::function<Expected<void>(const std::string& from, const std::string& to)> rename;
};

/// The name under which a full log file is set aside: "agent.log" at local time
/// 2026-12-15 10:20:30.123 becomes "agent-2026-12-15T10-20-30.123.log".
std::string rotatedLogName(std::string_view fileName, platform::TimePoint t);

/// Whether `name` is a set-aside file of the log file named `fileName` (a name, no folder).
bool isRotatedLogName(std::string_view name, std::string_view fileName);

/// Appends to a file opened once (created 0644, never truncated). Fails with the OS error.
/// With a rotation size, a line that would take the file past it first renames the file
/// beside itself (rotatedLogName), starts a new one and deletes the oldest set-aside files
/// beyond maxBackups. A line is never split between two files. When the rename fails (a
/// reader holds the file without sharing its deletion), the line goes to the current file
/// and the rename is tried again later.
Expected<std::shared_ptr<TextSink>> openAppendSink(const std::string& path, LogRotation rotation = {});

/// Keeps everything written, for tests.
class MemorySink : public TextSink {
public:
    void write(std::string_view text) override;
    std::string text() const;
    void clear();
private:
    mutable std::mutex mu_;
    std::string buf_;
};

/// Discards everything (benchmarks).
class NullSink : public TextSink {
public:
    void write(std::string_view) override {}
    bool keepsText() const override { return false; }
};

class Logger {
public:
    /// `prefix` goes before the stamp ("[KVX-Agent] " or "" for the standard-error logger).
    Logger(std::string prefix, std::vector<std::shared_ptr<TextSink>> sinks, Clock clock = systemNow);

    /// Writes one line: prefix, "YYYY/MM/DD HH:MM:SS ", the message, and a line feed
    /// unless the message ends in one.
    void print(std::string_view message);

    /// The same with the message made from a format and values.
    template <class... Args>
    void printf(fmt::format_string<Args...> format, Args&&... args) {
        if (!enabled_) return;
        vprintf(format, fmt::make_format_args(args...));
    }

    /// Whether any destination keeps the lines; when none does, nothing is formatted.
    bool enabled() const { return enabled_; }

    /// Writes the line, flushes, and ends the process with exit code 1.
    [[noreturn]] void fatal(std::string_view message);

    void flush();

private:
    void vprintf(fmt::string_view format, fmt::format_args args);
    /// Starts a line in `buf`: prefix, stamp and the blank after it.
    void startLine(fmt::memory_buffer& buf);
    /// Ends the line and writes it to every destination.
    void finishLine(fmt::memory_buffer& buf);

    std::string prefix_;
    std::vector<std::shared_ptr<TextSink>> sinks_;
    Clock clock_;
    bool enabled_ = true;
    std::mutex mu_;
};

/// Formats "YYYY/MM/DD HH:MM:SS" in local time.
std::string logStamp(platform::TimePoint t);

}  // namespace kvx

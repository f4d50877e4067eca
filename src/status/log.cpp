#include "status/log.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "platform/console.h"
#include "platform/fs.h"

namespace kvx {

platform::TimePoint systemNow() { return std::chrono::system_clock::now(); }

namespace {

class StdoutSink : public TextSink {
public:
    void write(std::string_view text) override { platform::writeStdout(text); }
};

class StderrSink : public TextSink {
public:
    void write(std::string_view text) override { platform::writeStderr(text); }
};

// One FILE opened in append mode; each line goes out with one write and is flushed
// at once, so a line is in the file as soon as the call returns.
class AppendFileSink : public TextSink {
public:
    explicit AppendFileSink(std::FILE* f) : f_(f) {}
    ~AppendFileSink() override { std::fclose(f_); }
    void write(std::string_view text) override {
        std::fwrite(text.data(), 1, text.size(), f_);
        std::fflush(f_);
    }
    void flush() override { std::fflush(f_); }
private:
    std::FILE* f_;
};

}  // namespace

std::shared_ptr<TextSink> stdoutSink() {
    static auto sink = std::make_shared<StdoutSink>();
    return sink;
}

std::shared_ptr<TextSink> stderrSink() {
    static auto sink = std::make_shared<StderrSink>();
    return sink;
}

Expected<std::shared_ptr<TextSink>> openAppendSink(const std::string& path) {
    auto f = platform::openAppend(path);
    if (!f) return f.error();
    return std::shared_ptr<TextSink>(std::make_shared<AppendFileSink>(*f));
}

void MemorySink::write(std::string_view text) {
    std::lock_guard lk(mu_);
    buf_.append(text);
}

std::string MemorySink::text() const {
    std::lock_guard lk(mu_);
    return buf_;
}

void MemorySink::clear() {
    std::lock_guard lk(mu_);
    buf_.clear();
}

std::string logStamp(platform::TimePoint t) {
    auto lt = platform::toLocal(t);
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}", lt.year, lt.month, lt.day, lt.hour,
                       lt.minute, lt.second);
}

namespace {

// Most lines of a busy moment fall into the same second: the stamp of the last second seen
// is kept per thread, which spares the time-zone conversion for all but the first of them.
void appendStamp(fmt::memory_buffer& buf, platform::TimePoint t) {
    struct Cache {
        std::int64_t second = INT64_MIN;
        std::string text;
    };
    thread_local Cache cache;
    const std::int64_t second =
        std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
    if (second != cache.second) {
        cache.text = logStamp(t);
        cache.second = second;
    }
    buf.append(cache.text);
}

}  // namespace

Logger::Logger(std::string prefix, std::vector<std::shared_ptr<TextSink>> sinks, Clock clock)
    : prefix_(std::move(prefix)), sinks_(std::move(sinks)), clock_(std::move(clock)) {
    enabled_ = std::any_of(sinks_.begin(), sinks_.end(), [](const auto& s) { return s->keepsText(); });
}

void Logger::startLine(fmt::memory_buffer& buf) {
    buf.append(prefix_);
    appendStamp(buf, clock_());
    buf.push_back(' ');
}

void Logger::finishLine(fmt::memory_buffer& buf) {
    if (buf.size() == 0 || buf.data()[buf.size() - 1] != '\n') buf.push_back('\n');
    const std::string_view line(buf.data(), buf.size());
    std::lock_guard lk(mu_);
    for (auto& s : sinks_) s->write(line);
}

void Logger::print(std::string_view message) {
    if (!enabled_) return;
    fmt::memory_buffer buf;
    startLine(buf);
    buf.append(message);
    finishLine(buf);
}

void Logger::vprintf(fmt::string_view format, fmt::format_args args) {
    fmt::memory_buffer buf;
    startLine(buf);
    fmt::vformat_to(fmt::appender(buf), format, args);
    finishLine(buf);
}

void Logger::fatal(std::string_view message) {
    print(message);
    flush();
    std::_Exit(1);
}

void Logger::flush() {
    std::lock_guard lk(mu_);
    for (auto& s : sinks_) s->flush();
}

}  // namespace kvx

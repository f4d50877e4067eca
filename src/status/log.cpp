#include "status/log.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "common/ascii.h"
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
// at once, so a line is in the file as soon as the call returns. The file's size is
// counted here rather than asked of the system, which keeps the check before each line
// to a comparison.
class AppendFileSink : public TextSink {
public:
    AppendFileSink(std::string path, std::FILE* f, std::int64_t size, LogRotation rotation)
        : path_(std::move(path)), f_(f), size_(size), rotation_(std::move(rotation)) {
        if (!rotation_.rename)
            rotation_.rename = [](const std::string& from, const std::string& to) {
                return platform::renameNoReplace(from, to);
            };
    }
    ~AppendFileSink() override { std::fclose(f_); }
    void write(std::string_view text) override {
        std::lock_guard lk(mu_);
        const auto n = static_cast<std::int64_t>(text.size());
        // A line longer than the limit still goes whole into a file of its own.
        if (rotation_.maxBytes > 0 && size_ > 0 && size_ + n > rotation_.maxBytes) rotate();
        std::fwrite(text.data(), 1, text.size(), f_);
        std::fflush(f_);
        size_ += n;
    }
    void flush() override {
        std::lock_guard lk(mu_);
        std::fflush(f_);
    }

private:
    void rotate() {
        if (linesToRetry_ > 0) {
            --linesToRetry_;
            return;
        }
        if (!renamed_) {
            auto r = renameAside();
            if (!r) {
                linesToRetry_ = rotation_.retryAfterLines;
                return;
            }
            renamed_ = true;
        }
        // Until the new file opens, lines go on into the renamed one: late, never lost.
        auto f = platform::openAppend(path_);
        if (!f) {
            linesToRetry_ = rotation_.retryAfterLines;
            return;
        }
        std::fclose(f_);
        f_ = *f;
        size_ = 0;
        renamed_ = false;
        prune();
    }

    // Names get strictly later stamps than the previous one, so that two rotations within
    // a millisecond neither collide nor sort out of order; a name taken by someone else is
    // passed over the same way.
    Expected<void> renameAside() {
        using std::chrono::milliseconds;
        auto t = std::chrono::floor<milliseconds>(rotation_.clock());
        Expected<void> r;
        for (int attempt = 0; attempt < 10; ++attempt) {
            if (t <= lastStamp_) t = lastStamp_ + milliseconds(1);
            lastStamp_ = t;
            r = rotation_.rename(path_, platform::joinPath(platform::dirName(path_),
                                                           rotatedLogName(platform::baseName(path_), t)));
            if (r || r.error().kind() != ErrorKind::Exists) break;
        }
        return r;
    }

    // Deletes the oldest set-aside files beyond the number to keep. Only names of the exact
    // set-aside form count, so other files in the folder are never touched. A file that
    // cannot be deleted now (held open) is met again at the next rotation.
    void prune() {
        std::string dir = platform::dirName(path_);
        const std::string base = platform::baseName(path_);
        auto names = platform::listDir(dir.empty() ? "." : dir, "*");
        if (!names) return;
        std::vector<std::string> ours;
        for (auto& n : *names)
            if (isRotatedLogName(n, base)) ours.push_back(std::move(n));
        // The stamps have one width, so byte order is time order.
        const size_t keep = static_cast<size_t>(std::max(rotation_.maxBackups, 0));
        for (size_t i = 0; i + keep < ours.size(); ++i) (void)platform::removeFile(platform::joinPath(dir, ours[i]));
    }

    std::mutex mu_;
    std::string path_;
    std::FILE* f_;
    std::int64_t size_;
    LogRotation rotation_;
    int linesToRetry_ = 0;
    bool renamed_ = false;  // set aside, but the new file is not open yet
    std::chrono::sys_time<std::chrono::milliseconds> lastStamp_{};
};

// "agent.log" -> {"agent", ".log"}; a name without a dot, or with its only dot in front,
// has no extension.
std::pair<std::string_view, std::string_view> splitExtension(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {name, {}};
    return {name.substr(0, dot), name.substr(dot)};
}

// "YYYY-MM-DDTHH-MM-SS.mmm": what stands where, '9' for a digit.
constexpr std::string_view kRotationStampShape = "9999-99-99T99-99-99.999";

}  // namespace

std::string rotatedLogName(std::string_view fileName, platform::TimePoint t) {
    auto [stem, ext] = splitExtension(fileName);
    auto lt = platform::toLocal(t);
    return fmt::format("{}-{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}{}", stem, lt.year, lt.month, lt.day, lt.hour,
                       lt.minute, lt.second, lt.nanos / 1000000, ext);
}

bool isRotatedLogName(std::string_view name, std::string_view fileName) {
    auto [stem, ext] = splitExtension(fileName);
    if (name.size() != stem.size() + 1 + kRotationStampShape.size() + ext.size()) return false;
    if (!name.starts_with(stem) || !name.ends_with(ext) || name[stem.size()] != '-') return false;
    std::string_view stamp = name.substr(stem.size() + 1, kRotationStampShape.size());
    for (size_t i = 0; i < stamp.size(); ++i) {
        const bool digit = ascii::isDigit(stamp[i]);
        if (kRotationStampShape[i] == '9' ? !digit : stamp[i] != kRotationStampShape[i]) return false;
    }
    return true;
}

std::shared_ptr<TextSink> stdoutSink() {
    static auto sink = std::make_shared<StdoutSink>();
    return sink;
}

std::shared_ptr<TextSink> stderrSink() {
    static auto sink = std::make_shared<StderrSink>();
    return sink;
}

Expected<std::shared_ptr<TextSink>> openAppendSink(const std::string& path, LogRotation rotation) {
    auto f = platform::openAppend(path);
    if (!f) return f.error();
    auto info = platform::stat(path);
    const std::int64_t size = info ? info->size : 0;
    return std::shared_ptr<TextSink>(std::make_shared<AppendFileSink>(path, *f, size, std::move(rotation)));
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

#include "status/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace kvx {
namespace {

platform::TimePoint fixedNow() { return std::chrono::system_clock::now(); }

TEST(Logger, FormatsLinesWithPrefixStampAndOneLineFeed) {
    auto sink = std::make_shared<MemorySink>();
    Logger log("[KVX-Agent] ", {sink}, fixedNow);
    log.print("plain");
    log.print("ends with newline\n");
    log.printf("Retry {}/{} after {}: {}", 1, 3, "1s", "boom");
    log.print("two\nlines");
    std::regex re(
        "\\[KVX-Agent\\] \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d plain\n"
        "\\[KVX-Agent\\] [0-9/]{10} [0-9:]{8} ends with newline\n"
        "\\[KVX-Agent\\] [0-9/]{10} [0-9:]{8} Retry 1/3 after 1s: boom\n"
        "\\[KVX-Agent\\] [0-9/]{10} [0-9:]{8} two\nlines\n");
    EXPECT_TRUE(std::regex_match(sink->text(), re)) << sink->text();
}

TEST(Logger, StandardErrorLoggerHasNoPrefix) {
    auto sink = std::make_shared<MemorySink>();
    Logger log("", {sink}, fixedNow);
    log.print("Created default config.ini - please configure and restart");
    EXPECT_TRUE(std::regex_match(
        sink->text(), std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Created default config.ini - "
                                 "please configure and restart\n")));
}

TEST(Logger, WritesEveryDestinationInOrder) {
    auto a = std::make_shared<MemorySink>(), b = std::make_shared<MemorySink>();
    Logger log("[KVX-Agent] ", {a, b}, fixedNow);
    log.print("x");
    EXPECT_EQ(a->text(), b->text());
}

TEST(Logger, ConcurrentLinesNeverInterleave) {
    auto sink = std::make_shared<MemorySink>();
    Logger log("[KVX-Agent] ", {sink}, fixedNow);
    const std::string a(300, 'a'), b(300, 'b');
    std::thread t1([&] { for (int i = 0; i < 500; ++i) log.print(a); });
    std::thread t2([&] { for (int i = 0; i < 500; ++i) log.print(b); });
    t1.join();
    t2.join();
    std::istringstream in(sink->text());
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        std::string msg = line.substr(32);
        EXPECT_TRUE(msg == a || msg == b);
    }
    EXPECT_EQ(count, 1000);
}

TEST(Logger, StampFollowsTheClockFromSecondToSecond) {
    using namespace std::chrono;
    const platform::TimePoint base = sys_days{year{2025} / 12 / 31} + hours{23} + minutes{59} + seconds{58};
    // Within one second, across seconds, across the year's end, and back in time.
    const std::vector<platform::TimePoint> times = {
        base, base + milliseconds{400}, base + milliseconds{999}, base + seconds{1},
        base + seconds{2} + milliseconds{1}, base + seconds{2} + milliseconds{500}, base};
    size_t next = 0;
    auto sink = std::make_shared<MemorySink>();
    Logger log("", {sink}, [&] { return times[next]; });
    std::string expected;
    for (next = 0; next < times.size(); ++next) {
        log.printf("line {}", next);
        expected += logStamp(times[next]) + " line " + std::to_string(next) + "\n";
    }
    EXPECT_EQ(sink->text(), expected);
}

// A sink that records what reaches it but says it keeps nothing.
class DiscardingSink : public MemorySink {
public:
    bool keepsText() const override { return false; }
};

TEST(Logger, SkipsLinesOnlyWhenNoDestinationKeepsThem) {
    auto discarding = std::make_shared<DiscardingSink>();
    auto keeping = std::make_shared<MemorySink>();
    Logger quiet("[KVX-Agent] ", {discarding, std::make_shared<NullSink>()}, fixedNow);
    EXPECT_FALSE(quiet.enabled());
    quiet.print("plain");
    quiet.printf("formatted {}", 1);
    EXPECT_EQ(discarding->text(), "");

    Logger mixed("[KVX-Agent] ", {discarding, keeping}, fixedNow);
    EXPECT_TRUE(mixed.enabled());
    mixed.printf("formatted {}", 2);
    EXPECT_NE(keeping->text().find(" formatted 2\n"), std::string::npos);
    EXPECT_EQ(discarding->text(), keeping->text());  // every destination gets the line
}

}  // namespace
}  // namespace kvx

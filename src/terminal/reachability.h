// Whether the terminal answers, over time: one note when it has not answered for a while
// and one when it answers again, however many requests fail in between.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

#include "platform/clock.h"

namespace kvx {

class TerminalReachability {
public:
    enum class Change { None, Unreachable, Back };
    struct Note {
        Change change = Change::None;
        std::chrono::minutes silent{0};  // since the first request without an answer
    };

    explicit TerminalReachability(std::chrono::minutes limit = std::chrono::minutes(5)) : limit_(limit) {}

    /// A request that got no answer at `at`: Unreachable once the terminal has been silent
    /// for longer than the limit, and only the first time.
    Note noAnswer(platform::TimePoint at) {
        std::lock_guard lk(mu_);
        if (!firstSilent_ || at < *firstSilent_) firstSilent_ = at;
        const auto silent = at - *firstSilent_;
        if (reported_ || silent <= limit_) return {};
        reported_ = true;
        return {Change::Unreachable, std::chrono::duration_cast<std::chrono::minutes>(silent)};
    }

    /// A request that got an answer at `at`: Back when Unreachable was noted before.
    Note answered(platform::TimePoint at) {
        std::lock_guard lk(mu_);
        Note note;
        if (reported_ && firstSilent_)
            note = {Change::Back, std::chrono::duration_cast<std::chrono::minutes>(at - *firstSilent_)};
        firstSilent_.reset();
        reported_ = false;
        return note;
    }

private:
    const std::chrono::minutes limit_;
    std::mutex mu_;  // the terminal workers report concurrently
    std::optional<platform::TimePoint> firstSilent_;
    bool reported_ = false;
};

}  // namespace kvx

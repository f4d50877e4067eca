// Waiting that ends early when the run context is cancelled: the one place every activity
// of the agent waits, so that a change to how waits are woken is made once.
//
// No wait here hooks the token with a std::stop_callback (which the standard
// condition_variable_any waits with a token use): with the Windows toolchain's libstdc++
// (mingw, GCC 12) a callback that its owner unregisters while the stopping thread is still
// running it can wait forever (its semaphore misses the wake-up), and a stop then hangs.
// Instead the stopping side rings (ringStopBell, or notifies the condition variable it
// knows), and every wait also looks at its token every kStopPoll.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace kvx {

/// How long a wait goes at most without looking at its stop token.
inline constexpr std::chrono::milliseconds kStopPoll{50};

/// Waits on `cv` (with `lk` held) until `pred` holds, the token fires or `until` passes;
/// returns pred() at the end, like the standard waits.
template <class Lock, class Pred>
bool waitUntilOrStopped(std::condition_variable_any& cv, Lock& lk, std::stop_token stop,
                        std::chrono::steady_clock::time_point until, Pred pred) {
    while (!pred()) {
        const auto now = std::chrono::steady_clock::now();
        if (stop.stop_requested() || now >= until) return pred();
        cv.wait_until(lk, std::min(until, now + kStopPoll));
    }
    return true;
}

/// Waits on `cv` (with `lk` held) until `pred` holds or the token fires; returns pred().
template <class Lock, class Pred>
bool waitOrStopped(std::condition_variable_any& cv, Lock& lk, std::stop_token stop, Pred pred) {
    return waitUntilOrStopped(cv, lk, stop, std::chrono::steady_clock::time_point::max(), pred);
}

namespace detail {
// What the sleeps below wait on, so that a stop can wake them all at once.
struct StopBell {
    std::mutex mu;
    std::condition_variable_any cv;
};
inline StopBell& stopBell() {
    static StopBell bell;
    return bell;
}
}  // namespace detail

/// Wakes every sleepUnlessStopped and waitUntilStopped at once. Called right after a stop
/// is requested, so that they end now rather than at their next look at the token.
inline void ringStopBell() {
    auto& bell = detail::stopBell();
    { std::lock_guard lk(bell.mu); }  // a sleeper between its look and its wait is not missed
    bell.cv.notify_all();
}

/// Sleeps for `d` unless the token fires first; true when it fired (also before the call).
inline bool sleepUnlessStopped(std::stop_token stop, std::chrono::nanoseconds d) {
    auto& bell = detail::stopBell();
    std::unique_lock lk(bell.mu);
    const auto until = std::chrono::steady_clock::now() + d;
    waitUntilOrStopped(bell.cv, lk, stop, until, [] { return false; });
    return stop.stop_requested();
}

/// Blocks until the token fires.
inline void waitUntilStopped(std::stop_token stop) {
    auto& bell = detail::stopBell();
    std::unique_lock lk(bell.mu);
    waitOrStopped(bell.cv, lk, stop, [] { return false; });
}

}  // namespace kvx

// Sleeping that ends early when the run context is cancelled: the one place every
// activity of the agent waits, so that a change to how waits are woken is made once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace kvx {

/// Sleeps for `d` unless the token fires first; true when it fired (also before the call).
inline bool sleepUnlessStopped(std::stop_token stop, std::chrono::nanoseconds d) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    return cv.wait_for(lk, stop, d, [] { return false; }) || stop.stop_requested();
}

/// Blocks until the token fires.
inline void waitUntilStopped(std::stop_token stop) {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lk(m);
    cv.wait(lk, stop, [] { return false; });
}

}  // namespace kvx

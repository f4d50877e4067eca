// A gate that opens once: threads wait at it until it opens, their stop, or a limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

#include "common/stop_wait.h"

namespace kvx {

class Gate {
public:
    /// Opens the gate and lets every waiter go; it stays open.
    void open() {
        {
            std::lock_guard lk(mu_);
            open_ = true;
        }
        cv_.notify_all();
    }
    /// Waits until the gate is open or the stop.
    void wait(std::stop_token stop) {
        std::unique_lock lk(mu_);
        waitOrStopped(cv_, lk, stop, [&] { return open_; });
    }
    /// Waits until the gate is open; false when the limit passed first.
    bool waitFor(std::chrono::milliseconds limit) {
        std::unique_lock lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return open_; });
    }
    /// Wakes the waiters, so that they look at their stop now.
    void wake() {
        { std::lock_guard lk(mu_); }
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable_any cv_;
    bool open_ = false;
};

}  // namespace kvx

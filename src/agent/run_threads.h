// The threads of a run: the run itself and the activities it starts, under one stop source.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace kvx {

class RunThreads {
public:
    /// Starts `run` on a thread of its own with a fresh stop source; false, and nothing
    /// started, when a run was started before.
    bool start(std::function<void(std::stop_token)> run);
    /// The run's stop token; none before start.
    std::optional<std::stop_token> token() const;
    /// Asks the run and its activities to stop; nothing before start.
    void requestStop();
    /// Runs `activity` on a thread of its own until joinActivities.
    void add(std::function<void()> activity);
    /// Waits for the run's own thread to end.
    void joinRun();
    /// Waits for the activities added so far to end.
    void joinActivities();

private:
    mutable std::mutex mu_;  // guards what follows, but for the join of the run's thread
    std::optional<std::stop_source> stop_;
    std::jthread run_;
    std::vector<std::jthread> activities_;
};

}  // namespace kvx

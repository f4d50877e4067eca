/*
 * Runs one run and its activities on threads that share a mutex-guarded stop source. The stop is
 * only a request, so requestStop comes before the joins.
 */
#include "agent/run_threads.h"

namespace kvx {

bool RunThreads::start(std::function<void(std::stop_token)> run) {
    std::lock_guard lk(mu_);
    // stop_ is never cleared, so a second start fails even after the run has ended.
    if (stop_) return false;
    stop_.emplace();
    run_ = std::jthread([run = std::move(run), token = stop_->get_token()] { run(token); });
    return true;
}

std::optional<std::stop_token> RunThreads::token() const {
    std::lock_guard lk(mu_);
    if (!stop_) return std::nullopt;
    return stop_->get_token();
}

void RunThreads::requestStop() {
    std::lock_guard lk(mu_);
    if (stop_) stop_->request_stop();
}

void RunThreads::add(std::function<void()> activity) {
    std::lock_guard lk(mu_);
    activities_.emplace_back(std::move(activity));
}

void RunThreads::joinRun() {
    // Only the thread that stops the run joins it; the run's thread is set once, by start.
    if (run_.joinable()) run_.join();
}

void RunThreads::joinActivities() {
    std::vector<std::jthread> activities;
    {
        std::lock_guard lk(mu_);
        // Joining outside the lock lets an ending activity still call token or add; one added
        // after the swap needs another call.
        activities.swap(activities_);
    }
    for (auto& t : activities)
        if (t.joinable()) t.join();
}

}  // namespace kvx

/*
 * Runs posted tasks in order, holding the mutex for the queue and the flag but not while a task
 * runs.
 */
#include "preview-courier/main_queue.hpp"

#include <utility>

namespace norvex::preview {

void MainQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        tasks_.push_back(std::move(task));
    }
    posted_.notify_one();
}

void MainQueue::run() {
    std::unique_lock lock(mutex_);
    while (!stopped_) {
        posted_.wait(lock, [&] { return !tasks_.empty(); });
        std::function<void()> task = std::move(tasks_.front());
        tasks_.pop_front();
        // The task may itself call post() or stop(), which lock this same mutex.
        lock.unlock();
        task();
        lock.lock();
    }
}

void MainQueue::stop() {
    std::lock_guard lock(mutex_);
    stopped_ = true;
}

}  // namespace norvex::preview

// The main thread's task queue: tasks posted from any thread run one at a time on the thread that runs
// the queue, in the order they were posted. post() is thread-safe; run() and stop() belong to the thread
// that runs the queue (stop() is called from inside a task).
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace norvex::preview {

class MainQueue {
public:
    void post(std::function<void()> task);

    // Runs tasks until one of them calls stop(); whatever is still queued then never runs.
    void run();
    void stop();

private:
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> tasks_;
    bool stopped_ = false;
};

}  // namespace norvex::preview

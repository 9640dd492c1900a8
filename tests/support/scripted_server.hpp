// A local socket server for transport tests: it answers each connection with the next canned reply and
// records the request bytes it received (everything up to the client's end of writing). A reply of
// nothing keeps that connection open and silent until the server goes away.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "sys/local_socket.hpp"
#include "sys/process.hpp"

namespace norvex::testing {

// A pipe name of its own for each call, so tests running at once never share an endpoint.
inline std::string unique_pipe_name() {
    static std::atomic<uint32_t> counter{0};
    return "\\\\.\\pipe\\norvex-test-" + std::to_string(sys::current_process_id()) + "-" +
           std::to_string(counter.fetch_add(1));
}

class ScriptedServer {
public:
    ScriptedServer(const std::string& pipe_name, std::vector<std::optional<std::string>> replies)
        : pipe_name_(pipe_name), replies_(std::move(replies)) {
        auto listener = sys::LocalListener::bind(pipe_name);
        if (!listener) {
            ADD_FAILURE() << "bind " << pipe_name << ": " << listener.error();
            return;
        }
        thread_ = std::thread([this, listener = std::move(*listener)]() mutable { serve(listener); });
    }

    ~ScriptedServer() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_all();
        // Wakes an accept that waits for a connection the test never made.
        while (!finished()) (void)sys::LocalStream::connect(pipe_name_, std::chrono::seconds(1));
        if (thread_.joinable()) thread_.join();
    }

    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }

private:
    bool finished() const {
        std::lock_guard lock(mutex_);
        return served_ == replies_.size() || !thread_.joinable();
    }

    void serve(sys::LocalListener& listener) {
        for (const auto& reply : replies_) {
            auto accepted = listener.accept();
            if (!accepted) break;
            sys::LocalStream* stream = &accepted->stream;
            std::string request;
            std::array<char, 4096> buffer{};
            for (;;) {
                auto received = stream->read_some(buffer);
                if (!received || *received == 0) break;
                request.append(buffer.data(), *received);
            }
            std::unique_lock lock(mutex_);
            requests_.push_back(request);
            if (reply) {
                lock.unlock();
                (void)stream->write_all(*reply);
                lock.lock();
            } else {
                changed_.wait(lock, [this] { return stopping_; });
            }
            ++served_;
        }
        std::lock_guard lock(mutex_);
        served_ = replies_.size();
    }

    std::string pipe_name_;
    std::vector<std::optional<std::string>> replies_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> requests_;
    size_t served_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace norvex::testing

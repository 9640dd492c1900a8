// Local socket servers for transport tests. ScriptedServer answers each connection with the next canned
// reply and records the request bytes it received (everything up to the client's end of writing; on
// Windows, where a pipe cannot be half closed, up to the request's line feed); a reply of nothing keeps
// that connection open and silent until the server goes away. StreamingServer answers one connection with
// a stream of chunks. OwnDaemonPipe points the daemon's pipe name at a test suffix, for a server there.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "protocol/daemon_paths.hpp"
#include "support/scoped_env.hpp"
#include "sys/local_socket.hpp"
#include "sys/process.hpp"

namespace norvex::testing {

#ifdef _WIN32
inline constexpr bool kRequestEndsAtLineFeed = true;
#else
inline constexpr bool kRequestEndsAtLineFeed = false;
#endif

// A pipe name of its own for each call, so tests running at once never share an endpoint.
inline std::string unique_pipe_name() {
    static std::atomic<uint32_t> counter{0};
    return "\\\\.\\pipe\\norvex-test-" + std::to_string(sys::current_process_id()) + "-" +
           std::to_string(counter.fetch_add(1));
}

// Points the daemon's pipe name at a test suffix of its own for its lifetime.
class OwnDaemonPipe {
public:
    OwnDaemonPipe() {
        static std::atomic<uint32_t> counter{0};
        env_.set("_MFT_TEST_PIPE_SUFFIX",
                 "rt-" + std::to_string(sys::current_process_id()) + "-" + std::to_string(counter.fetch_add(1)));
        name_ = daemon_pipe_name();
    }
    const std::string& name() const { return name_; }

private:
    test::ScopedEnv env_;
    std::string name_;
};

// The request a client sent, as far as the server can tell where it ends.
inline std::string read_request(sys::LocalStream& stream) {
    std::string request;
    std::array<char, 4096> buffer{};
    for (;;) {
        auto received = stream.read_some(buffer);
        if (!received || *received == 0) break;
        request.append(buffer.data(), *received);
        if (kRequestEndsAtLineFeed && request.ends_with('\n')) break;
    }
    return request;
}

class ScriptedServer {
public:
    ScriptedServer(const std::string& pipe_name, std::vector<std::optional<std::string>> replies)
        : pipe_name_(pipe_name), replies_(std::move(replies)) {
        auto listener = sys::LocalListener::bind(pipe_name);
        if (!listener) {
            ADD_FAILURE() << "bind " << pipe_name << ": " << listener.error().message;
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
            if (!accepted || !*accepted) break;
            sys::LocalStream* stream = &(*accepted)->stream;
            const std::string request = read_request(*stream);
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

// A server for one connection that, once the request is in, keeps writing `chunk` every `pause` until a
// write fails (the client gave up) or it has written `chunks` of them, then closes: a daemon that drips
// its reply or floods the client with one. Says how many chunks went out.
class StreamingServer {
public:
    StreamingServer(const std::string& pipe_name, std::string chunk, std::chrono::milliseconds pause, uint64_t chunks) {
        auto listener = sys::LocalListener::bind(pipe_name);
        if (!listener) {
            ADD_FAILURE() << "bind " << pipe_name << ": " << listener.error().message;
            return;
        }
        thread_ = std::thread([this, listener = std::move(*listener), chunk = std::move(chunk), pause, chunks]() mutable {
            auto accepted = listener.accept();
            if (!accepted || !*accepted) return;
            sys::LocalStream& stream = (*accepted)->stream;
            (void)read_request(stream);
            for (uint64_t i = 0; i < chunks; ++i) {
                if (!stream.write_all(chunk)) return;
                written_.fetch_add(1);
                if (pause.count() > 0) std::this_thread::sleep_for(pause);
            }
        });
    }

    // Waits for the connection to end.
    uint64_t chunks_written() {
        if (thread_.joinable()) thread_.join();
        return written_.load();
    }

    ~StreamingServer() {
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<uint64_t> written_{0};
    std::thread thread_;
};

}  // namespace norvex::testing

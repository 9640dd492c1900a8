// preview-courier started as a subprocess, as the host starts it: standard input and output on pipes, and
// the headless layer's test channel on a socket named by PREVIEW_COURIER_TEST_FD. Every read waits at
// most a few seconds, so a program that stops answering fails the test instead of hanging it. The
// process is killed and reaped when the object goes away, if it has not ended before.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace norvex::preview::testing {

inline constexpr int kReadTimeoutMs = 10000;

// One end of a pipe or socket read line by line.
class LineReader {
public:
    explicit LineReader(int fd = -1) : fd_(fd) {}

    // The next line without its line break; nothing at the end of the stream or after the time-out.
    std::optional<std::string> next() {
        for (;;) {
            if (const size_t newline = buffer_.find('\n', scanned_); newline != std::string::npos) {
                std::string line = buffer_.substr(0, newline);
                buffer_.erase(0, newline + 1);
                scanned_ = 0;
                return line;
            }
            scanned_ = buffer_.size();
            if (!fill()) return std::nullopt;
        }
    }

    // Everything left up to the end of the stream.
    std::string rest() {
        while (fill()) {
        }
        scanned_ = 0;
        return std::exchange(buffer_, {});
    }

    int fd() const { return fd_; }

private:
    bool fill() {
        pollfd ready{fd_, POLLIN, 0};
        if (::poll(&ready, 1, kReadTimeoutMs) <= 0) return false;
        char chunk[65536];
        ssize_t n = 0;
        do {
            n = ::read(fd_, chunk, sizeof chunk);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    int fd_;
    std::string buffer_;
    size_t scanned_ = 0;  // bytes of buffer_ known to hold no line break
};

class CourierProcess {
public:
    CourierProcess() { start(); }

    ~CourierProcess() {
        if (pid_ > 0 && !exit_status_) {
            ::kill(pid_, SIGKILL);
            wait_for_exit();
        }
        for (int fd : {input_, output_.fd(), error_.fd(), channel_.fd()}) {
            if (fd >= 0) ::close(fd);
        }
    }

    CourierProcess(const CourierProcess&) = delete;
    CourierProcess& operator=(const CourierProcess&) = delete;

    void write_input(std::string_view bytes) { write_all(input_, bytes); }
    void close_input() {
        if (input_ >= 0) ::close(input_);
        input_ = -1;
    }
    void act(std::string_view action) { write_all(channel_.fd(), std::string(action) + '\n'); }

    // The layer's next event line; "<none>" when nothing came in time.
    std::string next_event() { return channel_.next().value_or("<none>"); }
    std::string next_output_line() { return output_.next().value_or("<none>"); }

    // Sets the frontmost application and waits until the program has taken it, which also proves that
    // its main loop runs (and so its termination signal handling is in place).
    void bring_to_front(std::string_view application) {
        act("frontmost " + std::string(application));
        ASSERT_EQ(next_event(), "frontmost " + std::string(application));
    }

    // The data source's items as the panel reads them, the count first.
    std::vector<std::string> items() {
        act("items");
        std::vector<std::string> lines{next_event()};
        const size_t count = lines[0].rfind("items ", 0) == 0 ? std::stoul(lines[0].substr(6)) : 0;
        for (size_t i = 0; i < count; ++i) lines.push_back(next_event());
        return lines;
    }

    pid_t pid() const { return pid_; }
    void send_signal(int signal) { ::kill(pid_, signal); }

    // The exit status once the program has ended by itself (waiting up to the read time-out), or -1 when
    // it had to be killed or did not exit normally.
    int wait_for_exit() {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadTimeoutMs);
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return *exit_status_;
    }

    // What the program wrote after the lines already read, once it has ended.
    std::string rest_of_output() { return output_.rest(); }
    std::string rest_of_events() { return channel_.rest(); }
    std::string error_output() { return error_.rest(); }

private:
    void start() {
        int input[2], output[2], error[2], channel[2];
        ASSERT_EQ(::pipe2(input, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(output, O_CLOEXEC), 0);
        ASSERT_EQ(::pipe2(error, O_CLOEXEC), 0);
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, channel), 0);
        // A write to a program that has ended must fail the test, not kill it.
        ::signal(SIGPIPE, SIG_IGN);

        posix_spawn_file_actions_t actions;
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        ::posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        ::posix_spawn_file_actions_adddup2(&actions, error[1], 2);
        ::posix_spawn_file_actions_adddup2(&actions, channel[1], 3);

        std::vector<std::string> environment;
        for (char** entry = environ; *entry != nullptr; ++entry) environment.emplace_back(*entry);
        environment.emplace_back("PREVIEW_COURIER_TEST_FD=3");
        std::vector<char*> envp;
        for (std::string& entry : environment) envp.push_back(entry.data());
        envp.push_back(nullptr);
        char program[] = PREVIEW_COURIER_PROGRAM;
        char* argv[] = {program, nullptr};
        const int spawned = ::posix_spawn(&pid_, program, &actions, nullptr, argv, envp.data());
        ::posix_spawn_file_actions_destroy(&actions);
        for (int fd : {input[0], output[1], error[1], channel[1]}) ::close(fd);
        input_ = input[1];
        output_ = LineReader(output[0]);
        error_ = LineReader(error[0]);
        channel_ = LineReader(channel[0]);
        ASSERT_EQ(spawned, 0) << "cannot start " << program;
        ASSERT_EQ(next_event(), "accessory");
    }

    static void write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            ASSERT_GT(n, 0) << "the program stopped reading";
            bytes.remove_prefix(static_cast<size_t>(n));
        }
    }

    pid_t pid_ = -1;
    std::optional<int> exit_status_;
    int input_ = -1;
    LineReader output_;
    LineReader error_;
    LineReader channel_;
};

}  // namespace norvex::preview::testing

// A built program running beside the test, its standard output and error going to files, for tests that
// talk to a long-lived process (the daemon) while it runs. POSIX only.
#pragma once

#ifndef _WIN32

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace norvex::testing {

class BackgroundProgram {
public:
    // Starts command[0] (a path) with the rest as arguments and this process's environment; standard
    // input on the null device, standard output and error written to the two files.
    BackgroundProgram(const std::vector<std::string>& command, const std::string& out_path, const std::string& err_path);
    // Kills the program when it still runs, and reaps it.
    ~BackgroundProgram();
    BackgroundProgram(const BackgroundProgram&) = delete;
    BackgroundProgram& operator=(const BackgroundProgram&) = delete;

    bool started() const { return pid_ > 0; }
    int pid() const { return pid_; }
    // The exit status once the program has ended by itself; nothing when it was killed by a signal, or
    // when it still ran after `limit` (it is then killed).
    std::optional<int> wait_for_exit(std::chrono::seconds limit);
    // Whether it has not ended yet.
    bool running();
    // Sends the signal (SIGTERM, SIGINT, ...) while it runs.
    void send_signal(int signal_number);

private:
    int pid_ = -1;
    std::optional<int> status_;  // the raw wait status, once reaped
};

// Waits until the file holds `text` or `limit` has passed; its content either way.
std::string wait_for_text(const std::string& path, const std::string& text, std::chrono::seconds limit);

}  // namespace norvex::testing

#endif

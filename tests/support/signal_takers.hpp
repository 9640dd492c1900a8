// Which threads of a running process may be handed a signal sent to the process: those that do not block
// it, as /proc tells. Linux only.
#pragma once

#ifdef __linux__

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace norvex::testing {

// How many threads of process `pid` do not block `signal_number`; nothing when /proc cannot tell.
inline std::optional<int> threads_taking_signal(long pid, int signal_number) {
    std::error_code error;
    std::filesystem::directory_iterator tasks("/proc/" + std::to_string(pid) + "/task", error);
    if (error) return std::nullopt;
    int taking = 0;
    for (const std::filesystem::directory_entry& task : tasks) {
        std::ifstream status(task.path() / "status");
        std::string line;
        while (std::getline(status, line) && !line.starts_with("SigBlk:")) {
        }
        if (!line.starts_with("SigBlk:")) continue;  // the thread has ended meanwhile
        const uint64_t blocked = std::stoull(line.substr(7), nullptr, 16);
        if ((blocked >> (signal_number - 1) & 1) == 0) ++taking;
    }
    return taking;
}

}  // namespace norvex::testing

#endif

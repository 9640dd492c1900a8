// A fresh directory under the system's temporary directory, removed with everything in it when the
// object goes away. Each test gets its own, so tests may run in parallel.
#pragma once

#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "sys/files.hpp"
#include "sys/process.hpp"

namespace norvex::testing {

// Creates or replaces the file at path with bytes, creating its parent directories.
inline void write_file(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

class ScratchDir {
public:
    ScratchDir() {
        static std::atomic<uint32_t> counter{0};
        std::random_device random;
        path_ = (std::filesystem::temp_directory_path() /
                 ("norvex-test-" + std::to_string(sys::current_process_id()) + "-" + std::to_string(counter++) + "-" +
                  std::to_string(random())))
                    .string();
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() { (void)sys::remove_tree(path_); }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(std::string_view name) const { return sys::join_path(path_, name); }

    // Writes bytes to the named file (parents created) and returns its path.
    std::string write(std::string_view name, std::string_view bytes) const {
        std::string path = *this / name;
        write_file(path, bytes);
        return path;
    }

private:
    std::string path_;
};

}  // namespace norvex::testing

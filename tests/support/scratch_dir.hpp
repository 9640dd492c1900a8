// A fresh directory under the system's temporary directory, removed with everything in it when the
// object goes away. Each test gets its own, so tests may run in parallel.
#pragma once

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "sys/files.hpp"
#include "sys/process.hpp"

namespace norvex::testing {

// A UTF-8 path for std::filesystem and the file streams, which read a plain string in the system's code
// page on Windows.
inline std::filesystem::path fs_path(std::string_view utf8) { return std::u8string(utf8.begin(), utf8.end()); }

inline std::string utf8_string(const std::filesystem::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// Creates or replaces the file at path with bytes, creating its parent directories.
inline void write_file(const std::string& path, std::string_view bytes) {
    std::filesystem::create_directories(fs_path(path).parent_path());
    std::ofstream(fs_path(path), std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The Windows form of a scratch path, as a test volume's root is given; drive C is the host root on POSIX.
inline std::string on_drive_c(std::string path) {
    std::replace(path.begin(), path.end(), '/', '\\');
#ifdef _WIN32
    return path;
#else
    return "C:" + path;
#endif
}

class ScratchDir {
public:
    ScratchDir() {
        static std::atomic<uint32_t> counter{0};
        std::random_device random;
        path_ = utf8_string(std::filesystem::temp_directory_path() /
                            ("norvex-test-" + std::to_string(sys::current_process_id()) + "-" +
                             std::to_string(counter++) + "-" + std::to_string(random())));
        std::filesystem::create_directories(fs_path(path_));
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

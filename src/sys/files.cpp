// The parts of the file layer that every platform shares.
#include "sys/files.hpp"

namespace norvex::sys {

namespace {

// Windows takes '\' as well as '/'; elsewhere '\' is an ordinary byte of a name.
#ifdef _WIN32
constexpr bool kWindowsPaths = true;
#else
constexpr bool kWindowsPaths = false;
#endif

bool is_separator(char c) { return c == '/' || (kWindowsPaths && c == '\\'); }

}  // namespace

std::string join_path(std::string_view dir, std::string_view name) {
    std::string out(dir);
    if (!out.empty() && !is_separator(out.back())) out += '/';
    out += name;
    return out;
}

std::string parent_path(std::string_view path) {
    while (path.size() > 1 && is_separator(path.back())) path.remove_suffix(1);
    size_t slash = path.size();
    while (slash > 0 && !is_separator(path[slash - 1])) --slash;
    if (slash == 0) return "";
    // A root keeps its separator: "/", and "C:\" or "C:/" on Windows.
    if (slash == 1 || (kWindowsPaths && slash == 3 && path[1] == ':')) return std::string(path.substr(0, slash));
    return std::string(path.substr(0, slash - 1));
}

Result<std::string> read_file(const std::string& path) {
    auto file = File::open_read(path);
    if (!file) return std::move(file).take_error();
    std::string bytes;
    char buffer[65536];
    for (;;) {
        auto n = file->read_some(buffer);
        if (!n) return std::move(n).take_error();
        if (*n == 0) break;
        bytes.append(buffer, *n);
    }
    return bytes;
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = -1; }

File& File::operator=(File&& other) noexcept {
    if (this != &other) {
        (void)close();
        handle_ = other.handle_;
        path_ = std::move(other.path_);
        other.handle_ = -1;
    }
    return *this;
}

File::~File() { (void)close(); }

}  // namespace norvex::sys

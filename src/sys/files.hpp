// The file layer: the only code that reaches the operating system's file calls. Paths are UTF-8 texts.
// Every failure is returned as the system's error text, "<message> (os error N)"; callers put their own
// step text and ": " in front of it. Every operation first refuses a path holding a NUL byte, then asks
// the fault hook (sys/fault.hpp).
//
// Writing a file that must never be seen half-written: File::create on a temporary name in the target's
// directory, write_all, sync, close, then publish_rename over the target.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sys/fault.hpp"

namespace norvex::sys {

// The system's text for an error number: "<message> (os error N)".
std::string os_error_text(int code);

// The system's text for a path that does not exist, for callers that report absence as an error.
std::string not_found_text();

// The system's invalid-argument error ("Invalid argument (os error 22)"; on Windows its invalid-name
// error, 123) when the text holds a NUL byte: the system would cut a path there and act on another file. Every operation here checks its paths; callers check what they keep for later
// use as a path or a file name.
Result<void> check_no_nul(std::string_view text);

// Why File refuses to open a path that is there: it is not a regular file (a directory, a named pipe, a
// device), which could block the caller or never end.
inline constexpr std::string_view kNotRegularFile = "not a regular file";

// dir joined with name by one '/', which every supported system accepts as a separator.
std::string join_path(std::string_view dir, std::string_view name);

// The directory part of a path ("" when it has none).
std::string parent_path(std::string_view path);

// The path made absolute against the working directory and lexically normalised, so that two spellings
// of one directory compare equal; the path as given when the working directory cannot be read.
std::string absolute_path(std::string_view path);

// link: a symbolic link; on Windows any reparse point whose tag marks a name surrogate (symbolic links,
// junctions). Only query_link_status reports it.
enum class FileKind : uint8_t { regular, directory, other, link };

struct FileStatus {
    FileKind kind = FileKind::other;
    uint64_t size = 0;
    // How many names (hard links) the file has.
    uint64_t names = 1;
};

// Follows links. Nothing when the path does not exist; an error when its status could not be queried
// (permission, I/O, a name too long), which callers must not mistake for absence.
Result<std::optional<FileStatus>> query_status(const std::string& path);

// As query_status, but of the path's own entry: a link is reported as a link, not followed.
Result<std::optional<FileStatus>> query_link_status(const std::string& path);

// Creates the directory and its missing ancestors (mode 0777 before the process's mask) and syncs the
// directory holding each one it created, so that they survive a crash. An existing directory is success.
Result<void> create_directories(const std::string& path);

// Removes a file or a directory with everything in it. A missing path is success.
Result<void> remove_tree(const std::string& path);

// The names in a directory, without "." and "..", as raw bytes, in the system's order.
Result<std::vector<std::string>> list_directory(const std::string& path);

Result<std::string> read_file(const std::string& path);

// Moves from over to (replacing a file there) in one step, then syncs to's directory so that the new
// name survives a crash.
Result<void> publish_rename(const std::string& from, const std::string& to);

Result<void> sync_directory(const std::string& path);

// An open file. Move-only; closes on destruction (errors of that close are dropped: callers that need
// the data durable call sync first). Not for concurrent use.
// Only regular files are opened; anything else at the path fails with kNotRegularFile, without blocking.
class File {
public:
    // For writing; creates the file or truncates it (mode 0666 before the process's mask).
    static Result<File> create(const std::string& path);
    static Result<File> open_read(const std::string& path);
    // For reading and writing; creates the file when missing, never truncates.
    static Result<File> open_read_write(const std::string& path);
    // For appending, creating the file when missing. A symbolic link at the path (on Windows any reparse
    // point) is refused, never followed, so that a link planted there cannot redirect the writes.
    static Result<File> open_append(const std::string& path);

    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    ~File();

    Result<void> write_all(std::string_view bytes);
    // Reads up to buffer.size() bytes at the current position; 0 at the end of the file.
    Result<size_t> read_some(std::span<char> buffer);
    // Reads exactly buffer.size() bytes from offset, or fails.
    Result<void> read_exact_at(uint64_t offset, std::span<char> buffer);
    Result<uint64_t> position();
    Result<void> seek(uint64_t offset);
    Result<uint64_t> length();
    Result<void> set_length(uint64_t length);
    // Flushes data and metadata to stable storage.
    Result<void> sync();
    Result<void> close();
    // A second handle on the same open file, with the same access, e.g. for a child's standard error.
    Result<File> duplicate() const;

    const std::string& path() const { return path_; }
    // The system's handle (the descriptor on POSIX), for the code of src/sys/ that hands it to a child.
    intptr_t native_handle() const { return handle_; }

private:
    friend class MappedFile;
    File(intptr_t handle, std::string path) : handle_(handle), path_(std::move(path)) {}
    static Result<File> open_with(const std::string& path, int flags, FileOp op);
    intptr_t handle_ = -1;
    std::string path_;
};

}  // namespace norvex::sys

// Windows-style paths on this host. Windows-style code (the volume enumeration, the walk fallback) keeps texts
// in the Windows form and converts explicitly before it calls the file layer, which takes host paths. On
// Windows a drive path is its own host path. On POSIX drive C is the host root "/" ("C:\tmp\vol" is
// "/tmp/vol") and no other letter has a host directory. A test maps one more letter to a scratch directory
// with ScopedDriveMapping, so that a whole-volume root can be used without touching "/". Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace norvex::sys {

// The drive letter of a text that begins with an ASCII letter and ':', upper-cased; nothing otherwise.
std::optional<char> drive_letter_of(std::string_view path);

// The host directory of a drive's root, test mapping included; nothing when the letter has none here.
std::optional<std::string> drive_root(char letter);

// The root of a drive on this platform without any test mapping ("/" for C on POSIX, "X:\" on Windows).
std::optional<std::string> platform_drive_root(char letter);

// The host path of a Windows-style path: a drive prefix is replaced by the drive's root, and both '\' and '/'
// become the host separator. A text without a drive prefix keeps its place (relative or absolute on the host).
// Nothing when the drive has no host directory.
std::optional<std::string> host_path(std::string_view windows_path);

// Maps letter to host_directory for the lifetime of the object; one mapping at a time.
class ScopedDriveMapping {
public:
    ScopedDriveMapping(char letter, std::string host_directory);
    ~ScopedDriveMapping();
    ScopedDriveMapping(const ScopedDriveMapping&) = delete;
    ScopedDriveMapping& operator=(const ScopedDriveMapping&) = delete;
};

}  // namespace norvex::sys

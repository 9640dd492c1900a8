// Windows-style paths on this host. Windows-style code (the volume enumeration, the walk fallback) keeps texts
// in the Windows form and converts explicitly before it calls the file layer, which takes host paths. On
// Windows a drive path is its own host path. On POSIX drive C is the host root "/" ("C:\tmp\vol" is
// "/tmp/vol") and no other letter has a host directory, unless a test configuration (a valid test pipe
// suffix) gives a drive table in _MFT_TEST_DRIVE_MAP ("C=<dir>;D=<dir>"), which then replaces it, drive C
// included, and is read on every call, so that a daemon the test starts sees the same drives. A test maps
// more letters to scratch directories with ScopedDriveMapping, which wins over either table, so that a
// whole-volume root can be used without touching "/". Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>
#include <string_view>

namespace norvex::sys {

// The drive letter of a text that begins with an ASCII letter and ':', upper-cased; nothing otherwise.
std::optional<char> drive_letter_of(std::string_view path);

// The host directory of a drive's root, test mapping included; nothing when the letter has none here.
std::optional<std::string> drive_root(char letter);

// The root of a drive on this platform without any scoped test mapping ("/" for C on POSIX, or the test
// drive table's directory; "X:\" on Windows).
std::optional<std::string> platform_drive_root(char letter);

// Bit n set for each drive letter 'A' + n this system reports (GetLogicalDrives on Windows, the drive
// table on POSIX), and for each letter a test maps.
uint32_t logical_drive_mask();

// The letters of logical_drive_mask that this platform reports, without the scoped test mappings.
uint32_t platform_drive_mask();

// "<L>:\" for each letter whose bit is set and whose root exists as a directory (links followed, a link
// itself is none), in letter order. A drive that cannot be read is left out without a word.
std::vector<std::string> logical_drive_roots(uint32_t mask);

// The host path of a Windows-style path: a drive prefix is replaced by the drive's root, and both '\' and '/'
// become the host separator. A text without a drive prefix keeps its place (relative or absolute on the host).
// Nothing when the drive has no host directory.
std::optional<std::string> host_path(std::string_view windows_path);

// Maps letter to host_directory for the lifetime of the object; several letters may be mapped at once, each
// by its own object.
class ScopedDriveMapping {
public:
    ScopedDriveMapping(char letter, std::string host_directory);
    ~ScopedDriveMapping();
    ScopedDriveMapping(const ScopedDriveMapping&) = delete;
    ScopedDriveMapping& operator=(const ScopedDriveMapping&) = delete;

private:
    char letter_;  // upper case, 'A' to 'Z'
};

}  // namespace norvex::sys

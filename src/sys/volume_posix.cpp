/*
 * Stands in for Windows volumes on other hosts: a drive letter is resolved through drive_root to a
 * host directory, and that directory is queried or opened in place of a volume. Host errno values
 * become Win32 codes at this boundary, so that callers test one set of codes. Volume controls fail
 * for every handle, so a caller gets as far as opening a volume but cannot read a journal.
 */
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef __APPLE__
#include <sys/vfs.h>
#endif

#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "sys/drive_path.hpp"
#ifndef __APPLE__
#include "sys/file_system_name.hpp"
#endif
#include "sys/volume.hpp"

namespace norvex::sys {

namespace {

// The Windows messages of the codes the volume layer names, so that their texts classify as on Windows.
constexpr std::array<std::pair<uint32_t, std::string_view>, 7> kWin32Messages{{
    {kWin32InvalidFunction, "Incorrect function."},
    {kWin32FileNotFound, "The system cannot find the file specified."},
    {kWin32AccessDenied, "Access is denied."},
    {kWin32HandleEof, "Reached the end of the file."},
    {kWin32DiskFull, "There is not enough space on the disk."},
    {kWin32JournalNotActive, "The volume change journal is not active."},
    {kWin32JournalEntryDeleted, "The journal entry has been deleted from the journal."},
}};

#ifdef __APPLE__
std::string file_system_name(const struct statfs& fs) { return fs.f_fstypename; }
#else
std::string file_system_name(const struct statfs& fs) {
    return std::string(linux_file_system_name(static_cast<uint32_t>(fs.f_type)));
}
#endif

// EACCES and EPERM become access denied; any other errno, even an I/O error such as EIO, is
// reported as file not found.
uint32_t win32_code_of(int error) {
    return error == EACCES || error == EPERM ? kWin32AccessDenied : kWin32FileNotFound;
}

// A volume is the host directory of its drive; its handle an open descriptor of that directory.
class PosixVolumeBackend final : public VolumeBackend {
public:
    Win32Result<VolumeInformation> information(char letter) override {
        const auto root = drive_root(letter);
        if (!root) return Win32Result<VolumeInformation>::failure(kWin32FileNotFound);
        struct statfs fs {};
        struct stat st {};
        // The || stops at the first call that fails, so errno still belongs to that call when it
        // is converted.
        if (::statfs(root->c_str(), &fs) != 0 || ::stat(root->c_str(), &st) != 0)
            return Win32Result<VolumeInformation>::failure(win32_code_of(errno));
        // The device number takes the place of a serial number, cut to its low 32 bits.
        return VolumeInformation{file_system_name(fs), static_cast<uint32_t>(st.st_dev)};
    }

    Win32Result<uint64_t> open(char letter, VolumeAccess) override {
        const auto root = drive_root(letter);
        if (!root) return Win32Result<uint64_t>::failure(kWin32FileNotFound);
        // O_DIRECTORY makes the open fail when the root is a plain file, and O_CLOEXEC keeps the
        // descriptor out of programs executed later.
        const int fd = ::open(root->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return Win32Result<uint64_t>::failure(win32_code_of(errno));
        return static_cast<uint64_t>(fd);
    }

    void close(uint64_t handle) override { ::close(static_cast<int>(handle)); }

    Win32Result<size_t> control(uint64_t, VolumeControl, std::span<const char>, std::span<char>) override {
        return Win32Result<size_t>::failure(kWin32InvalidFunction);
    }
};

}  // namespace

std::string win32_error_text(uint32_t code) {
    std::string_view message = "Unknown error.";
    // A code outside the table keeps the default text: 9999 gives "Unknown error. (Win32 error
    // 9999)".
    for (const auto& [known, text] : kWin32Messages)
        if (known == code) message = text;
    return std::string(message) + " (Win32 error " + std::to_string(code) + ")";
}

VolumeBackend& platform_volume_backend() {
    static PosixVolumeBackend backend;
    return backend;
}

}  // namespace norvex::sys

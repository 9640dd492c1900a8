// Raw access to a Windows volume: its information, a handle in one of two modes, and the three change-journal
// control codes, each answering with the exact little-endian bytes Windows returns or a Win32 error code.
// The record layouts and their parsers live above this layer (volume/usn_record.hpp).
//
// Backends: Win32 (volume_win32.cpp); POSIX (volume_posix.cpp), which answers like a volume without a change
// journal: a drive with a host directory (sys/drive_path.hpp) opens, every control code fails with
// ERROR_INVALID_FUNCTION, and its file-system name is the host's, never "NTFS"; other letters fail with
// ERROR_FILE_NOT_FOUND. Tests install a backend of their own with ScopedVolumeBackend.
//
// Thread safety: the functions may be called from any thread; one VolumeHandle is used by one thread at a time.
// A handle closes when dropped, through the backend that opened it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <variant>

namespace norvex::sys {

// The Win32 error codes the volume layer names.
inline constexpr uint32_t kWin32InvalidFunction = 1;    // ERROR_INVALID_FUNCTION
inline constexpr uint32_t kWin32FileNotFound = 2;       // ERROR_FILE_NOT_FOUND
inline constexpr uint32_t kWin32AccessDenied = 5;       // ERROR_ACCESS_DENIED
inline constexpr uint32_t kWin32HandleEof = 38;         // ERROR_HANDLE_EOF
inline constexpr uint32_t kWin32DiskFull = 112;         // ERROR_DISK_FULL
inline constexpr uint32_t kWin32JournalNotActive = 1179;    // ERROR_JOURNAL_NOT_ACTIVE
inline constexpr uint32_t kWin32JournalEntryDeleted = 1181;  // ERROR_JOURNAL_ENTRY_DELETED

// "<message> (os error N)" with the system's message on Windows. Elsewhere the number is not the host's own
// error numbering, so the text reads "<Windows message> (Win32 error N)", its words taken from Windows so that
// a text classification ("Access is denied.") sees what it would see there.
std::string win32_error_text(uint32_t code);

// A value, or the Win32 error code of the call that failed.
template <class T>
class [[nodiscard]] Win32Result {
public:
    Win32Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    static Win32Result failure(uint32_t code) { return Win32Result(code, 0); }

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(state_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    uint32_t error_code() const { return std::get<1>(state_); }

private:
    Win32Result(uint32_t code, int) : state_(std::in_place_index<1>, code) {}
    std::variant<T, uint32_t> state_;
};

struct VolumeInformation {
    std::string file_system_name;  // UTF-8, from at most 32 UTF-16 units
    uint32_t serial_number = 0;
};

enum class VolumeAccess : uint8_t {
    enumeration,  // read/write access, share read/write
    journal,      // read access, share read/write/delete
};

enum class VolumeControl : uint8_t {
    query_journal,  // FSCTL_QUERY_USN_JOURNAL: no input, USN_JOURNAL_DATA_V0 out
    enum_records,   // FSCTL_ENUM_USN_DATA: MFT_ENUM_DATA_V0 in
    read_journal,   // FSCTL_READ_USN_JOURNAL: READ_USN_JOURNAL_DATA_V0 in
};

inline constexpr size_t kJournalDataSize = 56;      // USN_JOURNAL_DATA_V0
inline constexpr size_t kEnumDataSize = 24;         // MFT_ENUM_DATA_V0
inline constexpr size_t kReadJournalDataSize = 40;  // READ_USN_JOURNAL_DATA_V0

// What a backend implements. A handle token is the backend's own; it is closed exactly once.
class VolumeBackend {
public:
    virtual ~VolumeBackend() = default;
    virtual Win32Result<VolumeInformation> information(char letter) = 0;
    virtual Win32Result<uint64_t> open(char letter, VolumeAccess access) = 0;
    virtual void close(uint64_t handle) = 0;
    // Writes into output and returns the number of bytes written.
    virtual Win32Result<size_t> control(uint64_t handle, VolumeControl code, std::span<const char> input,
                                        std::span<char> output) = 0;
};

// An open volume. Move-only.
class VolumeHandle {
public:
    VolumeHandle(VolumeHandle&& other) noexcept
        : backend_(std::exchange(other.backend_, nullptr)), handle_(other.handle_) {}
    VolumeHandle& operator=(VolumeHandle&& other) noexcept;
    ~VolumeHandle();

    Win32Result<size_t> query_journal(std::span<char, kJournalDataSize> output);
    Win32Result<size_t> enum_records(std::span<const char, kEnumDataSize> input, std::span<char> output);
    Win32Result<size_t> read_journal(std::span<const char, kReadJournalDataSize> input, std::span<char> output);

private:
    friend Win32Result<VolumeHandle> open_volume(char letter, VolumeAccess access);
    VolumeHandle(VolumeBackend* backend, uint64_t handle) : backend_(backend), handle_(handle) {}
    VolumeBackend* backend_;
    uint64_t handle_;
};

// GetVolumeInformationW of the drive root ("C:\").
Win32Result<VolumeInformation> volume_information(char letter);

// Opens the volume device of a drive letter ("\\.\C:").
Win32Result<VolumeHandle> open_volume(char letter, VolumeAccess access);

// The backend of this build.
VolumeBackend& platform_volume_backend();

// Routes every volume call to backend for the lifetime of the object. Handles opened meanwhile keep the
// backend they were opened with, so backend must outlive them as well.
class ScopedVolumeBackend {
public:
    explicit ScopedVolumeBackend(VolumeBackend& backend);
    ~ScopedVolumeBackend();
    ScopedVolumeBackend(const ScopedVolumeBackend&) = delete;
    ScopedVolumeBackend& operator=(const ScopedVolumeBackend&) = delete;

private:
    VolumeBackend* previous_;
};

}  // namespace norvex::sys

/*
 * Passes the volume operations to the Win32 API: information queries the drive's root, open
 * returns a device handle as a 64-bit token, control sends a request on that token and close
 * releases it. The backend keeps no state, so the caller holds the token and has to close it.
 * Failures carry GetLastError, read right after the failing call, before another call can
 * overwrite it.
 */
#include <windows.h>
#include <winioctl.h>

#include <cstdint>
#include <string>

#include "base/unicode.hpp"
#include "sys/files.hpp"
#include "sys/volume.hpp"

namespace norvex::sys {

namespace {

HANDLE as_handle(uint64_t token) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(token)); }

DWORD control_code(VolumeControl code) {
    switch (code) {
        case VolumeControl::query_journal: return FSCTL_QUERY_USN_JOURNAL;
        case VolumeControl::enum_records: return FSCTL_ENUM_USN_DATA;
        case VolumeControl::read_journal: return FSCTL_READ_USN_JOURNAL;
    }
    return 0;
}

class Win32VolumeBackend final : public VolumeBackend {
public:
    Win32Result<VolumeInformation> information(char letter) override {
        // GetVolumeInformationW wants the root with its trailing backslash, as in C:\.
        const wchar_t root[] = {static_cast<wchar_t>(letter), L':', L'\\', L'\0'};
        wchar_t name[32 + 1] = {};
        DWORD serial = 0;
        DWORD max_component = 0;
        DWORD flags = 0;
        if (!::GetVolumeInformationW(root, nullptr, 0, &serial, &max_component, &flags, name, 32))
            return Win32Result<VolumeInformation>::failure(::GetLastError());
        VolumeInformation info;
        info.serial_number = serial;
        // The buffer has 33 units but the call is told 32, so the last one stays zero; the search
        // for the end is held to 32 as well.
        const std::wstring_view units(name, ::wcsnlen(name, 32));
        // Windows is little-endian, so the wide characters already lie in memory as UTF-16LE and
        // can be viewed as bytes.
        unicode::append_utf16le_as_utf8(
            std::string_view(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(wchar_t)),
            info.file_system_name);
        return info;
    }

    Win32Result<uint64_t> open(char letter, VolumeAccess access) override {
        // The form \\.\C: names the volume itself; a trailing backslash would make it the root
        // directory.
        const wchar_t path[] = {L'\\', L'\\', L'.', L'\\', static_cast<wchar_t>(letter), L':', L'\0'};
        const bool journal = access == VolumeAccess::journal;
        // Journal access asks for reading alone and also shares deletion; other access asks for
        // writing too.
        const DWORD rights = journal ? GENERIC_READ : GENERIC_READ | GENERIC_WRITE;
        const DWORD share = journal ? FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE
                                    : FILE_SHARE_READ | FILE_SHARE_WRITE;
        const HANDLE handle = ::CreateFileW(path, rights, share, nullptr, OPEN_EXISTING, 0, nullptr);
        if (handle == INVALID_HANDLE_VALUE) return Win32Result<uint64_t>::failure(::GetLastError());
        return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    }

    void close(uint64_t handle) override { ::CloseHandle(as_handle(handle)); }

    Win32Result<size_t> control(uint64_t handle, VolumeControl code, std::span<const char> input,
                                std::span<char> output) override {
        DWORD returned = 0;
        // Without an OVERLAPPED structure the call blocks until it is done, and it then needs the
        // address of returned. The const_cast only suits the parameter's type, as this is the
        // input buffer.
        const BOOL done = ::DeviceIoControl(as_handle(handle), control_code(code),
                                            input.empty() ? nullptr : const_cast<char*>(input.data()),
                                            static_cast<DWORD>(input.size()), output.data(),
                                            static_cast<DWORD>(output.size()), &returned, nullptr);
        if (!done) return Win32Result<size_t>::failure(::GetLastError());
        return static_cast<size_t>(returned);
    }
};

}  // namespace

std::string win32_error_text(uint32_t code) { return os_error_text(static_cast<int>(code)); }

VolumeBackend& platform_volume_backend() {
    static Win32VolumeBackend backend;
    return backend;
}

}  // namespace norvex::sys

#include <windows.h>

#include <cstdint>

#include "sys/fault.hpp"
#include "sys/mapped_file.hpp"

namespace norvex::sys {

namespace {

Error last_os_error() { return make_error(os_error_text(static_cast<int>(::GetLastError()))); }

}  // namespace

Result<MappedFile> MappedFile::map(const File& file) {
    if (auto cause = injected_fault(FileOp::map, file.path())) return make_error(std::move(*cause));
    HANDLE handle = reinterpret_cast<HANDLE>(file.handle_);
    LARGE_INTEGER length{};
    if (!::GetFileSizeEx(handle, &length)) return last_os_error();
    const uint64_t size = static_cast<uint64_t>(length.QuadPart);
    if (size > SIZE_MAX) return make_error(os_error_text(ERROR_NOT_ENOUGH_MEMORY));
    // An empty file has no mapping: CreateFileMappingW refuses it with the system's own error.
    HANDLE mapping = ::CreateFileMappingW(handle, nullptr, PAGE_READONLY, 0, 0, nullptr);
    if (mapping == nullptr) return last_os_error();
    void* data = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, 0);
    const DWORD code = ::GetLastError();
    // The view keeps the mapping alive on its own.
    ::CloseHandle(mapping);
    if (data == nullptr) return make_error(os_error_text(static_cast<int>(code)));
    // Faulting the pages in with the mapping is much cheaper than one fault per page later; where the
    // system cannot, the pages come in as they are read.
    WIN32_MEMORY_RANGE_ENTRY range{data, static_cast<size_t>(size)};
    (void)::PrefetchVirtualMemory(::GetCurrentProcess(), 1, &range, 0);
    return MappedFile(static_cast<const char*>(data), size);
}

void MappedFile::release() {
    if (data_ != nullptr) ::UnmapViewOfFile(data_);
    data_ = nullptr;
    size_ = 0;
}

}  // namespace norvex::sys

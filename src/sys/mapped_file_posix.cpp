/*
 * Maps a whole file with fstat and mmap and undoes it with munmap; each failed step becomes an
 * error result, so map() returns an object only around a live mapping.
 */
#include <sys/mman.h>
#include <sys/stat.h>

#include <cerrno>

#include "sys/fault.hpp"
#include "sys/mapped_file.hpp"

namespace norvex::sys {

Result<MappedFile> MappedFile::map(const File& file) {
    if (auto cause = injected_fault(FileOp::map, file.path())) return make_error(std::move(*cause));
    const int fd = static_cast<int>(file.handle_);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return make_error(os_error_text(errno));
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size > SIZE_MAX) return make_error(os_error_text(EFBIG));
#ifdef MAP_POPULATE
    // Faulting the pages in with the mapping is much cheaper than one fault per page later.
    constexpr int kFlags = MAP_SHARED | MAP_POPULATE;
#else
    constexpr int kFlags = MAP_SHARED;
#endif
    void* data = ::mmap(nullptr, static_cast<size_t>(size), PROT_READ, kFlags, fd, 0);
    // mmap signals failure with MAP_FAILED, not null; a size of 0 ends up here with EINVAL.
    if (data == MAP_FAILED) return make_error(os_error_text(errno));
    return MappedFile(static_cast<const char*>(data), size);
}

void MappedFile::release() {
    if (data_ != nullptr) ::munmap(const_cast<char*>(data_), static_cast<size_t>(size_));
    // Clearing both fields makes a repeated release do nothing, since only a non-null address is
    // unmapped.
    data_ = nullptr;
    size_ = 0;
}

}  // namespace norvex::sys

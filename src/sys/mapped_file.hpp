// A whole file mapped into memory read-only and shared. The mapping stays valid after the file it was
// made from is closed and is released when the object is dropped. Immutable; any number of threads may
// read the bytes at once.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "sys/files.hpp"

namespace norvex::sys {

class MappedFile {
public:
    // Takes the file's length from the file system and maps all of it. An empty file cannot be mapped
    // and fails like any other mapping error.
    static Result<MappedFile> map(const File& file);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    ~MappedFile();

    std::string_view bytes() const { return {data_, size_}; }

private:
    MappedFile(const char* data, uint64_t size) : data_(data), size_(size) {}
    void release();

    const char* data_ = nullptr;
    uint64_t size_ = 0;
};

}  // namespace norvex::sys

// Rewriting fields of an index data file as a forger would: record by record, leaving the header's
// section table as it is, so that the result still passes every section check.
#pragma once

#include <cstring>
#include <string>

#include "store/mmap_index.hpp"

namespace norvex::testing {

class ForgedIndex {
public:
    explicit ForgedIndex(std::string bytes) : bytes_(std::move(bytes)) { std::memcpy(&header_, bytes_.data(), sizeof header_); }

    const std::string& bytes() const { return bytes_; }
    const MappedIndexHeader& header() const { return header_; }

    uint64_t file_entry(uint64_t i) const { return header_.files_offset + i * sizeof(DiskEntry); }
    uint64_t dir_entry(uint64_t i) const { return header_.dirs_offset + i * sizeof(DiskEntry); }
    uint64_t map_entry(uint64_t i) const { return header_.map_offset + i * sizeof(DiskMapEntry); }
    uint64_t path_index(uint64_t i) const { return header_.path_index_offset + i * sizeof(DiskPathIndex); }

    template <class T>
    T get(uint64_t offset) const {
        T value;
        std::memcpy(&value, bytes_.data() + offset, sizeof value);
        return value;
    }

    template <class T>
    void put(uint64_t offset, T value) {
        std::memcpy(bytes_.data() + offset, &value, sizeof value);
    }

private:
    std::string bytes_;
    MappedIndexHeader header_;
};

}  // namespace norvex::testing

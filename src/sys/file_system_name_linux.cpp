/*
 * Maps the number statfs gives for a mounted file system to a fixed name by searching a small
 * constant table, with a fallback for numbers the table lacks.
 */
#include "sys/file_system_name.hpp"

#include <array>
#include <utility>

namespace norvex::sys {

std::string_view linux_file_system_name(uint32_t f_type) {
    // The size must match the rows: with fewer rows, the leftover pairs would be zero with an
    // empty name, and type 0 would return "" instead of "unknown".
    constexpr std::array<std::pair<uint32_t, std::string_view>, 27> kNames{{
        {0xEF53, "ext4"},
        {0x01021994, "tmpfs"},
        {0x858458F6, "ramfs"},
        {0x794C7630, "overlay"},
        {0x9123683E, "btrfs"},
        {0x58465342, "xfs"},
        {0x2FC12FC1, "zfs"},
        {0x6969, "nfs"},
        {0x65735546, "fuse"},
        {0x4D44, "vfat"},
        {0x9FA0, "proc"},
        {0x62656572, "sysfs"},
        {0x1CD1, "devpts"},
        {0x27E0EB, "cgroup"},
        {0x63677270, "cgroup2"},
        {0x64626720, "debugfs"},
        {0x74726163, "tracefs"},
        {0x73636673, "securityfs"},
        {0x6165676C, "pstore"},
        {0xCAFE4A11, "bpf"},
        {0x62656570, "configfs"},
        {0x65735543, "fusectl"},
        {0x19800202, "mqueue"},
        {0x42494E4D, "binfmt_misc"},
        {0xDE5E81E4, "efivarfs"},
        {0x958458F6, "hugetlbfs"},
        {0x0187, "autofs"},
    }};
    for (const auto& [type, name] : kNames)
        if (type == f_type) return name;
    return "unknown";
}

}  // namespace norvex::sys

/*
 * Builds one root's database, trying the volume scan first where the root names a whole volume and
 * walking the directories otherwise. A failed scan is not an error to the caller: it is reported
 * on standard error and the walk takes over.
 */
#include "platform/windows/root_database.hpp"

#include <cstdio>
#include <utility>

#include "platform/windows/roots.hpp"
#include "volume/mft.hpp"
#include "volume/walk_fallback.hpp"

namespace norvex::windows_addon {
namespace {

void report_scan(const MftDatabase& db) {
    std::fprintf(stderr, "[norvex] ✓ MFT 枚举成功: %.2fs, %llu 条目 (%llu 文件, %llu 目录)\n", db.elapsed_secs(),
                 static_cast<unsigned long long>(db.total_count()), static_cast<unsigned long long>(db.file_count()),
                 static_cast<unsigned long long>(db.dir_count()));
}

void report_fallback(const std::string& scan_error) {
    // The error text is joined into the line and written by length, so percent signs in it are
    // harmless.
    std::string line = "[norvex] MFT 不可用 (" + scan_error +
                       ") — 回退到 walk（较慢，建议以管理员身份运行以获得更快的索引速度）\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace

Result<MftDatabase> build_root_database(const std::string& root, std::vector<std::string> exclude_dirs) {
    if (const auto letter = mft_volume_letter(root)) {
        auto scanned = enumerate_mft(*letter);
        if (scanned) {
            report_scan(*scanned);
            return scanned;
        }
        report_fallback(scanned.error());
    }
    // Reached both by roots that are not whole volumes and after a failed scan. Only this path
    // uses exclude_dirs.
    return walk_volume_and_build_db(root, std::move(exclude_dirs));
}

}  // namespace norvex::windows_addon

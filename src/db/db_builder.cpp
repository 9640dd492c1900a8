#include "db/db_builder.hpp"

#include <algorithm>
#include <string>

#include "db/path_index.hpp"

namespace norvex {

Result<void> fill_lower_names(MftDatabase& db) {
    db.names_lower.reserve(db.names.size());
    const std::string_view names(db.names.data(), db.names.size());
    for (auto* entries : {&db.files, &db.dirs}) {
        for (CompactEntry& e : *entries) {
            auto lower = push_lower_name(names.substr(e.name_offset, e.name_len), db.names_lower);
            if (!lower) return std::move(lower).take_error();
            e.lower_offset = lower->offset;
            e.lower_len = lower->length;
        }
    }
    return {};
}

Result<void> fill_dir_paths(MftDatabase& db, char separator) {
    auto paths = build_dir_path_index(db.dirs, db.dir_by_frn, {db.names_lower.data(), db.names_lower.size()}, separator);
    if (!paths) return std::move(paths).take_error();
    db.dir_path_arena = std::move(paths->arena);
    db.dir_path_index = std::move(paths->index);
    return {};
}

Result<void> MftDatabaseBuilder::add(uint64_t frn, uint64_t parent_frn, std::string_view name, bool is_dir) {
    MftDatabase& db = *db_;
    if (db.names.size() + name.size() > (uint64_t{1} << 32)) return make_error(std::string(kArenaTooLarge));
    CompactEntry e;
    e.frn = frn;
    e.parent_frn = parent_frn;
    e.name_offset = static_cast<uint32_t>(db.names.size());
    e.name_len = static_cast<uint16_t>(std::min<size_t>(name.size(), 65535));
    db.names.insert(db.names.end(), name.begin(), name.end());
    if (is_dir) {
        db.dir_by_frn.insert_or_assign(frn, static_cast<uint32_t>(db.dirs.size()));
        db.dirs.push_back(e);
    } else {
        db.files.push_back(e);
    }
    return {};
}

Result<std::shared_ptr<MftDatabase>> MftDatabaseBuilder::finish(char separator, double elapsed_secs) {
    std::shared_ptr<MftDatabase> db = std::move(db_);
    db_ = std::make_shared<MftDatabase>();
    if (auto lower = fill_lower_names(*db); !lower) return std::move(lower).take_error();
    if (auto paths = fill_dir_paths(*db, separator); !paths) return std::move(paths).take_error();
    db->record_counts();
    db->elapsed_secs_ = elapsed_secs;
    return db;
}

}  // namespace norvex

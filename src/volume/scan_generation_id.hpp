// The id of a generation that a full scan of a root built, shared by the daemon's build and the Windows
// add-on's versioned build. A journal position taken before the scan names the content only when it moves
// with every change, as a volume's journal does. Without one (no journal, or one that could not be read), or
// with the test volume's, which never moves, a changed tree of the same size would get the id of the
// generation already on disk, and the commit would adopt that one without writing: the content digest
// tells the two apart. A plain function; safe on any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "db/db.hpp"
#include "store/index.hpp"
#include "volume/index_operation.hpp"
#include "volume/journal.hpp"
#include "volume/journal_source.hpp"

namespace norvex {

// generation_id of the parts when position, taken before the scan of journal's root, names the content;
// else of the parts and, as one more, the content digest of db.
template <class... Parts>
std::string scan_generation_id(const JournalSource& journal, const std::optional<JournalPosition>& position,
                               const SearchDatabase& db, const Parts&... parts) {
    if (position && !journal.is_test_volume()) return generation_id(parts...);
    const std::string digest = content_digest(db);
    return generation_id_of({std::string_view(parts)..., std::string_view(digest)});
}

}  // namespace norvex

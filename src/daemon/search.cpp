#include "daemon/search.hpp"

#include <chrono>
#include <string>

#include "base/unicode.hpp"

namespace norvex {

std::vector<SearchVolume> select_search_volumes(std::span<const SnapshotVolume> volumes, char drive) {
    std::vector<SearchVolume> selected;
    for (const SnapshotVolume& volume : volumes) {
        if (drive == '/' || unicode::ascii_upper(volume.drive) == unicode::ascii_upper(drive))
            selected.push_back(SearchVolume{volume.database, unicode::ascii_upper(volume.drive), PathStyle::windows});
    }
    return selected;
}

void answer_search(DaemonState& state, const Request::Search& request, ClientConnection& connection) {
    const auto start = std::chrono::steady_clock::now();
    // The selected volumes hold their databases (generation and overlay) for as long as the reply is
    // written, so the paths can be made one by one from the ranking after the lock is let go.
    std::vector<SearchVolume> pinned;
    Result<RankedSearch> ranked = make_error(std::string(kSnapshotPoisoned));
    {
        ReadGuard snapshot(state.snapshot);
        if (!snapshot.poisoned()) {
            pinned = select_search_volumes(snapshot->volumes, request.drive);
            ranked = rank_files_multi(request.query, pinned, request.limit);
        }
    }
    if (!ranked) {
        write_reply(connection, Response::Err{ranked.error()});
        return;
    }
    const double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    ResultPaths paths(pinned);
    for (const RankedHit& hit : ranked->hits)
        if (!write_reply(connection, Response::Result{paths.result_of(hit).path})) return;
    write_reply(connection, Response::Done{ranked->found, elapsed_ms});
}

}  // namespace norvex

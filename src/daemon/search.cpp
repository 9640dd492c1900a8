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
    Result<SearchOutcome> outcome = make_error(std::string(kSnapshotPoisoned));
    {
        ReadGuard snapshot(state.snapshot);
        if (!snapshot.poisoned())
            outcome = search_files_multi(request.query, select_search_volumes(snapshot->volumes, request.drive),
                                         request.limit);
    }
    if (!outcome) {
        write_reply(connection, Response::Err{outcome.error()});
        return;
    }
    const double elapsed_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    for (const SearchResult& result : outcome->results)
        if (!write_reply(connection, Response::Result{result.path})) return;
    write_reply(connection, Response::Done{outcome->found, elapsed_ms});
}

}  // namespace norvex

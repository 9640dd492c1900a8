// The work behind "SEARCH": the volumes the requested drive names, one ranked search over their current
// databases, and the hits streamed back as "RESULT" lines and one "DONE" line. The snapshot lock is held
// only for the selection and the ranking; the lines are written after it is released, each path made as
// it is written from the databases the reply keeps pinned, so a client that stops reading holds up nobody
// but itself and costs the daemon little more than its ranking.
#pragma once

#include <span>
#include <vector>

#include "base/thread_annotations.hpp"
#include "daemon/connection.hpp"
#include "daemon/state.hpp"
#include "db/search.hpp"
#include "protocol/ipc.hpp"

namespace norvex {

// The volumes, in list order, whose drive letter equals drive with ASCII letters folded to upper case;
// every volume for '/'. Paths are Windows-style.
std::vector<SearchVolume> select_search_volumes(std::span<const SnapshotVolume> volumes, char drive);

void answer_search(DaemonState& state, const Request::Search& request, ClientConnection& connection)
    EXCLUDES(state.snapshot);

}  // namespace norvex

#include "daemon/serve.hpp"

#include <mutex>

#include "daemon/daemon_log.hpp"
#include "daemon/roots.hpp"
#include "daemon/volume_loading.hpp"
#include "protocol/daemon_ids.hpp"
#include "store/file_change_scratch.hpp"
#include "sys/process.hpp"

namespace norvex {
namespace {

void reserve_build_scratch() {
    auto [mutex, scratch] = file_change_scratch();
    std::lock_guard lock(mutex);
    scratch.reserve_more(kScratchReserveItems, kScratchReserveEntries);
}

}  // namespace

std::optional<DaemonStart> start_daemon(std::string_view root) {
    reserve_build_scratch();
    const std::vector<std::string> roots = select_daemon_roots(sys::env_var("_MFT_TEST_DAEMON_ROOTS"), root,
                                                               [] { return logical_drive_roots(logical_drive_mask()); });
    std::vector<SnapshotVolume> volumes = load_daemon_volumes(roots);
    if (volumes.empty()) {
        log_err("没有可用的 Windows 卷可供 daemon 索引");
        return std::nullopt;
    }
    auto state = std::make_shared<DaemonState>();
    for (const SnapshotVolume& volume : volumes) state->writer_locks[volume.root] = std::make_shared<std::mutex>();
    DaemonStart start{state, {}};
    auto snapshot = state->snapshot.write();
    snapshot->index_revision = new_revision_id();
    snapshot->last_successful_update_at_unix_ms = now_unix_ms_text();
    state->instance_id = new_daemon_id("d-");
    snapshot->volumes = std::move(volumes);
    start.jobs = prepare_worker_jobs(snapshot->volumes);
    return start;
}

}  // namespace norvex

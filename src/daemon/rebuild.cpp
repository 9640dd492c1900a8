/*
 * Rebuilds one volume in three stages: mark it as catching up, build the new state with the
 * snapshot lock free, then put that state in the shared list and derive the worker's job from it.
 * The volume is looked up again by root at each snapshot access, because the lock is free in
 * between. Errors go back to the caller and are not recorded on the volume here.
 */
#include "daemon/rebuild.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "base/unicode.hpp"
#include "protocol/daemon_ids.hpp"
#include "sys/process.hpp"
#include "volume/journal.hpp"

namespace norvex {
namespace {

// A decimal unsigned 64-bit number with at most one leading '+'; nothing for anything else.
std::optional<uint64_t> parse_delay(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<uint64_t>(c - '0');
        // Tested before multiplying, so the product cannot wrap. With value 1844674407370955161
        // the digit 5 gives exactly UINT64_MAX and passes, while 6 is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

Result<void> show_catching_up(DaemonState& state, std::string_view root) {
    WriteGuard snapshot(state.snapshot);
    if (snapshot.poisoned()) return make_error(std::string(kSnapshotPoisoned));
    auto& volumes = snapshot->volumes;
    auto volume = find_volume_state(volumes, volumes.begin(), root);
    if (volume == volumes.end()) return make_error("后台重建卷已离开 daemon snapshot: " + std::string(root));
    volume->freshness_phase = SearchFreshnessPhase::CatchingUp;
    return {};
}

Result<ContinuousJob> publish(DaemonState& state, std::string_view root, SnapshotVolume rebuilt) {
    const std::string revision = new_revision_id();
    rebuilt.live.index_revision = revision;
    // Copied now because rebuilt is moved into the list before the snapshot's own time is set.
    const std::string updated_at = rebuilt.last_successful_update_at_unix_ms;
    WriteGuard snapshot(state.snapshot);
    if (snapshot.poisoned()) return make_error(std::string(kSnapshotPoisoned));
    auto& volumes = snapshot->volumes;
    auto volume = find_volume_state(volumes, volumes.begin(), root);
    if (volume == volumes.end()) return make_error("后台重建卷已离开 daemon snapshot: " + std::string(root));
    *volume = std::move(rebuilt);
    // Made from the stored entry under the same lock, so the job and the published volume start
    // from one state.
    std::optional<VolumeWorkerJob> job = prepare_continuous_job(*volume);
    if (!job) return make_error(std::string(root) + " 后台重建缺少 durable checkpoint");
    snapshot->index_revision = revision;
    snapshot->last_successful_update_at_unix_ms = updated_at;
    return std::get<ContinuousJob>(std::move(*job));
}

}  // namespace

uint64_t rebuild_delay_ms(std::string_view root) {
    const std::optional<std::string> delay_root = sys::env_var("_MFT_TEST_REBUILD_DELAY_ROOT");
    if (!delay_root || !unicode::is_valid_utf8(*delay_root)) return 0;
    if (!unicode::ascii_equal_ignoring_case(normalize_daemon_root(*delay_root), root)) return 0;
    const std::optional<std::string> delay = sys::env_var("_MFT_TEST_REBUILD_DELAY_MS");
    if (!delay) return 0;
    // Text that does not parse, such as "5s", means no delay.
    return parse_delay(*delay).value_or(0);
}

Result<ContinuousJob> rebuild_volume_in_background(DaemonState& state, std::string_view root, const StopFlag& stop,
                                                   const VolumeBuilder& build) {
    if (stop.load()) return make_error("daemon stopping before volume rebuild");
    auto writer = volume_writer_lock(state.writer_locks, root);
    if (!writer) return std::move(writer).take_error();
    // Held through publish, so a refresh of the same volume waits and cannot store its result
    // between the build and the swap.
    const WriterHold writing(**writer);

    if (auto shown = show_catching_up(state, root); !shown) return std::move(shown).take_error();
    if (const uint64_t delay = rebuild_delay_ms(root); delay != 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));

    const std::string_view trimmed = unicode::trim_white_space(root);
    if (!is_whole_volume_root(trimmed)) return make_error("无法从 " + std::string(root) + " 解析后台重建卷");
    // The builder gets root untrimmed, but the drive letter comes from the trimmed text: a leading
    // "c" is passed as 'C'.
    auto rebuilt = build(root, unicode::ascii_upper(trimmed.substr(0, 1)).front());
    if (!rebuilt) return std::move(rebuilt).take_error();
    // A build can return a volume that itself carries an error. That counts as a failure, so it
    // does not replace the data being served.
    if (rebuilt->error)
        return make_error(std::string(root) + " 后台重建后仍 degraded: " + rebuilt->error->message);
    if (stop.load()) return make_error("daemon stopping after volume rebuild");
    return publish(state, root, std::move(*rebuilt));
}

}  // namespace norvex

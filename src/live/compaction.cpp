#include "live/compaction.hpp"

#include <string>
#include <utility>

#include "store/mmap_index.hpp"

namespace norvex {

namespace {

constexpr uint64_t kEstimateBytesLimit = 0x3FFFFFF;
constexpr uint64_t kLogLengthLimit = 0x1FFFFFF;
constexpr uint64_t kPendingLimit = 49999;
constexpr uint64_t kEntriesLimit = 49999;
constexpr uint64_t kPeriodSecs = 900;

}  // namespace

bool compaction_due(uint64_t pending_changes, uint64_t durable_log_len, uint64_t period_start_unix_secs,
                    int64_t now_unix_secs, const MemoryEstimate& estimate) {
    if (pending_changes == 0) return false;
    if (estimate.bytes > kEstimateBytesLimit || durable_log_len > kLogLengthLimit || pending_changes > kPendingLimit ||
        estimate.entries > kEntriesLimit)
        return true;
    if (now_unix_secs < 0) return false;
    const auto now = static_cast<uint64_t>(now_unix_secs);
    return now > period_start_unix_secs && now - period_start_unix_secs >= kPeriodSecs;
}

Result<void> commit_compact(const GenerationStore& store, const SearchDatabase& view, GenerationMetadata& metadata) {
    auto committed = store.commit_with_fault(
        metadata, [&](const std::string& path) { return mmap_index::write_streaming(view, path); });
    if (!committed) return std::move(committed).take_error();
    metadata = std::move(*committed);
    return {};
}

}  // namespace norvex

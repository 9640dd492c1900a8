#include "volume/scripted_journal.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <iterator>
#include <thread>

#include "base/json.hpp"
#include "base/unicode.hpp"
#include "protocol/daemon_paths.hpp"
#include "sys/drive_path.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace norvex {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kPollInterval = std::chrono::milliseconds(10);

constexpr std::string_view kCheckpointMismatch = "scripted journal checkpoint 与隔离测试卷不匹配";
constexpr std::string_view kBatchInvalid = "scripted journal batch 无效";
constexpr std::string_view kCursorStuck = "scripted journal cursor 没有前进";
constexpr std::string_view kBatchTooLarge = "scripted journal batch 超过 64 MiB 上限";

// A batch is a test's device, far below this; a larger file is refused before a byte of it is read.
constexpr uint64_t kMaxBatchBytes = uint64_t{64} << 20;

constexpr std::array<std::string_view, 2> kBatchFields = {"next_usn", "records"};
constexpr std::array<std::string_view, 5> kRecordFields = {"frn", "parent_frn", "name", "reason", "is_dir"};

struct ScriptedJournalBatch {
    int64_t next_usn = 0;
    std::vector<JournalRecord> records;
};

// A real directory: a link, an unreadable entry or a path with no host directory is not one.
bool is_plain_directory(std::string_view windows_path) {
    const auto path = sys::host_path(windows_path);
    if (!path) return false;
    auto status = sys::query_link_status(*path);
    return status.ok() && status->has_value() && (*status)->kind == sys::FileKind::directory;
}

// A name a directory can hold. A volume's journal never names an entry otherwise: a test's batch that
// does is malformed, and would give paths no volume can have.
bool is_entry_name(std::string_view name) {
    constexpr std::string_view kForbidden("\\/\0", 3);
    return name != "." && name != ".." && name.find_first_of(kForbidden) == std::string_view::npos;
}

Result<JournalRecord> read_record(const json::Value& value) {
    json::RecordReader r(value, kRecordFields, json::UnknownKeys::skip, json::ArrayForm::accepted);
    JournalRecord record;
    record.frn = r.u64("frn");
    record.parent_frn = r.u64("parent_frn");
    record.name = r.text("name");
    record.reason = r.u32("reason");
    record.is_dir = r.boolean("is_dir");
    if (r.ok() && !is_entry_name(record.name.view())) return make_error("invalid value for field `name`: not a file name");
    return r.finish(std::move(record));
}

Result<ScriptedJournalBatch> read_batch(const json::Value& value) {
    json::RecordReader r(value, kBatchFields, json::UnknownKeys::skip, json::ArrayForm::accepted);
    ScriptedJournalBatch batch;
    batch.next_usn = r.i64("next_usn");
    batch.records = r.record("records", [](const json::Value& v) { return json::read_sequence(v, read_record); });
    return r.finish(std::move(batch));
}

JournalResult<ScriptedJournalBatch> decode_batch(std::string_view text) {
    auto batch = json::parse(text);
    if (!batch) return JournalError::from_message(json::step_error(kBatchInvalid, batch.error()));
    auto decoded = read_batch(*batch);
    if (!decoded) return JournalError::from_message(json::step_error(kBatchInvalid, decoded.error()));
    return std::move(*decoded);
}

// The batch file's bytes, its size checked on the open file first. A file that grows meanwhile is read
// up to the size checked; one that shrinks fails as a short read.
JournalResult<std::string> read_batch_file(const std::string& path) {
    auto file = sys::File::open_read(path);
    if (!file) return JournalError::from_message(file.error());
    auto length = file->length();
    if (!length) return JournalError::from_message(length.error());
    if (*length > kMaxBatchBytes) return JournalError::from_message(std::string(kBatchTooLarge) + ": " + path);
    std::string text(static_cast<size_t>(*length), '\0');
    if (auto read = file->read_exact_at(0, text); !read) return JournalError::from_message(read.error());
    return text;
}

// Empties pending into a list ordered by frn, each frn's records oldest first.
std::vector<JournalRecord> take_unpaired(PendingRenames& pending) {
    std::vector<JournalRecord> unpaired;
    for (auto& entry : pending)
        unpaired.insert(unpaired.end(), std::make_move_iterator(entry.second.begin()),
                        std::make_move_iterator(entry.second.end()));
    pending.clear();
    std::stable_sort(unpaired.begin(), unpaired.end(),
                     [](const JournalRecord& a, const JournalRecord& b) { return a.frn < b.frn; });
    return unpaired;
}

}  // namespace

std::optional<TestVolume> isolated_test_volume(std::string_view root) {
    if (daemon_pipe_name() == kProductionPipeName) return std::nullopt;
    if (!sys::env_var("_MFT_TEST_CACHE_ROOT")) return std::nullopt;
    if (whole_volume_drive_letter(root).ok()) return std::nullopt;
    auto journal_dir = sys::env_var("_MFT_TEST_JOURNAL_DIR");
    if (!journal_dir) return std::nullopt;
    if (!is_plain_directory(*journal_dir) || !is_plain_directory(root)) return std::nullopt;
    auto suffix = sys::env_var("_MFT_TEST_PIPE_SUFFIX");
    if (!suffix || !unicode::is_valid_utf8(*suffix)) return std::nullopt;
    return TestVolume{std::move(*journal_dir), "NTFS:TEST-" + unicode::ascii_upper(*suffix)};
}

JournalResult<ScriptedJournalRead> read_scripted_journal(const TestVolume& volume,
                                                         const VolumeIndexCheckpoint& checkpoint, uint64_t wait,
                                                         PendingRenames& pending) {
    auto cursor = parse_checkpoint_cursor(checkpoint);
    if (!cursor) return std::move(cursor).take_error();
    if (cursor->journal_id != kTestJournalId || checkpoint.volume_identity != volume.volume_identity)
        return JournalError::make(JournalErrorKind::VolumeChanged, std::string(kCheckpointMismatch));

    const auto deadline = Clock::now() + std::chrono::seconds(wait);
    const bool immediate_idle = wait != 0 && sys::env_var("_MFT_TEST_JOURNAL_IMMEDIATE_IDLE") == "1";
    const std::string journal_dir = sys::host_path(volume.journal_dir).value_or(volume.journal_dir);
    std::vector<UsnChange> changes;
    int64_t next = cursor->next_usn;
    while (changes.size() <= kScriptedReadChangeLimit) {
        const std::string path = sys::join_path(journal_dir, std::to_string(next) + ".json");
        auto status = sys::query_link_status(path);
        if (!status.ok() || !status->has_value()) {
            if (immediate_idle || !changes.empty() || Clock::now() >= deadline) break;
            std::this_thread::sleep_for(kPollInterval);
            continue;
        }
        auto text = read_batch_file(path);
        if (!text) return std::move(text).take_error();
        auto batch = decode_batch(*text);
        if (!batch) return std::move(batch).take_error();
        if (batch->next_usn <= next) return JournalError::from_message(std::string(kCursorStuck));
        records_to_changes(batch->records, pending, changes);
        next = batch->next_usn;
    }
    // Old names whose new name has not arrived are dropped: the overlay resolves a lone new name by number.
    std::vector<JournalRecord> unpaired = take_unpaired(pending);
    return ScriptedJournalRead{std::move(changes), {volume.volume_identity, kTestJournalId, next}, 0, std::move(unpaired)};
}

}  // namespace norvex

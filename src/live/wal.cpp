/*
 * Appends batches of volume changes to a checksummed log on disk and reads them back after a
 * restart. persist_change_batch re-reads the state file, checks the caller's view against it, lets
 * append_wal_record write and sync one frame, and only then switches the state to the new length.
 * replay_wal goes the other way: it reads the state first, then the log bytes that state counts,
 * and walks them frame by frame. Both directions apply check_wal_continuity, so the checkpoints in
 * a log form one chain starting at its generation's. Records are serialized into a buffer that
 * each thread keeps for itself.
 */
#include "live/wal.hpp"

#include <array>
#include <charconv>
#include <cstring>
#include <limits>
#include <memory>

#include "base/fnv.hpp"
#include "base/unicode.hpp"
#include "sys/json_file.hpp"
#include "store/store_files.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"
#include "volume/journal_changes.hpp"

namespace norvex {

namespace {

// A 4-byte payload length followed by an 8-byte checksum; append_wal_record and walk_records both
// rely on this layout.
constexpr size_t kFrameHeaderBytes = 12;
// A state record is a few hundred bytes; anything near this bound is not one.
constexpr uint64_t kMaxStateFileBytes = uint64_t{1} << 20;
// The shortest change the writer produces, {"Create":{"frn":0,"parent_frn":0,"name":"","is_dir":true}}.
constexpr uint64_t kMinChangeBytes = 59;

constexpr std::string_view kStoreCreateFailed = "创建 generation store 失败";
constexpr std::string_view kInjectedFault = "注入 WAL 写入故障: ";

// These keys must stay equal to the ones to_json(WalState) writes, or a state written here can't
// be read back.
constexpr std::array<std::string_view, 4> kStateFields = {"generation_id", "durable_len", "checkpoint",
                                                          "created_at_unix_secs"};
// serialize_wal_record spells the same two keys out by hand in its raw JSON, so a rename has to be
// made in both places.
constexpr std::array<std::string_view, 2> kRecordFields = {"changes", "checkpoint"};

Error step_failed(std::string_view step, const std::string& cause) { return make_error(json::step_error(step, cause)); }

Error injected(WalWriteFault fault) { return make_error(std::string(kInjectedFault) + std::string(to_text(fault))); }

std::string state_path(const std::string& store_dir) { return sys::join_path(store_dir, kWalStateFileName); }
std::string log_path(const std::string& store_dir) { return sys::join_path(store_dir, kWalFileName); }

// Writes only the fields; the caller supplies the braces around them, as serialize_wal_record
// does.
void write_checkpoint(ChangeJsonWriter& w, const VolumeIndexCheckpoint& c) {
    w.text_field("volume_identity", c.volume_identity, true);
    w.text_field("journal_id", c.journal_id);
    w.text_field("next_usn", c.next_usn);
    w.text_field("generation_id", c.generation_id);
    w.number_field("index_format_version", c.index_format_version);
}

// -- readers ---------------------------------------------------------------------------------------------

json::RecordReader lenient_reader(const json::Value& value, std::span<const std::string_view> fields) {
    // Unknown keys are skipped, so a record or state carrying extra fields still reads.
    return json::RecordReader(value, fields, json::UnknownKeys::skip, json::ArrayForm::accepted);
}

// Appends the changes of a JSON array to changes, which a replay sizes for the whole log; how many.
Result<size_t> append_changes(const json::Value& value, std::vector<UsnChange>& changes) {
    if (!value.is_array()) return json::invalid_type(value, "a sequence");
    for (const json::Value& item : value) {
        auto change = read_usn_change(item);
        // Changes already appended stay in the list on failure, so the caller has to discard the
        // whole list.
        if (!change) return std::move(change).take_error();
        changes.push_back(std::move(*change));
    }
    return value.size();
}

// Appends the record's changes to changes (some of them when it fails); its checkpoint.
Result<VolumeIndexCheckpoint> read_record_into(const json::Value& value, std::vector<UsnChange>& changes) {
    auto r = lenient_reader(value, kRecordFields);
    // The count returned here is dropped. Reading goes on to the checkpoint regardless, and
    // r.finish settles whether the outcome is the checkpoint or an error.
    r.record("changes", [&](const json::Value& list) { return append_changes(list, changes); });
    VolumeIndexCheckpoint checkpoint = r.record("checkpoint", read_volume_index_checkpoint);
    return r.finish(std::move(checkpoint));
}

// A signed 64-bit decimal: an optional sign, then digits only.
std::optional<int64_t> parse_usn(std::string_view text) {
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    // Checking the digits after one sign rejects "", "+", "+-5" and " 5". It also proves text is
    // not empty, which text.front() below needs.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
    // from_chars takes a leading minus but not a plus, so "+42" is cut to "42" while "-42" goes in
    // unchanged.
    if (text.front() == '+') text.remove_prefix(1);
    int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value outside 64 bits, such as 9223372036854775808, has only digits but fails here with a
    // range error.
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// "Not found" alone means there is no log. Any other status error is no proof of absence: the caller
// reads the state, which then fails (or succeeds) on its own, rather than resetting an acknowledged log.
bool state_is_missing(const std::string& store_dir) {
    auto status = sys::query_status(state_path(store_dir));
    // Both halves matter: the query itself succeeded, and it found nothing. A failed query gives
    // false.
    return status.ok() && !status->has_value();
}

Result<WalState> read_state_file(const std::string& store_dir) {
    return json::read_json(state_path(store_dir), read_wal_state, kMaxStateFileBytes);
}

Result<void> create_store_dir(const std::string& store_dir) {
    if (auto created = sys::create_directories(store_dir); !created) return step_failed(kStoreCreateFailed, created.error());
    return {};
}

// Empties the log file (creating it when missing) and makes the empty file and its name durable.
Result<void> empty_log(const std::string& store_dir) {
    auto file = sys::File::create(log_path(store_dir));
    if (!file) return step_failed("重置 WAL 失败", file.error());
    // The file's emptiness and its directory entry are separate things to make durable, hence one
    // sync for the file and another for the directory.
    if (auto synced = file->sync(); !synced) return step_failed("同步空 WAL 失败", synced.error());
    if (auto synced = sys::sync_directory(store_dir); !synced) return step_failed("同步空 WAL 失败", synced.error());
    return {};
}

// Shifting fixes the byte order on disk whatever the host's is: 0x01020304 is stored as 04 03 02
// 01.
void put_u32(char* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>(value >> (8 * i));
}

void put_u64(char* at, uint64_t value) {
    for (int i = 0; i < 8; ++i) at[i] = static_cast<char>(value >> (8 * i));
}

uint32_t get_u32(const char* at) {
    uint32_t value = 0;
    // Starts at the most significant byte, which is stored last. The unsigned char cast keeps a
    // byte such as 0x80 from sign-extending and setting the higher bits.
    for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(at[i]);
    return value;
}

uint64_t get_u64(const char* at) {
    uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(at[i]);
    return value;
}

// Walks the acknowledged bytes record by record from the generation's checkpoint, appending every
// record's changes to changes; the checkpoint of the last record.
Result<VolumeIndexCheckpoint> walk_records(std::string_view log, std::string_view generation_id,
                                           VolumeIndexCheckpoint running, std::vector<UsnChange>& changes) {
    size_t offset = 0;
    while (offset < log.size()) {
        const size_t remaining = log.size() - offset;
        // This check must come before the length is read: it keeps the header reads inside the log
        // and the subtraction below from wrapping.
        if (remaining < kFrameHeaderBytes) return make_error("durable WAL record header 不完整");
        const uint32_t length = get_u32(log.data() + offset);
        // Compares against what is left rather than adding to the untrusted length. With 100 bytes
        // remaining, a length of 88 fits exactly and 89 is refused.
        if (length > remaining - kFrameHeaderBytes) return make_error("durable WAL record payload 不完整");
        const std::string_view payload = log.substr(offset + kFrameHeaderBytes, length);
        // The checksum covers the payload only and is compared before parsing, so damaged bytes
        // are reported as a checksum failure and not as a JSON error.
        if (fnv1a64(payload) != get_u64(log.data() + offset + 4))
            return make_error("durable WAL record checksum 校验失败");
        auto value = json::parse(payload);
        if (!value) return step_failed("解析 WAL record 失败", value.error());
        auto checkpoint = read_record_into(*value, changes);
        if (!checkpoint) return step_failed("解析 WAL record 失败", checkpoint.error());
        // Each record is checked against the one before it, the first against the generation's
        // checkpoint. The running checkpoint may only move on after this passes.
        if (auto continuous = check_wal_continuity(generation_id, running, *checkpoint); !continuous)
            return std::move(continuous).take_error();
        running = std::move(*checkpoint);
        // Frames lie back to back with no padding: a payload of 88 bytes at offset 0 puts the next
        // header at 100.
        offset += kFrameHeaderBytes + length;
    }
    return running;
}

// Reads the state's acknowledged bytes with one read and walks them.
Result<WalReplay> read_acknowledged(sys::File& file, std::string_view generation_id,
                                    const VolumeIndexCheckpoint& generation_checkpoint, WalState state) {
    // The buffer is left uninitialized because the read below must fill all of it or fail.
    const auto log = std::make_unique_for_overwrite<char[]>(state.durable_len);
    if (auto read = file.read_exact_at(0, std::span(log.get(), state.durable_len)); !read)
        return step_failed("读取 durable WAL 失败", read.error());
    // Copies the length and reset time out of the state now; its checkpoint is moved into the
    // result only after the walk has confirmed it.
    WalReplay replay{{}, {}, WalReplay::StateSeen{state.durable_len, state.created_at_unix_secs}};
    // Room for as many changes as the log could hold in the writer's form: fresh memory is what a replay
    // costs most, and growing the list would move every change again at each doubling. What is never
    // written is never touched.
    replay.changes.reserve(state.durable_len / kMinChangeBytes);
    auto reached = walk_records(std::string_view(log.get(), state.durable_len), generation_id, generation_checkpoint,
                                replay.changes);
    if (!reached) return std::move(reached).take_error();
    // The records can each be valid and still not be the ones this state was written for, so the
    // walk must end exactly at the state's checkpoint.
    if (*reached != state.checkpoint) return make_error("WAL record checkpoint 与 durable state 不匹配");
    replay.checkpoint = std::move(state.checkpoint);
    return replay;
}

}  // namespace

std::string_view to_text(WalWriteFault fault) {
    switch (fault) {
        case WalWriteFault::BeforeDataSync: return "BeforeDataSync";
        case WalWriteFault::BeforeStateSwitch: return "BeforeStateSwitch";
        case WalWriteFault::AfterStateSwitch: return "AfterStateSwitch";
    }
    return "unknown";
}

uint64_t unix_now_secs() { return sys::unix_time_ms() / 1000; }

namespace {

// One buffer per thread, shared by reserve_wal_buffer and serialize_wal_record. Either call can
// invalidate a view that serialize_wal_record returned earlier on the same thread: one overwrites
// the bytes, the other may move them.
std::string& thread_payload_buffer() {
    thread_local std::string buffer;
    return buffer;
}

}  // namespace

void reserve_wal_buffer(size_t bytes) { thread_payload_buffer().reserve(bytes); }

Result<std::string_view> serialize_wal_record(std::span<const UsnChange> changes, const VolumeIndexCheckpoint& checkpoint) {
    std::string& buffer = thread_payload_buffer();
    // Clearing drops the old bytes but keeps the capacity, so repeated appends seldom allocate.
    buffer.clear();
    ChangeJsonWriter w(buffer);
    w.raw("{\"changes\":");
    w.changes(changes);
    w.raw(",\"checkpoint\":{");
    write_checkpoint(w, checkpoint);
    w.raw("}}");
    // Encoding is checked once, after everything is written. On failure the buffer holds an
    // unusable payload, which the next call clears.
    if (!w.utf8()) return make_error("序列化 WAL record 失败: " + std::string(kNotUtf8));
    return std::string_view(buffer);
}

Result<WalRecord> read_wal_record(const json::Value& value) {
    WalRecord record;
    // Uses the same reader as a replay, but with a list of its own, so a failed read leaves no
    // partial changes with the caller.
    auto checkpoint = read_record_into(value, record.changes);
    if (!checkpoint) return std::move(checkpoint).take_error();
    record.checkpoint = std::move(*checkpoint);
    return record;
}

json::Document to_json(const WalState& state) {
    return json::Document{{"generation_id", state.generation_id},
                          {"durable_len", state.durable_len},
                          {"checkpoint", to_json(std::optional(state.checkpoint))},
                          {"created_at_unix_secs", state.created_at_unix_secs}};
}

Result<WalState> read_wal_state(const json::Value& value) {
    auto r = lenient_reader(value, kStateFields);
    WalState state;
    state.generation_id = r.text("generation_id");
    state.durable_len = r.u64("durable_len");
    state.checkpoint = r.record("checkpoint", read_volume_index_checkpoint);
    state.created_at_unix_secs = r.u64("created_at_unix_secs");
    return r.finish(std::move(state));
}

// Passing the same checkpoint twice, as reset_wal and replay_wal do, reduces this to checking that
// it names the generation and has a readable USN.
Result<void> check_wal_continuity(std::string_view generation_id, const VolumeIndexCheckpoint& previous,
                                  const VolumeIndexCheckpoint& next) {
    if (previous.generation_id != generation_id || next.generation_id != generation_id)
        return make_error("WAL checkpoint generation 不匹配");
    if (previous.volume_identity != next.volume_identity || previous.journal_id != next.journal_id ||
        previous.index_format_version != next.index_format_version)
        return make_error("WAL checkpoint 身份或 journal 已变化");
    // USNs are stored as text but must be compared as numbers: as strings, "9" would sort after
    // "10".
    const auto previous_usn = parse_usn(previous.next_usn);
    if (!previous_usn) return make_error("WAL previous checkpoint USN 无效");
    const auto next_usn = parse_usn(next.next_usn);
    if (!next_usn) return make_error("WAL next checkpoint USN 无效");
    // An equal USN passes, so a record may leave the position where it was; only a step backwards
    // is refused.
    if (*next_usn < *previous_usn) return make_error("WAL checkpoint USN 不能倒退");
    return {};
}

Result<void> reset_wal(const std::string& store_dir, std::string_view generation_id,
                       const VolumeIndexCheckpoint& checkpoint) {
    if (auto continuous = check_wal_continuity(generation_id, checkpoint, checkpoint); !continuous) return continuous;
    if (auto created = create_store_dir(store_dir); !created) return created;
    // The empty state goes first: emptying the log under a state that still counts its bytes would leave,
    // should the process stop in between, a state a replay must refuse.
    const WalState empty{std::string(generation_id), 0, checkpoint, unix_now_secs()};
    // If emptying the log fails afterwards, the state already counts zero bytes. Old bytes still
    // in the file are then an unacknowledged tail that the next append cuts.
    if (auto written = write_wal_state(store_dir, empty); !written) return written;
    return empty_log(store_dir);
}

// The returned length counts for nothing until the caller writes it into the state. On any failure
// here the state file is untouched, and whatever was written lies past durable_len.
Result<uint64_t> append_wal_record(const std::string& store_dir, std::span<const UsnChange> changes,
                                   const VolumeIndexCheckpoint& checkpoint, uint64_t durable_len,
                                   std::optional<WalWriteFault> fault) {
    // The payload is a view into the thread's buffer, so nothing may serialize another record on
    // this thread before the write below is done.
    auto payload = serialize_wal_record(changes, checkpoint);
    if (!payload) return std::move(payload).take_error();
    // The frame stores the length in 32 bits; a larger payload would be truncated by the cast and
    // could not be read back.
    if (payload->size() > std::numeric_limits<uint32_t>::max()) return make_error("WAL record 超过 u32 长度上限");
    char header[kFrameHeaderBytes];
    put_u32(header, static_cast<uint32_t>(payload->size()));
    put_u64(header + 4, fnv1a64(*payload));

    auto file = sys::File::open_read_write(log_path(store_dir));
    if (!file) return step_failed("打开 WAL 失败", file.error());
    auto length = file->length();
    if (!length) return step_failed("读取 WAL 元数据失败", length.error());
    // Acknowledged bytes are missing. Appending anyway would put the record beyond the end of the
    // file and leave a gap inside the counted range.
    if (*length < durable_len) return make_error("WAL 长度短于 durable state");
    if (*length > durable_len) {
        // With durable_len 300 and a file of 340 bytes, 40 are cut. A payload of 88 then fills 300
        // to 400, and 400 is returned.
        if (auto cut = file->set_length(durable_len); !cut) return step_failed("截断未确认 WAL 尾部失败", cut.error());
    }
    if (auto placed = file->seek(durable_len); !placed) return step_failed("定位 WAL 追加位置失败", placed.error());
    // The three parts go out in frame order from the position just set: length, checksum, payload.
    for (std::string_view part : {std::string_view(header, 4), std::string_view(header + 4, 8), *payload}) {
        if (auto written = file->write_all(part); !written) return step_failed("写入 WAL record 失败", written.error());
    }
    if (fault == WalWriteFault::BeforeDataSync) return injected(*fault);
    if (auto synced = file->sync(); !synced) return step_failed("同步 WAL record 失败", synced.error());
    // An empty file may have just been created here: its name must be durable before a state counts it.
    if (*length == 0) {
        if (auto synced = sys::sync_directory(store_dir); !synced) return step_failed("同步 WAL record 失败", synced.error());
    }
    if (fault == WalWriteFault::BeforeStateSwitch) return injected(*fault);
    const uint64_t record_len = kFrameHeaderBytes + payload->size();
    if (durable_len > std::numeric_limits<uint64_t>::max() - record_len) return make_error("WAL durable length 溢出");
    return durable_len + record_len;
}

Result<void> write_wal_state(const std::string& store_dir, const WalState& state) {
    if (auto created = create_store_dir(store_dir); !created) return created;
    // The temporary name depends only on the process id, so two threads of one process must not
    // write a state for the same directory at once.
    const std::string temp = sys::join_path(store_dir, wal_state_temp_name(sys::current_process_id()));
    // The content has to be synced before the rename; otherwise the published name could refer to
    // a state that never reached the disk.
    if (auto written = json::write_json_synced(temp, to_json(state)); !written) return written;
    if (auto moved = sys::publish_rename(temp, state_path(store_dir)); !moved)
        return step_failed("原子切换 manifest 失败", moved.error());
    return {};
}

Result<uint64_t> persist_change_batch(const std::string& store_dir, std::string_view generation_id,
                                      const VolumeIndexCheckpoint& durable, std::span<const UsnChange> changes,
                                      VolumeIndexCheckpoint next_checkpoint, std::optional<WalWriteFault> fault) {
    if (state_is_missing(store_dir)) {
        // The fresh state is read back below like an existing one, so both cases go through the
        // same checks.
        if (auto reset = reset_wal(store_dir, generation_id, durable); !reset) return std::move(reset).take_error();
    }
    auto state = read_state_file(store_dir);
    if (!state) return std::move(state).take_error();
    if (state->generation_id != generation_id) return make_error("WAL generation 与当前 writer 不匹配");
    // Comparing the whole checkpoint, not just the USN, stops a caller with an outdated view from
    // appending after records it doesn't know about.
    if (state->checkpoint != durable) return make_error("WAL durable checkpoint 已被其它 writer 推进");
    if (auto continuous = check_wal_continuity(generation_id, state->checkpoint, next_checkpoint); !continuous)
        return std::move(continuous).take_error();
    // The batch may be empty: the record then carries only the new checkpoint and still advances
    // the log.
    auto appended = append_wal_record(store_dir, changes, next_checkpoint, state->durable_len, fault);
    if (!appended) return appended;
    // The creation time is carried over, so it keeps marking the log's last reset and not its
    // latest append. next_checkpoint is moved only here, after the append has used it.
    const WalState next{std::string(generation_id), *appended, std::move(next_checkpoint), state->created_at_unix_secs};
    if (auto written = write_wal_state(store_dir, next); !written) return std::move(written).take_error();
    // By now the batch is durable although the caller sees an error. Repeating the call with the
    // old checkpoint is refused above if the batch advanced it.
    if (fault == WalWriteFault::AfterStateSwitch) return injected(*fault);
    return *appended;
}

Result<WalReplay> replay_wal(const std::string& store_dir, std::string_view generation_id,
                             const VolumeIndexCheckpoint& generation_checkpoint) {
    if (auto continuous = check_wal_continuity(generation_id, generation_checkpoint, generation_checkpoint); !continuous)
        return std::move(continuous).take_error();
    // Has no state set, which lets a caller tell a missing log from an empty one; the latter
    // reports a state with length 0.
    const WalReplay nothing{{}, generation_checkpoint, std::nullopt};
    if (state_is_missing(store_dir)) return nothing;
    auto state = read_state_file(store_dir);
    if (!state) return std::move(state).take_error();
    // Must come before the continuity check, which would turn another generation's log into an
    // error. Here it is a successful result that names the other generation.
    if (state->generation_id != generation_id) {
        WalReplay other = nothing;
        other.other_generation_id = std::move(state->generation_id);
        return other;
    }
    // Rejects a state that lies behind the generation or belongs to another volume or journal
    // before the log file is opened.
    if (auto continuous = check_wal_continuity(generation_id, generation_checkpoint, state->checkpoint); !continuous)
        return std::move(continuous).take_error();
    if (state->durable_len == 0) {
        // With no records, nothing can have moved the log on, so the state must stand exactly at
        // the generation's checkpoint.
        if (state->checkpoint != generation_checkpoint)
            return make_error("空 WAL 的 durable checkpoint 与 generation 不匹配");
        return WalReplay{{}, std::move(state->checkpoint), WalReplay::StateSeen{0, state->created_at_unix_secs}};
    }

    auto file = sys::File::open_read(log_path(store_dir));
    if (!file) return step_failed("打开 WAL 失败", file.error());
    auto length = file->length();
    if (!length) return step_failed("读取 WAL 元数据失败", length.error());
    if (*length < state->durable_len) return make_error("WAL 长度短于 durable state");
    // The file's length bounds what a damaged state can make this allocate; a log larger than memory is
    // one this process cannot replay, not a reason to end it.
    try {
        // Memory is needed for the raw bytes as well as the decoded changes, whose list reserves
        // one slot per 59 bytes of log. Both are allocated inside this call, so the catch covers
        // them.
        return read_acknowledged(*file, generation_id, generation_checkpoint, std::move(*state));
    } catch (const std::bad_alloc&) {
        return step_failed("读取 durable WAL 失败", "the log does not fit in memory");
    }
}

}  // namespace norvex

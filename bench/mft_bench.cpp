// Times the Master File Table enumeration on a synthetic table of pre-encoded replies, so that the parser and
// the build are timed, not the encoding: the reply walk alone, the whole enumerate_mft (lower-case names and
// directory paths included) through a backend that copies each reply into the caller's buffer as the kernel
// would, and beside them a plain single-thread read of the same replies and the first touch of as much fresh
// memory. Then the parse of one full 1 MiB change-journal reply into changes (target: under 2 ms).
//
//   build/bench/mft_bench [records]     (default: 1000000)
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/unicode.hpp"
#include "support/synthetic_tree.hpp"
#include "support/timing.hpp"
#include "sys/volume.hpp"
#include "volume/journal.hpp"
#include "volume/journal_changes.hpp"
#include "volume/mft.hpp"
#include "volume/usn_record.hpp"

namespace {

using norvex::bench::best_of;

constexpr int kRuns = 5;
constexpr uint64_t kRootRecord = 5;
constexpr uint64_t kFirstRecord = 16;

struct Record {
    uint64_t number;
    uint64_t parent;
    std::u16string name;
    uint32_t attributes;
};

// The synthetic tree's entries as an NTFS table: its root becomes ".", its own parent; numbers move past the
// system records and every third one carries sequence bits.
std::vector<Record> make_records(uint64_t entries) {
    const auto db = norvex::bench::make_synthetic_database(entries);
    const uint64_t root = db->dirs.at(0).frn;
    auto number = [&](uint64_t frn) { return frn == root ? kRootRecord : frn - root + kFirstRecord; };
    std::vector<Record> records;
    records.reserve(db->files.size() + db->dirs.size());
    for (const auto* entries_of : {&db->dirs, &db->files}) {
        const uint32_t attributes = entries_of == &db->dirs ? norvex::usn::kDirectoryAttribute : 0;
        for (const norvex::CompactEntry& e : *entries_of) {
            const uint64_t n = number(e.frn);
            const uint64_t sequence = n % 3 == 0 ? uint64_t{3} << 48 : 0;
            records.push_back({n | sequence, e.frn == root ? kRootRecord : number(e.parent_frn),
                               e.frn == root ? u"." : norvex::unicode::utf8_to_utf16(db->name(e)), attributes});
        }
    }
    std::sort(records.begin(), records.end(), [](const Record& a, const Record& b) {
        return (a.number & norvex::usn::kRecordNumberMask) < (b.number & norvex::usn::kRecordNumberMask);
    });
    return records;
}

std::vector<std::string> encode_replies(const std::vector<Record>& records) {
    std::vector<std::string> replies;
    std::string reply;
    auto close_reply = [&](uint64_t next_start) {
        norvex::usn::store(reply.data(), next_start);
        replies.push_back(std::move(reply));
        reply.clear();
    };
    for (const Record& r : records) {
        const std::string_view name(reinterpret_cast<const char*>(r.name.data()), r.name.size() * 2);
        if (!reply.empty() && reply.size() + norvex::usn::encoded_record_size(name.size()) > norvex::kMftReplyBufferSize)
            close_reply(r.number & norvex::usn::kRecordNumberMask);
        if (reply.empty()) reply.assign(norvex::usn::kReplyPrefixSize, '\0');
        norvex::usn::append_record({r.number, r.parent, 0, 0, 0, r.attributes}, name, reply);
    }
    close_reply((records.back().number & norvex::usn::kRecordNumberMask) + 1);
    return replies;
}

// One journal read filled to its 1 MiB with the table's records under a mix of reasons: creations, rename
// pairs, data changes and closes.
std::string encode_journal_reply(const std::vector<Record>& records) {
    constexpr uint32_t kReasons[] = {0x80000100, 0x00001000, 0x80002000, 0x80000002, 0x80000000, 0x80000200};
    std::string reply(norvex::usn::kReplyPrefixSize, '\0');
    for (size_t i = 0;; ++i) {
        const Record& r = records[i % records.size()];
        const std::string_view name(reinterpret_cast<const char*>(r.name.data()), r.name.size() * 2);
        if (reply.size() + norvex::usn::encoded_record_size(name.size()) > norvex::kJournalReadBufferSize) break;
        // Both halves of a rename name the same entry.
        const uint64_t number = kReasons[i % 6] == 0x80002000 ? records[(i - 1) % records.size()].number : r.number;
        norvex::usn::append_record({number, r.parent, static_cast<int64_t>(i), 0, kReasons[i % 6], r.attributes},
                                   name, reply);
    }
    norvex::usn::store(reply.data(), int64_t{1} << 40);
    return reply;
}

// Serves the prepared replies in order, then the end of the table.
class ReplayVolume final : public norvex::sys::VolumeBackend {
public:
    explicit ReplayVolume(const std::vector<std::string>& replies) : replies_(replies) {}

    norvex::sys::Win32Result<norvex::sys::VolumeInformation> information(char) override {
        return norvex::sys::VolumeInformation{"NTFS", 1};
    }
    norvex::sys::Win32Result<uint64_t> open(char, norvex::sys::VolumeAccess) override {
        next_ = 0;
        return uint64_t{1};
    }
    void close(uint64_t) override {}
    norvex::sys::Win32Result<size_t> control(uint64_t, norvex::sys::VolumeControl code, std::span<const char>,
                                             std::span<char> output) override {
        using Result = norvex::sys::Win32Result<size_t>;
        if (code == norvex::sys::VolumeControl::query_journal) {
            const auto journal = norvex::usn::encode_journal_data({7, 0, 1'000'000'000, 0, 0, 0, 0});
            std::memcpy(output.data(), journal.data(), journal.size());
            return journal.size();
        }
        if (next_ == replies_.size()) return Result::failure(norvex::sys::kWin32HandleEof);
        const std::string& reply = replies_[next_++];
        std::memcpy(output.data(), reply.data(), reply.size());
        return reply.size();
    }

private:
    const std::vector<std::string>& replies_;
    size_t next_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
    const uint64_t entries = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1000000;
    const std::vector<Record> records = make_records(entries);
    const std::vector<std::string> replies = encode_replies(records);
    uint64_t bytes = 0;
    for (const std::string& reply : replies) bytes += reply.size();

    uint64_t sum = 0;
    const double read_ms = best_of(kRuns, [&] {
        for (const std::string& reply : replies)
            for (size_t at = 0; at + 8 <= reply.size(); at += 8) sum += norvex::usn::load<uint64_t>(reply, at);
    });

    // What first touching that much fresh memory costs here, which the whole enumeration pays several times
    // over (its reserved vectors, directory map and reply buffer).
    const double touch_ms = best_of(kRuns, [&] {
        std::vector<char> fresh(bytes);
        sum += static_cast<uint64_t>(fresh[bytes / 2]);
    });

    // The walk writes into storage a previous run touched, as the parser's own cost is what it times; the
    // first touch of fresh memory is in the whole enumeration below.
    size_t parsed = 0;
    norvex::MftDatabase db;
    double walk_ms = 1e300;
    for (int run = 0; run < kRuns; ++run) {
        db.names.clear();
        db.files.clear();
        db.dirs.clear();
        db.dir_by_frn = norvex::FrnMap(entries / 8);
        const auto start = norvex::bench::Clock::now();
        for (const std::string& reply : replies) {
            if (!norvex::add_enum_reply(reply, db).ok()) std::exit(1);
        }
        walk_ms = std::min(walk_ms, norvex::bench::ms_since(start));
        parsed = db.files.size() + db.dirs.size();
    }

    ReplayVolume volume(replies);
    norvex::sys::ScopedVolumeBackend installed(volume);
    uint64_t total = 0;
    const double enumerate_ms = best_of(3, [&] {
        auto db = norvex::enumerate_mft('C');
        if (!db) {
            std::fprintf(stderr, "enumeration failed: %s\n", db.error().c_str());
            std::exit(1);
        }
        total = db->total_count();
    });

    const std::string journal_reply = encode_journal_reply(records);
    size_t journal_records = 0;
    size_t journal_changes = 0;
    const double journal_ms = best_of(kRuns * 4, [&] {
        auto batch = norvex::parse_journal_reply(journal_reply);
        if (!batch) std::exit(1);
        norvex::PendingRenames pending;
        journal_records = batch->records.size();
        journal_changes = norvex::records_to_changes(batch->records, pending).size();
    });

    const double gb = static_cast<double>(bytes) / 1e9;
    std::printf("\n%zu replies, %.1f MB, %zu records parsed, %" PRIu64 " entries enumerated (checksum %" PRIu64 ")\n",
                replies.size(), static_cast<double>(bytes) / 1e6, parsed, total, sum % 1000);
    std::printf("  plain read      %8.1f ms  %6.2f GB/s\n", read_ms, gb / (read_ms / 1e3));
    std::printf("  fresh memory    %8.1f ms  %6.2f GB/s (first touch)\n", touch_ms, gb / (touch_ms / 1e3));
    std::printf("  reply walk      %8.1f ms  %6.2f GB/s\n", walk_ms, gb / (walk_ms / 1e3));
    std::printf("  enumerate_mft   %8.1f ms  %6.2f M entries/s\n", enumerate_ms,
                static_cast<double>(total) / (enumerate_ms / 1e3) / 1e6);
    std::printf("  journal reply   %8.2f ms  1 MiB, %zu records, %zu changes (target: under 2 ms)\n", journal_ms,
                journal_records, journal_changes);
    return 0;
}

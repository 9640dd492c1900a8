/*
 * Turns a whole database, or just a list of entries, into a compact byte string and back. The
 * bytes carry no field tags, so reading must repeat the exact order of writing: name arenas,
 * entries, directory map, path arena and index, totals, elapsed time. Encoding fills one buffer
 * sized beforehand for the worst case. Decoding checks each count against the remaining bytes
 * before allocating, then checks that offsets and indexes stay within their tables. A decoding
 * failure is thrown internally and leaves the public functions as an error result.
 */
#include "store/cache_encoding.hpp"

#include <cstring>
#include <limits>
#include <new>
#include <type_traits>
#include <stdexcept>

namespace norvex::cache {

namespace {

// Internal to the decoder: unwinds to decode_database, which turns it into an error result.
struct DecodeError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(const std::string& what) { throw DecodeError(what); }

// The fewest bytes an encoded element can take, to bound a count by what remains before allocating.
constexpr size_t kMinEntryBytes = 7;
// A pair is two integers of at least one byte each.
constexpr size_t kMinPairBytes = 2;

// The most bytes one value can take: a u64 in 10 groups of 7 bits, u32 in 5, u16 in 3.
constexpr size_t kMaxVarint = 10;
// One term per field in the order of for_each_field, 37 bytes in all. A new or wider field must be
// added here too, or Writer could run past its buffer.
constexpr size_t kMaxEntryBytes = 10 + 5 + 3 + 5 + 3 + 10 + 1;
constexpr size_t kMaxDirPairBytes = 10 + 5;
constexpr size_t kMaxPathPairBytes = 5 + 3;

// Writes into a buffer sized for the worst case up front, so that each value costs a few stores
// instead of a capacity check per byte.
class Writer {
public:
    // max_size must cover everything written before finish, because no write checks for room.
    // next_ points into out_, so the buffer must keep its size until then.
    explicit Writer(size_t max_size) {
        out_.resize(max_size);
        next_ = out_.data();
    }

    // Low seven bits go first, and the high bit marks that more follow: 300 becomes AC 02, and any
    // value below 128 takes a single byte.
    void varint(uint64_t value) {
        while (value >= 0x80) {
            *next_++ = static_cast<char>(value | 0x80);
            value >>= 7;
        }
        *next_++ = static_cast<char>(value);
    }

    void byte(uint8_t value) { *next_++ = static_cast<char>(value); }

    void bytes(const std::vector<char>& data) {
        varint(data.size());
        // An empty vector may have a null data pointer, which memcpy must not be given even for
        // zero bytes.
        if (!data.empty()) std::memcpy(next_, data.data(), data.size());
        next_ += data.size();
    }

    void f64(double value) {
        uint64_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        // Shifting the bits out lowest byte first makes the stored order independent of the
        // machine's own.
        for (int i = 0; i < 8; ++i) byte(static_cast<uint8_t>(bits >> (8 * i)));
    }

    std::string finish() && {
        // Cuts off the unused part of the worst-case buffer.
        out_.resize(static_cast<size_t>(next_ - out_.data()));
        return std::move(out_);
    }

private:
    std::string out_;
    char* next_ = nullptr;
};

// The fields of an entry in their encoded order, shared by writer and reader so the two cannot drift
// apart. flags is the one raw byte; every other field is a variable-length integer of its own width.
template <class Entry, class Visit>
void for_each_field(Entry& e, Visit&& visit) {
    visit(e.frn);
    visit(e.name_offset);
    visit(e.name_len);
    visit(e.lower_offset);
    visit(e.lower_len);
    visit(e.parent_frn);
    visit(e.flags);
}

void write_entries(Writer& out, std::span<const CompactEntry> entries) {
    out.varint(entries.size());
    for (const CompactEntry& e : entries) {
        // Taking the field by value drops the const of the entry, so the comparison with plain
        // uint8_t picks out the flags byte.
        for_each_field(e, [&](auto value) {
            if constexpr (std::is_same_v<decltype(value), uint8_t>) out.byte(value);
            else out.varint(value);
        });
    }
}

// Keeps pos_ at or below the data size, which the subtractions in need and count rely on. The
// constructor does not check its start, so the caller must.
class Reader {
public:
    Reader(std::string_view data, size_t pos) : data_(data), pos_(pos) {}

    size_t pos() const { return pos_; }

    uint16_t u16() { return static_cast<uint16_t>(varint<16>()); }
    uint32_t u32() { return static_cast<uint32_t>(varint<32>()); }
    uint64_t u64() { return varint<64>(); }

    // At most ceil(Bits / 7) bytes; the last possible byte may carry only the bits the type has left.
    template <unsigned Bits>
    uint64_t varint() {
        // For 16 bits this gives 3 bytes with a last byte of at most 3, for 32 bits 5 bytes and
        // 15, for 64 bits 10 bytes and 1.
        constexpr unsigned kMaxBytes = (Bits + 6) / 7;
        constexpr unsigned kLastLimit = (1u << (Bits - 7 * (kMaxBytes - 1))) - 1;
        uint64_t value = 0;
        for (unsigned i = 0; i < kMaxBytes; ++i) {
            const uint8_t b = byte();
            if (i == kMaxBytes - 1) {
                // The limit is below 0x80, so a last byte that asks for a continuation is refused
                // here as well.
                if (b > kLastLimit) fail("variable-length integer overflows its type");
                return value | uint64_t{b} << (7 * i);
            }
            value |= uint64_t{b & 0x7Fu} << (7 * i);
            if ((b & 0x80) == 0) return value;
        }
        return value;
    }

    uint8_t byte() {
        need(1);
        return static_cast<uint8_t>(data_[pos_++]);
    }

    double f64() {
        need(8);
        uint64_t bits = 0;
        for (int i = 0; i < 8; ++i) bits |= uint64_t{static_cast<uint8_t>(data_[pos_++])} << (8 * i);
        double value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

    // A count of elements that each take at least min_bytes, checked against what remains.
    size_t count(size_t min_bytes) {
        const uint64_t n = u64();
        // Dividing the remainder avoids the overflow that multiplying an untested count could
        // cause. With 20 bytes left and 7 per entry, a count of 2 passes and 3 fails.
        if (n > (data_.size() - pos_) / min_bytes) fail("count " + std::to_string(n) + " exceeds the remaining data");
        return static_cast<size_t>(n);
    }

    std::vector<char> byte_vector() {
        // The count is already checked against the remaining bytes, so both iterators below stay
        // inside the data.
        const size_t n = count(1);
        std::vector<char> bytes(data_.begin() + static_cast<ptrdiff_t>(pos_), data_.begin() + static_cast<ptrdiff_t>(pos_ + n));
        pos_ += n;
        return bytes;
    }

private:
    void need(size_t n) const {
        if (data_.size() - pos_ < n) fail("unexpected end of data");
    }

    std::string_view data_;
    size_t pos_;
};

std::vector<CompactEntry> read_entries(Reader& in) {
    std::vector<CompactEntry> entries(in.count(kMinEntryBytes));
    for (CompactEntry& e : entries) {
        for_each_field(e, [&](auto& field) {
            using Field = std::remove_reference_t<decltype(field)>;
            // The width comes from the field's own type, so a value too large for it fails instead
            // of being cut short by the cast.
            if constexpr (std::is_same_v<Field, uint8_t>) field = in.byte();
            else field = static_cast<Field>(in.varint<std::numeric_limits<Field>::digits>());
        });
    }
    return entries;
}

// The sum is taken in 64 bits, so a 32-bit offset plus a 16-bit length cannot wrap. An empty span
// starting exactly at the arena's end is accepted.
bool inside(uint64_t offset, uint64_t length, size_t arena) { return offset + length <= arena; }

void check_entries(const std::vector<CompactEntry>& entries, const char* kind, const MftDatabase& db) {
    for (size_t i = 0; i < entries.size(); ++i) {
        const CompactEntry& e = entries[i];
        if (!inside(e.name_offset, e.name_len, db.names.size()))
            fail(std::string(kind) + " " + std::to_string(i) + ": name outside the name arena");
        if (!inside(e.lower_offset, e.lower_len, db.names_lower.size()))
            fail(std::string(kind) + " " + std::to_string(i) + ": lower-case name outside its arena");
    }
}

void check_consistency(const MftDatabase& db) {
    check_entries(db.files, "file", db);
    check_entries(db.dirs, "directory", db);
    // The path index is parallel to dirs: element i is the path of directory i, so the sizes must
    // agree.
    if (db.dir_path_index.size() != db.dirs.size())
        fail("directory path index has " + std::to_string(db.dir_path_index.size()) + " elements for " +
             std::to_string(db.dirs.size()) + " directories");
    for (size_t i = 0; i < db.dir_path_index.size(); ++i)
        if (!inside(db.dir_path_index[i].offset, db.dir_path_index[i].length, db.dir_path_arena.size()))
            fail("directory " + std::to_string(i) + ": path outside the path arena");
    db.dir_by_frn.for_each([&](uint64_t frn, uint32_t index) {
        if (index >= db.dirs.size()) fail("directory number " + std::to_string(frn) + " maps past the directories");
    });
}

MftDatabase read_database(std::string_view bytes) {
    Reader in(bytes, 0);
    MftDatabase db;
    db.names = in.byte_vector();
    db.names_lower = in.byte_vector();
    db.files = read_entries(in);
    db.dirs = read_entries(in);
    // Every directory has one number, so a sound database never has more keys than directories.
    const size_t dir_keys = in.count(kMinPairBytes);
    // Checked before reserve, so the map's allocation is also limited by the directories already
    // read.
    if (dir_keys > db.dirs.size())
        fail("directory map has " + std::to_string(dir_keys) + " keys for " + std::to_string(db.dirs.size()) +
             " directories");
    db.dir_by_frn.reserve(dir_keys);
    for (size_t i = 0; i < dir_keys; ++i) {
        const uint64_t frn = in.u64();
        // The key is read in its own statement because the order in which call arguments are
        // evaluated is not fixed. A repeated key keeps its last index.
        db.dir_by_frn.insert_or_assign(frn, in.u32());
    }
    db.dir_path_arena = in.byte_vector();
    db.dir_path_index.resize(in.count(kMinPairBytes));
    for (DirPathSpan& span : db.dir_path_index) {
        span.offset = in.u32();
        span.length = in.u16();
    }
    db.total_count_ = in.u64();
    db.file_count_ = in.u64();
    db.dir_count_ = in.u64();
    db.elapsed_secs_ = in.f64();
    // Runs last, once the tables that refer to one another are all loaded.
    check_consistency(db);
    return db;
}

}  // namespace

// Appends to out and leaves its existing content in place.
void encode_compact_entries(std::span<const CompactEntry> entries, std::string& out) {
    Writer writer(kMaxVarint + entries.size() * kMaxEntryBytes);
    write_entries(writer, entries);
    out += std::move(writer).finish();
}

Result<std::vector<CompactEntry>> decode_compact_entries(std::string_view bytes, size_t& pos) {
    if (pos > bytes.size()) return make_error("start " + std::to_string(pos) + " lies past the end of the data");
    try {
        Reader in(bytes, pos);
        auto entries = read_entries(in);
        // Moved only after a successful read, so on a decoding error pos still marks the start of
        // the list; on success it marks the byte after it.
        pos = in.pos();
        return entries;
    } catch (const DecodeError& e) {
        return make_error(e.what());
    }
}

std::string encode_database(const MftDatabase& db) {
    // The ten extra integers are the three arena lengths, the two entry counts, the map and path
    // index counts, and the three totals. Anything further written below needs its own room in
    // this sum.
    Writer out(db.names.size() + db.names_lower.size() + db.dir_path_arena.size() +
               (db.files.size() + db.dirs.size()) * kMaxEntryBytes + db.dir_by_frn.size() * kMaxDirPairBytes +
               db.dir_path_index.size() * kMaxPathPairBytes + 10 * kMaxVarint + sizeof(double));
    out.bytes(db.names);
    out.bytes(db.names_lower);
    write_entries(out, db.files);
    write_entries(out, db.dirs);
    out.varint(db.dir_by_frn.size());
    db.dir_by_frn.for_each([&](uint64_t frn, uint32_t index) {
        out.varint(frn);
        out.varint(index);
    });
    out.bytes(db.dir_path_arena);
    out.varint(db.dir_path_index.size());
    for (const DirPathSpan& span : db.dir_path_index) {
        out.varint(span.offset);
        out.varint(span.length);
    }
    out.varint(db.total_count_);
    out.varint(db.file_count_);
    out.varint(db.dir_count_);
    out.f64(db.elapsed_secs_);
    return std::move(out).finish();
}

Result<MftDatabase> decode_database(std::string_view bytes) {
    try {
        return read_database(bytes);
    } catch (const DecodeError& e) {
        return make_error(e.what());
    } catch (const std::bad_alloc&) {
        return make_error("decoded database does not fit in memory");
    }
}

}  // namespace norvex::cache

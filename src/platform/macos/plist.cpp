/*
 * Turns a property list in binary, XML or old ASCII form into a flat map of its top-level keys.
 * The leading bytes choose the form; binary and XML documents pass a structural check of their own
 * before libplist parses them, and the rest goes to the ASCII reader. The binary check reads the
 * object table itself and follows the references between objects, while the XML check scans the
 * markup for nesting and NUL characters. The checks must stay ahead of libplist, because they
 * refuse input that would make it abort or expand a small file enormously.
 */
#include "platform/macos/plist.hpp"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "base/unicode.hpp"
#include "platform/macos/ascii_plist.hpp"

namespace norvex::plist {

namespace {

// libplist builds a shared object of a binary list once per reference, so a small file whose objects
// reference each other in layers would expand without bound.
constexpr uint64_t kMaxExpandedObjects = uint64_t{1} << 20;

// The two version digits are part of the match, so a list with other digits is not treated as
// binary.
constexpr std::string_view kBinaryMagic = "bplist00";
constexpr size_t kBinaryTrailerSize = 32;

// The first byte is the most significant: 01 02 gives 1 << 8 | 2 = 258. Nothing is bounds-checked,
// so callers must prove that the range lies inside the data, and a width above 8 would shift bytes
// out of the result.
uint64_t read_be(std::string_view data, size_t pos, size_t width) {
    uint64_t value = 0;
    for (size_t i = 0; i < width; ++i) value = value << 8 | static_cast<unsigned char>(data[pos + i]);
    return value;
}

// The object graph of a binary property list, read far enough to know which objects each container
// references.
class BinaryGraph {
public:
    static Result<BinaryGraph> open(std::string_view data) {
        if (data.size() < kBinaryMagic.size() + kBinaryTrailerSize) return make_error("binary property list too short");
        BinaryGraph g;
        g.data_ = data;
        const size_t trailer = data.size() - kBinaryTrailerSize;
        g.offset_size_ = static_cast<unsigned char>(data[trailer + 6]);
        g.ref_size_ = static_cast<unsigned char>(data[trailer + 7]);
        g.count_ = read_be(data, trailer + 8, 8);
        g.top_ = read_be(data, trailer + 16, 8);
        g.table_ = read_be(data, trailer + 24, 8);
        // Besides keeping read_be within 64 bits, the lower limit of one keeps the later divisions
        // by these sizes from dividing by zero.
        if (g.offset_size_ < 1 || g.offset_size_ > 8 || g.ref_size_ < 1 || g.ref_size_ > 8)
            return make_error("binary property list has invalid integer sizes");
        if (g.count_ == 0 || g.top_ >= g.count_) return make_error("binary property list has no top object");
        // The table must start at or before the trailer before the subtraction is made. Dividing
        // the room instead of multiplying the count avoids overflow: with 10 bytes of room and
        // 2-byte offsets, at most 5 objects are accepted.
        if (g.table_ < kBinaryMagic.size() || g.table_ > trailer || g.count_ > (trailer - g.table_) / g.offset_size_)
            return make_error("binary property list offset table out of range");
        return g;
    }

    uint64_t count() const { return count_; }
    uint64_t top() const { return top_; }

    // The objects that object `index` references (none for a scalar); false when it lies out of range.
    bool references(uint64_t index, std::vector<uint64_t>& out) const {
        out.clear();
        const auto object = header(index);
        if (!object) return false;
        const bool is_array_or_set = object->type == 0xA || object->type == 0xC;
        if (!is_array_or_set && object->type != 0xD) return true;
        // A dictionary stores one reference for each key and one for each value, so three pairs
        // mean six references.
        const uint64_t refs = is_array_or_set ? object->items : object->items * 2;
        // The item count is tested on its own because doubling can wrap: 2^63 pairs would become 0
        // references and pass the second test. The subtraction cannot wrap, as header() returns no
        // payload beyond the table.
        if (object->items > (table_ - object->payload) / ref_size_ || refs > (table_ - object->payload) / ref_size_)
            return false;
        out.reserve(refs);
        for (uint64_t i = 0; i < refs; ++i) {
            const uint64_t ref = read_be(data_, object->payload + i * ref_size_, ref_size_);
            // Callers use these numbers as positions in arrays of count() entries, so each must be
            // below the count.
            if (ref >= count_) return false;
            out.push_back(ref);
        }
        return true;
    }

    // libplist aborts on a string or key that holds a NUL character, so such lists are refused first.
    bool has_string_with_nul(uint64_t index) const {
        const auto object = header(index);
        // An unreadable header counts as no string here; if the top object leads to it,
        // references() refuses it later.
        if (!object || (object->type != 0x5 && object->type != 0x6)) return false;
        // Type 6 holds two-byte units, so a zero byte that is half of a unit is not a NUL; only a
        // unit of zero is.
        const uint64_t unit = object->type == 0x6 ? 2 : 1;
        if (object->items > (table_ - object->payload) / unit) return true;  // out of range: refuse as well
        for (uint64_t i = 0; i < object->items; ++i)
            if (read_be(data_, object->payload + i * unit, unit) == 0) return true;
        return false;
    }

private:
    struct ObjectHeader {
        unsigned type;
        uint64_t items;    // elements, pairs or characters, as the marker or its length integer says
        uint64_t payload;  // where the object's references or characters begin
    };

    // The index must be below count_. The marker's high four bits are the type and the low four
    // the item count, where 15 means that an integer object with the real count follows. For
    // example 5F 10 14 at offset 8 is type 5 with 0x14 = 20 items: the integer is one byte wide,
    // and the payload moves from 9 to 11.
    std::optional<ObjectHeader> header(uint64_t index) const {
        const uint64_t offset = read_be(data_, table_ + index * offset_size_, offset_size_);
        if (offset < kBinaryMagic.size() || offset >= table_) return std::nullopt;
        const auto marker = static_cast<unsigned char>(data_[offset]);
        ObjectHeader object{static_cast<unsigned>(marker >> 4), uint64_t{marker & 0x0Fu}, offset + 1};
        if (object.items != 0x0F) return object;
        if (object.payload >= table_) return std::nullopt;
        const auto int_marker = static_cast<unsigned char>(data_[object.payload]);
        if ((int_marker >> 4) != 0x1 || (int_marker & 0x0F) > 3) return std::nullopt;
        // The low bits are a power of two, so 0 to 3 mean a width of 1, 2, 4 or 8 bytes, which is
        // as much as read_be can hold.
        const size_t width = size_t{1} << (int_marker & 0x0F);
        if (object.payload + 1 + width > table_) return std::nullopt;
        object.items = read_be(data_, object.payload + 1, width);
        object.payload += 1 + width;
        return object;
    }

    std::string_view data_;
    size_t offset_size_ = 0;
    size_t ref_size_ = 0;
    uint64_t count_ = 0;
    uint64_t top_ = 0;
    uint64_t table_ = 0;
};

// Walks the graph from the top object without recursion and refuses reference cycles, nesting deeper
// than kMaxDepth, trees that would expand past kMaxExpandedObjects and strings holding NUL characters,
// before libplist sees the file.
Result<void> check_binary_structure(std::string_view data) {
    auto graph = BinaryGraph::open(data);
    if (!graph) return std::move(graph).take_error();
    // An object is kOnPath while its frame is on the stack, so meeting it again there means a
    // cycle. Once kDone, its totals are final and a further reference reuses them without a second
    // visit.
    enum State : uint8_t { kUnseen, kOnPath, kDone };
    // Every object in the table is scanned, including those the top object does not lead to.
    for (uint64_t i = 0; i < graph->count(); ++i)
        if (graph->has_string_with_nul(i)) return make_error("binary property list string holds a NUL character");
    // The count was checked against the size of the offset table, so these arrays stay in
    // proportion to the document.
    std::vector<State> state(graph->count(), kUnseen);
    std::vector<uint32_t> depth(graph->count(), 0);
    std::vector<uint64_t> expanded(graph->count(), 0);

    struct Frame {
        uint64_t object;
        std::vector<uint64_t> refs;
        size_t next = 0;
    };
    std::vector<Frame> path;
    auto enter = [&](uint64_t object) -> Result<void> {
        if (path.size() >= kMaxDepth) return make_error("binary property list nested too deeply");
        Frame frame{object, {}, 0};
        if (!graph->references(object, frame.refs)) return make_error("binary property list object out of range");
        state[object] = kOnPath;
        path.push_back(std::move(frame));
        return {};
    };
    if (auto r = enter(graph->top()); !r) return r;
    while (!path.empty()) {
        // enter() pushes onto path and may move its frames, so this reference must not be used
        // after that call; the loop comes round and takes it afresh.
        Frame& frame = path.back();
        if (frame.next < frame.refs.size()) {
            const uint64_t child = frame.refs[frame.next++];
            if (state[child] == kOnPath) return make_error("binary property list has a reference cycle");
            if (state[child] == kUnseen)
                if (auto r = enter(child); !r) return r;
            continue;
        }
        uint32_t deepest = 0;
        // Counts the object itself plus the full expansion of each reference, repeats included. A
        // scalar is 1, an array naming it twice is 1 + 1 + 1 = 3, and an array naming that array
        // twice is 1 + 3 + 3 = 7.
        uint64_t total = 1;
        for (uint64_t child : frame.refs) {
            deepest = std::max(deepest, depth[child]);
            // Capping at one past the limit keeps the sum from overflowing while still marking it
            // as too large.
            total = std::min(total + expanded[child], kMaxExpandedObjects + 1);
        }
        if (total > kMaxExpandedObjects) return make_error("binary property list expands too far");
        depth[frame.object] = deepest + 1;
        expanded[frame.object] = total;
        state[frame.object] = kDone;
        path.pop_back();
    }
    return {};
}

// A character reference to U+0000 (&#0;, &#x00; and the like), which libplist would turn into a NUL
// inside a string and then abort on.
bool has_nul_character_reference(std::string_view data) {
    // The raw bytes are searched without regard to markup, so such a reference inside a comment is
    // refused too.
    for (size_t pos = data.find("&#"); pos != std::string_view::npos; pos = data.find("&#", pos + 2)) {
        size_t i = pos + 2;
        if (i < data.size() && (data[i] == 'x' || data[i] == 'X')) ++i;
        const size_t digits = i;
        while (i < data.size() && data[i] == '0') ++i;
        // At least one zero must be followed directly by the semicolon: "&#00;" matches, while
        // "&#010;" stops at the 1 and does not.
        if (i > digits && i < data.size() && data[i] == ';') return true;
    }
    return false;
}

// The nesting of array and dict elements, counted over the markup the way an XML parser reads it
// (comments, CDATA sections, processing instructions and declarations are passed over).
Result<void> check_xml_nesting(std::string_view data) {
    if (data.find('\0') != std::string_view::npos || has_nul_character_reference(data))
        return make_error("XML property list holds a NUL character");
    size_t depth = 0;
    size_t pos = 0;
    // On success pos moves just past the terminator; on failure it stays where it was and the
    // caller gives up.
    auto skip_past = [&](std::string_view terminator) {
        const size_t end = data.find(terminator, pos);
        if (end == std::string_view::npos) return false;
        pos = end + terminator.size();
        return true;
    };
    while ((pos = data.find('<', pos)) != std::string_view::npos) {
        const std::string_view rest = data.substr(pos);
        if (rest.starts_with("<!--")) {
            if (!skip_past("-->")) return make_error("unterminated XML comment");
        } else if (rest.starts_with("<![CDATA[")) {
            if (!skip_past("]]>")) return make_error("unterminated CDATA section");
        } else if (rest.starts_with("<?")) {
            if (!skip_past("?>")) return make_error("unterminated XML processing instruction");
        } else {
            const size_t end = data.find('>', pos);
            if (end == std::string_view::npos) return make_error("unterminated XML tag");
            const bool closing = rest.size() > 1 && rest[1] == '/';
            // Leaves out the angle brackets and a leading slash: in "</dict>" the closing bracket
            // is at 6, so 6 - 1 - 1 = 4 characters remain. The name then ends at a blank or slash,
            // which turns "dict/" into "dict".
            const std::string_view tag = data.substr(pos + 1 + closing, end - pos - 1 - closing);
            const std::string_view name = tag.substr(0, tag.find_first_of(" \t\r\n/"));
            const bool self_closing = data[end - 1] == '/';
            if ((name == "array" || name == "dict") && !self_closing) {
                if (closing) {
                    // The depth is unsigned, so a stray closing tag must not take it below zero.
                    // Balance is not enforced here, only the limit.
                    if (depth > 0) --depth;
                } else if (++depth > kMaxDepth) {
                    return make_error("XML property list nested too deeply");
                }
            }
            pos = end + 1;
        }
    }
    return {};
}

bool is_xml(std::string_view data) {
    if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
    const size_t first = data.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return false;
    data.remove_prefix(first);
    // A lone "<" is not enough to mean XML, because it also opens hex data in the ASCII form.
    return data.starts_with("<?xml") || data.starts_with("<!") || data.starts_with("<plist");
}

struct NodeFree {
    // Frees the root together with all nodes below it, so only the root may be held by this owner.
    void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
struct MemFree {
    void operator()(void* p) const { std::free(p); }
};
using Node = std::unique_ptr<void, NodeFree>;
using CText = std::unique_ptr<char, MemFree>;

// The root is borrowed and stays with the caller. Keys whose value is not a string are kept with
// an empty optional, which lets a lookup tell them from absent keys.
Result<StringDict> dictionary_of(plist_t root) {
    if (plist_get_node_type(root) != PLIST_DICT) return make_error("top level is not a dictionary");
    StringDict out;
    plist_dict_iter raw_iter = nullptr;
    plist_dict_new_iter(root, &raw_iter);
    const std::unique_ptr<void, MemFree> iter(raw_iter);
    while (true) {
        char* raw_key = nullptr;
        plist_t item = nullptr;
        // The key is a copy that must be freed here, while the item still belongs to the tree and
        // must not be. A null item or key ends the loop.
        plist_dict_next_item(root, raw_iter, &raw_key, &item);
        const CText key(raw_key);
        if (!item || !key) break;
        if (!unicode::is_valid_utf8(key.get())) return make_error("dictionary key is not valid UTF-8");
        std::optional<std::string> text;
        if (plist_get_node_type(item) == PLIST_STRING) {
            char* raw_text = nullptr;
            plist_get_string_val(item, &raw_text);
            const CText owned(raw_text);
            if (!owned || !unicode::is_valid_utf8(owned.get())) return make_error("string is not valid UTF-8");
            text = std::string(owned.get());
        }
        out.insert_or_assign(std::string(key.get()), std::move(text));
    }
    return out;
}

Result<StringDict> read_with_libplist(std::string_view data, bool binary) {
    plist_t raw = nullptr;
    // The length is narrowed to 32 bits for libplist, so kMaxDocumentSize, tested by
    // read_dictionary, must stay within that range.
    const auto length = static_cast<uint32_t>(data.size());
    if (binary) plist_from_bin(data.data(), length, &raw);
    else plist_from_xml(data.data(), length, &raw);
    // Ownership is taken before the null test, so every return below releases the tree.
    const Node root(raw);
    if (!root) return make_error(binary ? "malformed binary property list" : "malformed XML property list");
    return dictionary_of(raw);
}

}  // namespace

Result<StringDict> read_dictionary(std::string_view data) {
    // The size limit comes first, before any scan or allocation that grows with the document. Once
    // a form is chosen, a failure is final and no other form is tried.
    if (data.size() > kMaxDocumentSize) return make_error("property list too large");
    if (data.starts_with(kBinaryMagic)) {
        if (auto r = check_binary_structure(data); !r) return std::move(r).take_error();
        return read_with_libplist(data, true);
    }
    if (is_xml(data)) {
        if (auto r = check_xml_nesting(data); !r) return std::move(r).take_error();
        return read_with_libplist(data, false);
    }
    return read_ascii_dictionary(data);
}

}  // namespace norvex::plist

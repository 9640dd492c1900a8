/*
 * Turns requests and replies into single lines of text and back. Encoding visits the message
 * variant, writes the keyword and its fields and ends with one LF; decoding compares the whole
 * text or strips a keyword prefix and parses what is left. Requests are read strictly, so a bad
 * number is an error. Replies read a bad number as 0, but their JSON-carrying lines are checked
 * for version, size and content. Nothing is kept between calls.
 */
#include "protocol/ipc.hpp"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <system_error>
#include <vector>

#include "base/unicode.hpp"

namespace norvex {

namespace {

// Inherits the call operator of each lambda given to it, so that std::visit picks the branch by
// the alternative's type. A new alternative without a lambda of its own stops the build instead of
// being skipped.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
// Lets Overloaded{...} take its base types from the lambdas, whose types have no names that could
// be written out.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD

bool is_line_break(char c) { return c == '\r' || c == '\n'; }

// Appends text with every CR and LF replaced, so that it cannot end the line it is written into.
void append_single_line(std::string& out, std::string_view text, std::string_view replacement) {
    for (char c : text) {
        if (is_line_break(c)) {
            // Works byte by byte, so a CR LF pair gives two replacements: "a\r\nb" with a space
            // becomes "a", two spaces, "b".
            out += replacement;
        } else {
            out += c;
        }
    }
}

void append_uint(std::string& out, uint64_t value) {
    // The largest uint64_t has 20 digits, so the conversion cannot run out of room and ec needs no
    // check.
    char buf[24];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    out.append(buf, end);
}

void append_fixed(std::string& out, double value, int decimals) {
    char buf[400];  // fixed notation of the largest double needs 309 digits plus the decimals
    // to_chars ignores the locale, so the decimal point is a '.' on every system, as the reader
    // expects. The value is rounded to the given decimals: 1.23456 with 3 gives "1.235".
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, decimals);
    out.append(buf, end);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// An optional single '+' and one or more ASCII digits whose value fits T.
template <class T>
std::optional<T> parse_unsigned(std::string_view text) {
    // from_chars takes no '+', so it is removed here. Only one is: "+5" reads as 5, while "++5"
    // and "-5" fail at the digit check below.
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text) {
        if (!is_digit(c)) return std::nullopt;
    }
    T value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // With nothing but digits left, the failure to expect here is overflow: "4294967296" is
    // refused for uint32_t but fits uint64_t.
    if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// For the counts in replies: a missing, malformed or overflowing field becomes 0, not an error and
// not the largest value.
uint64_t unsigned_or_zero(std::string_view text) { return parse_unsigned<uint64_t>(text).value_or(0); }

// Length of the run of digits that starts at pos. A pos at the end of the text gives 0, so callers
// may pass the position after a last '.' or 'e' without a check.
size_t count_digits(std::string_view text, size_t pos) {
    size_t n = 0;
    while (pos + n < text.size() && is_digit(text[pos + n])) ++n;
    return n;
}

// Digits with an optional fractional part (at least one digit in all) and an optional exponent.
bool is_decimal_number(std::string_view text) {
    // For "1.5e-3" pos goes from 1 after the integer part to 3 after the fraction, 5 after the
    // exponent's sign and 6 at the end, which is the full length. A sign in front is not accepted;
    // float_or_zero has removed it by then.
    size_t pos = count_digits(text, 0);
    size_t mantissa_digits = pos;
    if (pos < text.size() && text[pos] == '.') {
        size_t fraction = count_digits(text, pos + 1);
        mantissa_digits += fraction;
        pos += 1 + fraction;
    }
    // Refuses "." and "e5", while "1." and ".5" each have the one digit needed.
    if (mantissa_digits == 0) return false;
    if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
        ++pos;
        if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) ++pos;
        size_t exponent = count_digits(text, pos);
        if (exponent == 0) return false;
        pos += exponent;
    }
    return pos == text.size();
}

// For a well-formed decimal number too large or too small for a double: whether it is too large.
bool decimal_overflows(std::string_view text) {
    // Works on the text because from_chars reports both directions with the same error. "1e400"
    // has magnitude 1 and exponent 400, together 401, so it is too large; "0.001e-400" has -2 and
    // -400, together -402, so it is too small.
    size_t exp_at = text.find_first_of("eE");
    std::string_view mantissa = text.substr(0, exp_at);
    int64_t exponent = 0;
    if (exp_at != std::string_view::npos) {
        std::string_view digits = text.substr(exp_at + 1);
        bool negative = !digits.empty() && digits.front() == '-';
        if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
        for (char c : digits) {
            // Growth stops once the value reaches a million, so it ends at 9,999,999 at most and a
            // very long exponent cannot overflow the integer.
            if (exponent < 1'000'000) exponent = exponent * 10 + (c - '0');
        }
        if (negative) exponent = -exponent;
    }
    // Decimal magnitude of the mantissa: position of its first non-zero digit relative to the point.
    size_t point = mantissa.find('.');
    if (point == std::string_view::npos) point = mantissa.size();
    size_t first = mantissa.find_first_not_of("0.");
    // Digits before the point count up and zeros after it count down: "123.4" gives 3, "0.001"
    // gives -2. This needs a non-zero digit in the mantissa, which holds because a zero is never
    // out of range.
    int64_t magnitude = first < point ? static_cast<int64_t>(point - first) : -static_cast<int64_t>(first - point - 1);
    // The number is already known to lie outside the range of a double, so the sign of the sum is
    // enough to tell which side.
    return magnitude + exponent > 0;
}

// An optional sign, then a decimal number or one of the words inf, infinity, nan in any letter case.
double float_or_zero(std::string_view text) {
    bool negative = false;
    // Taken off first because from_chars refuses '+' and so that the words can carry a sign too,
    // as in "-inf". A second sign, as in "+-1", matches none of the forms below and gives 0.
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    double value = 0.0;
    if (unicode::ascii_equal_ignoring_case(text, "inf") || unicode::ascii_equal_ignoring_case(text, "infinity")) {
        value = std::numeric_limits<double>::infinity();
    } else if (unicode::ascii_equal_ignoring_case(text, "nan")) {
        value = std::numeric_limits<double>::quiet_NaN();
    } else if (is_decimal_number(text)) {
        auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
        // from_chars leaves value untouched in this case, so the result is set here: infinity for
        // "1e400", 0 for "1e-400".
        if (ec == std::errc::result_out_of_range) {
            value = decimal_overflows(text) ? std::numeric_limits<double>::infinity() : 0.0;
        } else if (ec != std::errc{} || end != text.data() + text.size()) {
            return 0.0;
        }
    } else {
        return 0.0;
    }
    // The sign is applied to zero as well, so "-1e-400" gives -0.0, which compares equal to 0.0.
    return negative ? -value : value;
}

// The fields of a reply after its keyword, cut at every single space; a missing field reads as empty.
class Fields {
public:
    // Two spaces in a row enclose an empty field: "3  4" gives "3", "" and "4". An empty text
    // gives one empty field. The views point into the caller's line, which must outlive this
    // object.
    explicit Fields(std::string_view rest) {
        size_t start = 0;
        while (true) {
            size_t space = rest.find(' ', start);
            // For the last field space is npos, and the count npos - start is still large enough
            // for substr to run to the end.
            fields_.push_back(rest.substr(start, space - start));
            if (space == std::string_view::npos) break;
            start = space + 1;
        }
    }
    // Reading past the end is allowed, so a short reply such as "DONE 5" decodes with an elapsed
    // time of 0.
    std::string_view operator[](size_t i) const { return i < fields_.size() ? fields_[i] : std::string_view{}; }

private:
    std::vector<std::string_view> fields_;
};

// Leaves line untouched when the prefix does not match, so a decoder can try one keyword after
// another on the same view.
bool take_prefix(std::string_view& line, std::string_view prefix) {
    if (!line.starts_with(prefix)) return false;
    line.remove_prefix(prefix.size());
    return true;
}

// The body of a STATUS_V2 or ERR_V2 line: "<version> <json>", checked in the order the clients rely on.
template <class Body>
Result<Body> decode_versioned_json(std::string_view rest, std::string_view keyword,
                                   Result<Body> (*read)(std::string_view)) {
    size_t space = rest.find(' ');
    // Without a space this is the whole rest, so a bare "1" passes both version checks and is then
    // reported as missing its JSON, while a bare "2" is reported as unsupported.
    std::string_view version_text = rest.substr(0, space);
    std::optional<uint32_t> version = parse_unsigned<uint32_t>(version_text);
    std::string kw(keyword);
    if (!version) return make_error("bad " + kw + " schema version");
    if (*version != 1) return make_error("unsupported " + kw + " schema version: " + std::to_string(*version));
    if (space == std::string_view::npos) return make_error("missing " + kw + " JSON");
    std::string_view json = rest.substr(space + 1);
    if (json.size() > kMaxReplyJsonBytes) return make_error(kw + " JSON exceeds maximum length");
    Result<Body> body = read(json);
    // Puts the keyword before the parser's message, so that the error tells which kind of line was
    // bad.
    if (!body) return make_error("invalid " + kw + " JSON: " + body.error());
    return body;
}

// The rest of a SEARCH request: "<drive> <limit> <query>", the query running to the end of the text.
norvex::Result<Request> decode_search(std::string_view rest) {
    // "C 50 my file" gives drive 'C', limit 50 and the query "my file". The fields are checked
    // from left to right, so the first bad one decides the error text.
    const size_t first_space = rest.find(' ');
    const std::string_view drive = rest.substr(0, first_space);
    // Reached by an empty rest and by one that begins with a space.
    if (drive.empty()) return make_error("missing drive");
    if (first_space == std::string_view::npos) return make_error("missing max");
    rest.remove_prefix(first_space + 1);
    const size_t second_space = rest.find(' ');
    const std::optional<uint64_t> limit = parse_unsigned<uint64_t>(rest.substr(0, second_space));
    if (!limit) return make_error("bad max");
    // Only the space after the limit is dropped; further spaces belong to the query. "C 50"
    // without a second space is valid and has an empty query.
    const std::string_view query = second_space == std::string_view::npos ? "" : rest.substr(second_space + 1);
    return Request{Request::Search{std::string(query), *limit, drive.front()}};
}

}  // namespace

// A search for "a b" on drive 'C' with limit 20 becomes "SEARCH C 20 a b" and an LF. That LF has
// to be removed before the line is given to decode.
std::string Request::encode() const {
    std::string line;
    std::visit(Overloaded{
                   [&](const Search& r) {
                       line = "SEARCH ";
                       line += r.drive;
                       line += ' ';
                       append_uint(line, r.limit);
                       line += ' ';
                       append_single_line(line, r.query, " ");
                   },
                   [&](const Status&) { line = "STATUS"; },
                   [&](const StatusV2& r) {
                       line = "STATUS_V2 ";
                       append_uint(line, r.schema_version);
                   },
                   [&](const Refresh&) { line = "REFRESH"; },
                   [&](const Stop&) { line = "STOP"; },
               },
               message);
    line += '\n';
    return line;
}

norvex::Result<Request> Request::decode(std::string_view text) {
    if (text == "STATUS") return Request{Status{}};
    std::string_view rest = text;
    if (take_prefix(rest, "STATUS_V2 ")) {
        // Any version that fits uint32_t passes, 7 as well as 1; unlike the reply decoder, this
        // one does not compare it with a supported version.
        const std::optional<uint32_t> version = parse_unsigned<uint32_t>(rest);
        if (!version) return make_error("bad STATUS_V2 schema version");
        return Request{StatusV2{*version}};
    }
    if (text == "STOP") return Request{Stop{}};
    if (text == "REFRESH") return Request{Refresh{}};
    if (take_prefix(rest, "SEARCH ")) return decode_search(rest);
    return make_error("unknown request: " + std::string(text));
}

std::string Response::encode() const {
    std::string line;
    std::visit(Overloaded{
                   [&](const Ok&) { line = "OK"; },
                   [&](const Status& r) {
                       line = "STATUS ";
                       append_uint(line, r.total);
                       line += ' ';
                       append_uint(line, r.files);
                       line += ' ';
                       append_uint(line, r.dirs);
                       line += ' ';
                       append_fixed(line, r.elapsed_secs, 3);
                   },
                   [&](const StatusV2& r) {
                       line = "STATUS_V2 ";
                       append_uint(line, r.schema_version);
                       line += ' ';
                       // The JSON is written without line breaks, and those inside its strings are
                       // escaped, so it cannot end the line early and needs no append_single_line.
                       line += write_status_json(r.status);
                   },
                   [&](const ErrV2& r) {
                       line = "ERR_V2 ";
                       append_uint(line, r.schema_version);
                       line += ' ';
                       line += write_status_json(r.reason);
                   },
                   [&](const Refreshed& r) {
                       line = "REFRESHED ";
                       append_uint(line, r.refreshed_volumes);
                       line += ' ';
                       append_uint(line, r.failed_volumes);
                       // The flag stands before the elapsed time in the line, though after it in
                       // the struct; decode has to use the same positions.
                       line += r.needs_elevation ? " 1 " : " 0 ";
                       append_fixed(line, r.elapsed_secs, 3);
                   },
                   [&](const Result& r) {
                       line = "RESULT ";
                       append_single_line(line, r.path, kReplacementUtf8);
                   },
                   [&](const Done& r) {
                       line = "DONE ";
                       append_uint(line, r.total_found);
                       line += ' ';
                       append_fixed(line, r.elapsed_ms, 2);
                   },
                   [&](const Err& r) {
                       line = "ERR ";
                       append_single_line(line, r.message, kReplacementUtf8);
                   },
               },
               message);
    line += '\n';
    return line;
}

// All CRs at the end are dropped before the keywords are compared. An encoded path or message
// loses nothing by this, since append_single_line has already replaced its own CRs.
norvex::Result<Response> Response::decode(std::string_view line) {
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line == "OK") return Response{Ok{}};

    std::string_view rest = line;
    if (take_prefix(rest, "STATUS ")) {
        Fields f(rest);
        return Response{
            Status{unsigned_or_zero(f[0]), unsigned_or_zero(f[1]), unsigned_or_zero(f[2]), float_or_zero(f[3])}};
    }
    if (take_prefix(rest, "STATUS_V2 ")) {
        norvex::Result<SearchStatus> status = decode_versioned_json(rest, "STATUS_V2", &read_search_status);
        if (!status) return std::move(status).take_error();
        // The helper checked the version in front of the JSON; this checks the one inside, so both
        // must be 1.
        if (status->schema_version != 1) return make_error("STATUS_V2 schema version mismatch");
        return Response{StatusV2{1, std::move(status).value()}};
    }
    if (take_prefix(rest, "ERR_V2 ")) {
        norvex::Result<SearchStatusReason> reason = decode_versioned_json(rest, "ERR_V2", &read_search_status_reason);
        if (!reason) return std::move(reason).take_error();
        // The helper lets only version 1 through, so the constant equals what the line said.
        return Response{ErrV2{1, std::move(reason).value()}};
    }
    if (take_prefix(rest, "REFRESHED ")) {
        Fields f(rest);
        // f[3] is read before f[2] because the struct holds the elapsed time before the flag. Only
        // the exact text "1" means true; a missing field means false.
        return Response{Refreshed{unsigned_or_zero(f[0]), unsigned_or_zero(f[1]), float_or_zero(f[3]), f[2] == "1"}};
    }
    // The path is taken whole, spaces included, and not through Fields, which would cut it.
    if (take_prefix(rest, "RESULT ")) return Response{Result{std::string(rest)}};
    if (take_prefix(rest, "DONE ")) {
        Fields f(rest);
        return Response{Done{unsigned_or_zero(f[0]), float_or_zero(f[1])}};
    }
    if (take_prefix(rest, "ERR ")) return Response{Err{std::string(rest)}};
    return make_error("unknown response: " + std::string(line));
}

}  // namespace norvex

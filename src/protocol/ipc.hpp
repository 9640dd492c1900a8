// The daemon's line protocol: one request line from the client, one or more reply lines from the daemon,
// over the named pipe or the Unix-domain socket alike. Plain values; encoding and decoding are pure.
//
// Line forms (fields separated by exactly one space, each line ended by LF; readers also accept CRs
// before the LF). The last field of SEARCH, RESULT and ERR runs to the end of the line.
//   requests:  SEARCH <drive> <limit> <query> | STATUS | STATUS_V2 <version> | REFRESH | STOP
//   replies:   OK
//              STATUS <total> <files> <dirs> <elapsed secs, 3 decimals>
//              STATUS_V2 <version> <status document JSON>
//              ERR_V2 <version> <reason JSON>
//              REFRESHED <refreshed> <failed> <needs elevation 1|0> <elapsed secs, 3 decimals>
//              RESULT <path>
//              DONE <total found> <elapsed ms, 2 decimals>
//              ERR <message>
// There is no escaping, so the encoders keep free text from ending a line early: CR and LF become
// U+FFFD in result paths and error messages, and spaces in a query (where they only separate tokens).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"
#include "protocol/status.hpp"

namespace norvex {

// A JSON body longer than this is refused before it is parsed.
inline constexpr size_t kMaxReplyJsonBytes = 61440;

struct Request {
    struct Search {
        std::string query;
        uint64_t limit = 0;
        char drive = '/';  // a drive letter, or '/' for every volume
        bool operator==(const Search&) const = default;
    };
    struct Status {
        bool operator==(const Status&) const = default;
    };
    struct StatusV2 {
        uint32_t schema_version = 1;
        bool operator==(const StatusV2&) const = default;
    };
    struct Refresh {
        bool operator==(const Refresh&) const = default;
    };
    struct Stop {
        bool operator==(const Stop&) const = default;
    };

    std::variant<Search, Status, StatusV2, Refresh, Stop> message;

    // The request's line, LF included.
    std::string encode() const;

    // One request text: its line without the LF and the CRs before it. Only the exact, case-sensitive
    // forms above are requests; anything else fails with the error text of the daemon's "ERR" reply.
    // A SEARCH drive field longer than one character is cut to its first.
    static norvex::Result<Request> decode(std::string_view text);

    bool operator==(const Request&) const = default;
};

struct Response {
    struct Ok {
        bool operator==(const Ok&) const = default;
    };
    struct Status {
        uint64_t total = 0;
        uint64_t files = 0;
        uint64_t dirs = 0;
        double elapsed_secs = 0.0;
        bool operator==(const Status&) const = default;
    };
    struct StatusV2 {
        uint32_t schema_version = 1;
        SearchStatus status;
        bool operator==(const StatusV2&) const = default;
    };
    struct ErrV2 {
        uint32_t schema_version = 1;
        SearchStatusReason reason;
        bool operator==(const ErrV2&) const = default;
    };
    struct Refreshed {
        uint64_t refreshed_volumes = 0;
        uint64_t failed_volumes = 0;
        double elapsed_secs = 0.0;
        bool needs_elevation = false;
        bool operator==(const Refreshed&) const = default;
    };
    struct Result {
        std::string path;
        bool operator==(const Result&) const = default;
    };
    struct Done {
        uint64_t total_found = 0;
        double elapsed_ms = 0.0;
        bool operator==(const Done&) const = default;
    };
    struct Err {
        std::string message;
        bool operator==(const Err&) const = default;
    };

    std::variant<Ok, Status, StatusV2, ErrV2, Refreshed, Result, Done, Err> message;

    // The reply's line, LF included.
    std::string encode() const;

    // One reply line without its LF. Tolerant of malformed numbers (they read as 0); fails only on the
    // JSON-carrying lines and on lines it does not recognise.
    static norvex::Result<Response> decode(std::string_view line);

    bool operator==(const Response&) const = default;
};

}  // namespace norvex

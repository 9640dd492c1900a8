// Feeds arbitrary bytes to the reply decoder and to both strict status readers, the two parsers that
// take input from a peer over the daemon channel. Beyond "no crash", it checks that whatever decodes
// re-encodes as exactly one line, and that whatever the strict readers accept survives a write and a
// second read unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "protocol/ipc.hpp"
#include "protocol/status.hpp"

namespace {

template <class Record, class Read>
void check_round_trip(std::string_view text, Read read) {
    norvex::Result<Record> first = read(text);
    if (!first) return;
    norvex::Result<Record> second = read(norvex::write_status_json(*first));
    if (!second || !(*second == *first)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    if (norvex::Result<norvex::Response> reply = norvex::Response::decode(text)) {
        std::string line = reply->encode();
        if (line.find_first_of("\r\n") != line.size() - 1) __builtin_trap();
    }
    check_round_trip<norvex::SearchStatus>(text, norvex::read_search_status);
    check_round_trip<norvex::SearchStatusReason>(text, norvex::read_search_status_reason);
    return 0;
}

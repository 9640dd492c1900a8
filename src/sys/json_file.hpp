// JSON records as files: a compact document and one line feed, written and synced, and read back whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace norvex::json {

// Step texts of write_json_synced and read_json, each followed by ": " and the cause.
inline constexpr std::string_view kCreateFailed = "创建 JSON 文件失败";
inline constexpr std::string_view kSerializeFailed = "序列化 JSON 失败";
inline constexpr std::string_view kNewlineFailed = "写入 JSON 换行失败";
inline constexpr std::string_view kSyncFailed = "同步 JSON 文件失败";
inline constexpr std::string_view kOpenFailed = "打开 JSON 文件失败";

// Creates or truncates the file, writes the compact document and one line feed, and syncs the file to
// stable storage. Does not rename: callers that replace a file write a temporary one and publish it.
Result<void> write_json_synced(const std::string& path, const Document& document);

inline constexpr uint64_t kAnySize = UINT64_MAX;

// The whole file: "打开 JSON 文件失败" when it cannot be opened (or is no regular file), "解析 JSON 失败"
// when a read fails or the file holds more than max_bytes, each with the cause. A reader of a small
// record passes its own bound, so that a damaged or hostile file cannot make it take all memory. Split
// from the parsing so that callers can tell an unreadable file from a malformed one.
Result<std::string> read_json_text(const std::string& path, uint64_t max_bytes = kAnySize);

// read_json_text, then parse_record.
template <class Read>
Result<ReadValue<Read>> read_json(const std::string& path, Read read, uint64_t max_bytes = kAnySize) {
    auto text = read_json_text(path, max_bytes);
    if (!text) return std::move(text).take_error();
    return parse_record(*text, read);
}

}  // namespace norvex::json

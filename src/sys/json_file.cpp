/*
 * Writes a JSON document through to stable storage, and reads a file back as text under a byte
 * limit. Each function stops at its first failure and puts the failed step's text before the
 * cause.
 */
#include "sys/json_file.hpp"

#include "sys/files.hpp"

namespace norvex::json {

Result<void> write_json_synced(const std::string& path, const Document& document) {
    auto file = sys::File::create(path);
    if (!file) return make_error(step_error(kCreateFailed, file.error()));
    // The file has already been created or truncated here, so a document that cannot be serialised
    // still costs the path its earlier content.
    auto text = to_compact(document);
    if (!text) return make_error(step_error(kSerializeFailed, text.error()));
    if (auto written = file->write_all(*text); !written) return make_error(step_error(kSerializeFailed, written.error()));
    if (auto newline = file->write_all("\n"); !newline) return make_error(step_error(kNewlineFailed, newline.error()));
    if (auto synced = file->sync(); !synced) return make_error(step_error(kSyncFailed, synced.error()));
    return {};
}

Result<std::string> read_json_text(const std::string& path, uint64_t max_bytes) {
    auto file = sys::File::open_read(path);
    if (!file) return make_error(step_error(kOpenFailed, file.error()));
    const std::string too_large = "the file holds more than " + std::to_string(max_bytes) + " bytes";
    auto length = file->length();
    if (!length) return make_error(step_error(kParseFailed, length.error()));
    if (*length > max_bytes) return make_error(step_error(kParseFailed, too_large));
    // The file may still grow while it is read: the bound holds for what is read, too.
    std::string text;
    char buffer[8192];
    for (;;) {
        auto n = file->read_some(buffer);
        if (!n) return make_error(step_error(kParseFailed, n.error()));
        if (*n == 0) return text;
        // text never exceeds max_bytes, so the subtraction cannot wrap, whereas a sum could
        // overflow near kAnySize. With a limit of 10000 and 8192 bytes held, 1808 more pass and
        // 1809 fail.
        if (*n > max_bytes - text.size()) return make_error(step_error(kParseFailed, too_large));
        text.append(buffer, *n);
    }
}

}  // namespace norvex::json

#include "platform/macos/app_display_name.hpp"

#include <algorithm>

#include "base/unicode.hpp"
#include "platform/macos/plist.hpp"
#include "sys/files.hpp"
#include "sys/process.hpp"

namespace norvex {

namespace {

// The file name without its last extension, as a file-name stem is understood on this platform: a
// leading dot does not start an extension.
std::string_view file_stem(std::string_view path) {
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "..") return name;
    const size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return name;
    return name.substr(0, dot);
}

// LANG, or LC_ALL when LANG is unset or not UTF-8; empty when neither is usable.
std::string env_language() {
    for (const char* variable : {"LANG", "LC_ALL"})
        if (auto value = sys::env_var(variable); value && unicode::is_valid_utf8(*value)) return std::move(*value);
    return {};
}

// CFBundleDisplayName, or CFBundleName when that key is absent; none when the chosen key is missing or
// not a string.
std::optional<std::string> bundle_name(const plist::StringDict& dict) {
    auto found = dict.find("CFBundleDisplayName");
    if (found == dict.end()) found = dict.find("CFBundleName");
    if (found == dict.end()) return std::nullopt;
    return found->second;
}

std::optional<std::string> name_differing_from_stem(std::string_view document, std::string_view stem) {
    auto dict = plist::read_dictionary(document);
    if (!dict) return std::nullopt;
    auto name = bundle_name(*dict);
    if (!name || *name == stem) return std::nullopt;
    return name;
}

std::string_view trim_chars(std::string_view text, std::string_view chars) {
    const size_t first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(chars) - first + 1);
}

// Only a regular file small enough to be a property list is read: a named pipe would block the walk, and a
// larger file would only be refused after filling memory.
bool is_readable_document(const std::string& path) {
    auto status = sys::query_status(path);
    return status.ok() && status->has_value() && (*status)->kind == sys::FileKind::regular &&
           (*status)->size <= plist::kMaxDocumentSize;
}

}  // namespace

std::string preferred_language(std::string_view languages_output, std::string_view env_language) {
    std::string_view rest = languages_output;
    while (!rest.empty()) {
        const size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.find('"') == std::string_view::npos && line.find('-') == std::string_view::npos) continue;
        const std::string_view language = trim_chars(unicode::trim_white_space(line), " \",");
        if (!language.empty() && language != "(" && language != ")") return std::string(language);
        break;
    }
    return std::string(env_language.substr(0, env_language.find('.')));
}

std::vector<std::string> lproj_candidates(std::string_view language) {
    std::vector<std::string> names{std::string(language)};
    const size_t last = language.rfind('-');
    if (last != std::string_view::npos) {
        names.emplace_back(language.substr(0, last));
        const size_t second_last = last == 0 ? std::string_view::npos : language.rfind('-', last - 1);
        if (second_last != std::string_view::npos) names.emplace_back(language.substr(0, second_last));
    }
    std::string underscored(language);
    std::replace(underscored.begin(), underscored.end(), '-', '_');
    if (underscored != language) names.push_back(std::move(underscored));
    for (std::string& name : names) name += ".lproj";
    return names;
}

std::optional<std::string> read_app_display_name(const std::string& app, const SystemTools& tools) {
    const std::string_view stem = file_stem(app);
    const std::string language = preferred_language(tools.preferred_languages(), env_language());
    for (const std::string& lproj : lproj_candidates(language)) {
        const std::string strings_file = app + "/Contents/Resources/" + lproj + "/InfoPlist.strings";
        if (!is_readable_document(strings_file)) continue;
        const auto document = tools.strings_file_as_plist(strings_file);
        if (!document) continue;
        if (auto name = name_differing_from_stem(*document, stem)) return name;
    }
    const std::string info_path = app + "/Contents/Info.plist";
    if (!is_readable_document(info_path)) return std::nullopt;
    const auto info = sys::read_file(info_path);
    if (!info) return std::nullopt;
    return name_differing_from_stem(*info, stem);
}

}  // namespace norvex

// Sets or clears environment variables for the life of one test and restores them afterwards.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace norvex::test {

class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first, it->second);
    }

    void set(const std::string& name, const std::optional<std::string>& value) {
        saved_.emplace_back(name, current(name));
        apply(name, value);
    }

private:
#ifdef _WIN32
    // Names and values are UTF-8, which the C runtime's narrow calls would read in the ANSI code page. A
    // value that is not UTF-8 (set to see it refused) keeps each byte as one character.
    static std::wstring wide(const std::string& text) {
        try {
            return std::filesystem::path(std::u8string(text.begin(), text.end())).wstring();
        } catch (const std::filesystem::filesystem_error&) {
            std::wstring bytes;
            for (const char c : text) bytes += static_cast<wchar_t>(static_cast<unsigned char>(c));
            return bytes;
        }
    }

    static std::optional<std::string> current(const std::string& name) {
        const wchar_t* old = ::_wgetenv(wide(name).c_str());
        if (!old) return std::nullopt;
        const std::u8string text = std::filesystem::path(old).u8string();
        return std::string(text.begin(), text.end());
    }
#else
    static std::optional<std::string> current(const std::string& name) {
        const char* old = std::getenv(name.c_str());
        return old ? std::optional<std::string>(old) : std::nullopt;
    }
#endif

    static void apply(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
        // The C runtime passes the change on to the system's environment block, which sys::env_var reads;
        // an empty value removes the variable there.
        ::_wputenv_s(wide(name).c_str(), value ? wide(*value).c_str() : L"");
#else
        if (value) {
            ::setenv(name.c_str(), value->c_str(), 1);
        } else {
            ::unsetenv(name.c_str());
        }
#endif
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace norvex::test

// Windows refuses to remove a file while a mapping holds it, under any of its names (a hard link
// included); POSIX removes it and the mapping lives on. On POSIX this double makes the file layer refuse
// as Windows does, for the files named when it is made and while it lives: the removal of such a file
// fails, and the removal of a directory holding one removes everything else in it first, as the worst
// order of a recursive removal would, then fails. On Windows it installs nothing: the system refuses by
// itself while the test holds the mapping.
//
// It owns the process's fault hook while it lives (sys/fault.hpp); a hook given besides answers every
// operation the mapping lets pass, to fail another step meanwhile.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "support/scratch_dir.hpp"
#include "sys/fault.hpp"

namespace norvex::testing {

class MappedFilesStay {
public:
    explicit MappedFilesStay(std::vector<std::string> mapped, sys::FaultHook besides = {})
        : mapped_(std::move(mapped)), besides_(std::move(besides)) {
#ifndef _WIN32
        hook_.emplace([this](const sys::FaultSite& site) {
            if (auto refused = refusal(site)) return refused;
            return besides_ ? besides_(site) : std::nullopt;
        });
#else
        if (besides_) hook_.emplace(besides_);
#endif
    }

private:
    static constexpr const char* kRefused = "Access is denied. (os error 5)";

    bool is_mapped(const std::filesystem::path& path) const {
        for (const std::string& file : mapped_) {
            std::error_code error;
            if (std::filesystem::equivalent(path, fs_path(file), error)) return true;
        }
        return false;
    }

    std::optional<std::string> refusal(const sys::FaultSite& site) const {
        if (site.op != sys::FileOp::remove_tree) return std::nullopt;
        const std::filesystem::path target = fs_path(site.path);
        std::error_code error;
        if (is_mapped(target)) return kRefused;
        if (!std::filesystem::is_directory(target, error)) return std::nullopt;
        std::vector<std::filesystem::path> others;
        bool holds_mapped = false;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(target, error)) {
            if (!entry.is_regular_file(error)) continue;
            if (is_mapped(entry.path()))
                holds_mapped = true;
            else
                others.push_back(entry.path());
        }
        if (!holds_mapped) return std::nullopt;
        for (const auto& other : others) std::filesystem::remove(other, error);
        return kRefused;
    }

    std::vector<std::string> mapped_;
    sys::FaultHook besides_;
    std::optional<sys::ScopedFaultHook> hook_;
};

}  // namespace norvex::testing

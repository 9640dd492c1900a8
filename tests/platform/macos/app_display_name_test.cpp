#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "platform/macos/app_display_name.hpp"
#include "support/child_process.hpp"
#include "support/scratch_dir.hpp"
#include "sys/files.hpp"
#include "sys/process_spawn.hpp"

namespace norvex {
namespace {

const std::string kApps = std::string(NORVEX_FIXTURES_DIR) + "/macos/apps";

// Answers like the system tools would, with a chosen language list; records the strings files asked for.
class FakeTools final : public SystemTools {
public:
    explicit FakeTools(std::string languages) : languages_(std::move(languages)) {}

    std::string preferred_languages() const override { return languages_; }

    std::optional<std::string> strings_file_as_plist(const std::string& path) const override {
        {
            std::lock_guard lock(mutex_);
            converted_.push_back(path.substr(path.find(".app/") + 5));
        }
        auto bytes = sys::read_file(path);
        if (!bytes) return std::nullopt;
        return std::move(bytes).value();
    }

    std::vector<std::string> converted() const {
        std::lock_guard lock(mutex_);
        return converted_;
    }

private:
    std::string languages_;
    mutable std::mutex mutex_;
    mutable std::vector<std::string> converted_;
};

// Sets LANG and LC_ALL for one test and restores them afterwards.
class ScopedLocale {
public:
    ScopedLocale(const char* lang, const char* lc_all) {
        save("LANG", lang);
        save("LC_ALL", lc_all);
    }
    ~ScopedLocale() {
        for (const auto& [name, value] : saved_) {
            if (value) setenv(name.c_str(), value->c_str(), 1);
            else unsetenv(name.c_str());
        }
    }

private:
    void save(const char* name, const char* value) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        if (value) setenv(name, value, 1);
        else unsetenv(name);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(PreferredLanguage, takes_the_first_quoted_or_hyphenated_line_else_the_environment) {
    struct Case {
        const char* output;
        const char* env;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"(\n    \"zh-Hans-CN\",\n    \"en-US\"\n)\n", "", "zh-Hans-CN"},
        {"(\r\n    \"de\",\r\n)\r\n", "", "de"},
        {"en,\n\"fr\",\n", "", "fr"},
        {"(\n    en\n)\n", "ja_JP.UTF-8", "ja_JP"},
        {"", "zh_CN.UTF-8", "zh_CN"},
        {"", "C", "C"},
        {"", "", ""},
        {"  \" , \"\n\"en\"\n", "pt_BR.UTF-8", "pt_BR"},
        {"  -  \n", "", "-"},
    };
    for (const Case& c : cases) EXPECT_EQ(preferred_language(c.output, c.env), c.expected) << c.output;
}

TEST(LprojCandidates, go_from_most_to_least_specific) {
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"zh-Hans-CN", {"zh-Hans-CN.lproj", "zh-Hans.lproj", "zh.lproj", "zh_Hans_CN.lproj"}},
        {"en-US", {"en-US.lproj", "en.lproj", "en_US.lproj"}},
        {"de", {"de.lproj"}},
        {"zh_CN", {"zh_CN.lproj"}},
        {"", {".lproj"}},
    };
    for (const auto& [language, expected] : cases) EXPECT_EQ(lproj_candidates(language), expected) << language;
}

TEST(AppDisplayName, reads_info_plist_in_every_form) {
    const ScopedLocale locale("en_US.UTF-8", nullptr);
    const FakeTools tools("");
    EXPECT_EQ(read_app_display_name(kApps + "/Binary.app", tools), "Binary Display");
    EXPECT_EQ(read_app_display_name(kApps + "/Xml.app", tools), "XML & Friends");
    EXPECT_EQ(read_app_display_name(kApps + "/Ascii.app", tools), "Ascii \"Quoted\" Name");
}

TEST(AppDisplayName, gives_none_when_the_name_is_missing_broken_or_just_the_stem) {
    const ScopedLocale locale("en_US.UTF-8", nullptr);
    const FakeTools tools("");
    for (const char* app : {"Stem.app", "Plain.app", "Broken.app", "NotAString.app", "Missing.app"})
        EXPECT_EQ(read_app_display_name(kApps + "/" + app, tools), std::nullopt) << app;
}

TEST(AppDisplayName, prefers_the_localized_name_of_the_preferred_language) {
    const ScopedLocale locale("en_US.UTF-8", nullptr);
    const FakeTools tools("(\n    \"zh-Hans-CN\",\n    \"en-US\"\n)\n");
    EXPECT_EQ(read_app_display_name(kApps + "/Localized.app", tools), "本地化应用");
    // zh-Hans-CN.lproj does not exist, so only zh-Hans.lproj was converted.
    EXPECT_EQ(tools.converted(), std::vector<std::string>{"Contents/Resources/zh-Hans.lproj/InfoPlist.strings"});
}

TEST(AppDisplayName, skips_a_localized_name_equal_to_the_stem) {
    const FakeTools tools("");
    {
        // de.lproj only repeats the stem; de_DE.lproj, tried after it, has a name of its own.
        const ScopedLocale locale(nullptr, "de-DE.UTF-8");
        EXPECT_EQ(read_app_display_name(kApps + "/Localized.app", tools), "Lokalisiert");
    }
    {
        // The localized name and Info.plist both repeat the stem.
        const ScopedLocale locale("en.UTF-8", "de_DE.UTF-8");
        EXPECT_EQ(read_app_display_name(kApps + "/Stem.app", tools), std::nullopt);
    }
}

// Caps the address space, then ends with 0 when the display name of the app at args[0] is left unread, 1
// when one was read, 2 when no cap can be set here and 3 when an exception escaped.
const norvex::testing::ChildRoutine kReadsUnderMemoryCap("app_display_name_under_memory_cap", [](const std::vector<std::string>& args) {
    const FakeTools tools("");
    if (!norvex::testing::limit_address_space(uint64_t{128} << 20)) norvex::testing::end_child_now(2);
    try {
        norvex::testing::end_child_now(read_app_display_name(args.at(0), tools) ? 1 : 0);
    } catch (...) {
        norvex::testing::end_child_now(3);
    }
});

// An Info.plist larger than any property list the reader accepts is not read into memory at all.
TEST(AppDisplayName, leaves_an_oversized_info_plist_unread) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the address sanitizer reserves address space of its own";
#endif
    const norvex::testing::ScratchDir dir;
    const std::string info = dir.write("Huge.app/Contents/Info.plist", "");
    {
        auto file = sys::File::open_read_write(info);
        ASSERT_TRUE(file.ok() && file->set_length(uint64_t{1} << 30).ok());
    }
    const int status = kReadsUnderMemoryCap.run({dir / "Huge.app"});
    if (status == 2) GTEST_SKIP() << "no address-space cap on this system";
    EXPECT_EQ(status, 0);
}

TEST(AppDisplayName, skips_property_lists_that_are_not_regular_files) {
    // Reading a named pipe would block the walk until some other process wrote to it.
    const norvex::testing::ScratchDir dir;
    dir.write("Pipe.app/Contents/Resources/en.lproj/keep", "");
    for (const char* name : {"Pipe.app/Contents/Info.plist", "Pipe.app/Contents/Resources/en.lproj/InfoPlist.strings"}) {
        auto made = sys::run_capturing_output({"/usr/bin/mkfifo", dir / name});
        ASSERT_TRUE(made.ok() && made->exit_code == 0);
    }
    const FakeTools tools("(en)");
    EXPECT_EQ(read_app_display_name(dir / "Pipe.app", tools), std::nullopt);
}

}  // namespace
}  // namespace norvex

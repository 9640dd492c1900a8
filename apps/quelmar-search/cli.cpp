#include "quelmar-search/cli.hpp"

#include <CLI/CLI.hpp>

namespace norvex::quelmar {
namespace {

constexpr const char* kAbout = "高速文件搜索工具（Windows MFT / macOS 文件系统遍历）";

// The option values as typed. CLI11's own conversions would take "-d 65" as 'A' and accept "-n -1"
// (wrapped), "0x10" and " 5", so the values are read as text and checked here.
struct RawArgs {
    std::optional<std::string> term;
    std::string drive = "C";
    std::string root = "/";
    std::string max = "50";
    bool json = false;
    std::string timeout = "60";
};

std::optional<uint64_t> parse_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const uint64_t digit = static_cast<uint64_t>(c - '0');
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

const CLI::Validator kOneCharacter(
    [](std::string& value) -> std::string {
        return value.size() == 1 ? "" : "Value " + value + " is not exactly one character";
    },
    "");

const CLI::Validator kUnsignedDecimal(
    [](std::string& value) -> std::string {
        return parse_decimal(value) ? "" : "Value " + value + " is not an unsigned decimal number";
    },
    "");

// -d and -r are accepted before and after a subcommand name: each subcommand declares them again over
// the same values, rather than falling through to the top level, which would let every other top-level
// option through as well.
void add_drive_and_root(CLI::App& app, RawArgs& raw) {
    app.add_option("-d,--drive", raw.drive, "[Windows] 驱动器字母")
        ->type_name("DRIVE")
        ->default_str("C")
        ->check(kOneCharacter);
    app.add_option("-r,--root", raw.root, "[macOS] 搜索根路径")->type_name("ROOT")->default_str("/");
}

struct Definition {
    CLI::App app;
    RawArgs raw;
    CLI::App* daemon = nullptr;
    CLI::App* stop = nullptr;
    CLI::App* status = nullptr;
    CLI::App* refresh = nullptr;
    CLI::App* scan = nullptr;
    CLI::App* bench = nullptr;
    CLI::App* help = nullptr;

    explicit Definition(std::string_view name) : app(kAbout, std::string(name)) {
        app.set_version_flag("-V,--version", std::string(kProgramName) + " " + std::string(kVersion));
        app.add_option("TERM", raw.term, "搜索关键词（省略则需要指定子命令）")->type_name("");
        add_drive_and_root(app, raw);
        app.add_option("-n,--max", raw.max, "最多返回结果数")
            ->type_name("MAX")
            ->default_str("50")
            ->check(kUnsignedDecimal);
        app.add_flag("--json", raw.json, "以 JSON 格式输出");
        daemon = subcommand("daemon", "启动后台守护进程（Windows 权限不足时自动请求 UAC）");
        stop = subcommand("stop", "停止守护进程");
        status = subcommand("status", "查看守护进程状态（条目数、是否在线）");
        refresh = subcommand("refresh", "请求守护进程推进增量索引");
        scan = subcommand("scan", "显示索引统计信息（条目数、速度、内存占用）");
        bench = subcommand("bench", "性能基准测试：对比索引枚举与普通目录遍历的速度");
        bench->add_option("--timeout", raw.timeout, "目录遍历最长运行时间（秒）")
            ->type_name("TIMEOUT")
            ->default_str("60")
            ->check(kUnsignedDecimal);
        help = app.add_subcommand("help", "显示帮助信息");
        // One action per run: CLI11 would otherwise take "status stop" as two subcommands.
        app.require_subcommand(0, 1);
    }

    CLI::App* subcommand(const char* name, const char* about) {
        CLI::App* sub = app.add_subcommand(name, about);
        add_drive_and_root(*sub, raw);
        return sub;
    }

    std::optional<Commands> parsed_command() const {
        if (daemon->parsed()) return Daemon{};
        if (stop->parsed()) return Stop{};
        if (status->parsed()) return Status{};
        if (refresh->parsed()) return Refresh{};
        if (scan->parsed()) return Scan{};
        if (bench->parsed()) return Bench{*parse_decimal(raw.timeout)};
        return std::nullopt;
    }

    Cli parsed() const {
        return Cli{raw.term, raw.drive[0], raw.root, *parse_decimal(raw.max), raw.json, parsed_command()};
    }

    // The usage line of the innermost subcommand that was reached, else of the program.
    std::string usage_line() const {
        const CLI::App* reached = &app;
        std::string name = app.get_name();
        for (const CLI::App* sub : app.get_subcommands()) {
            reached = sub;
            name += " " + sub->get_name();
        }
        return CLI::Formatter().make_usage(reached, name);
    }
};

std::string file_name_of(const std::string& path) {
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string help_text(std::string_view name) {
    Definition definition(name);
    return definition.app.help();
}

std::variant<Cli, ParseExit> parse_command_line(std::span<const std::string> args) {
    Definition definition(args.empty() ? std::string(kProgramName) : file_name_of(args.front()));
    // CLI11 takes the arguments last first.
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    if (!reversed.empty()) reversed.pop_back();
    try {
        definition.app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return ParseExit{0, definition.app.help(), {}};
    } catch (const CLI::CallForAllHelp&) {
        return ParseExit{0, definition.app.help(), {}};
    } catch (const CLI::CallForVersion& version) {
        return ParseExit{0, std::string(version.what()) + "\n", {}};
    } catch (const CLI::ParseError& error) {
        return ParseExit{2, {}, std::string(error.what()) + "\n" + definition.usage_line() + "\n"};
    }
    // CLI11 would print the help of the "help" subcommand itself.
    if (definition.help->parsed()) return ParseExit{0, help_text(definition.app.get_name()), {}};
    return definition.parsed();
}

}  // namespace norvex::quelmar

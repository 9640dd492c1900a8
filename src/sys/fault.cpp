/*
 * Keeps one process-wide fault hook and puts file operations to it. set_fault_hook stores the hook
 * under a mutex and then raises or lowers a flag; injected_fault reads the flag first, so that
 * without a hook no lock is taken. injected_error turns the hook's answer into an Error, and
 * refused_operation puts a NUL check of the path before that.
 */
#include "sys/fault.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "sys/files.hpp"

namespace norvex::sys {

namespace {

std::atomic<bool> g_hook_set{false};
std::mutex g_hook_mutex;
std::shared_ptr<const FaultHook> g_hook;

}  // namespace

std::string_view file_op_name(FileOp op) {
    switch (op) {
        case FileOp::query_status: return "query_status";
        case FileOp::create_directories: return "create_directories";
        case FileOp::remove_tree: return "remove_tree";
        case FileOp::list_directory: return "list_directory";
        case FileOp::open: return "open";
        case FileOp::create: return "create";
        case FileOp::read: return "read";
        case FileOp::write: return "write";
        case FileOp::seek: return "seek";
        case FileOp::set_length: return "set_length";
        case FileOp::sync: return "sync";
        case FileOp::rename: return "rename";
        case FileOp::sync_directory: return "sync_directory";
        case FileOp::map: return "map";
        case FileOp::link: return "link";
        case FileOp::copy: return "copy";
    }
    return "unknown";
}

void set_fault_hook(FaultHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_hook = hook ? std::make_shared<const FaultHook>(std::move(hook)) : nullptr;
    g_hook_set.store(g_hook != nullptr, std::memory_order_release);
}

std::optional<std::string> injected_fault(FileOp op, std::string_view path, std::string_view from) {
    if (!g_hook_set.load(std::memory_order_acquire)) return std::nullopt;
    // Copying the pointer keeps the hook alive if another thread replaces it, and calling it after
    // the unlock lets a hook run file operations or set another hook without deadlock.
    std::shared_ptr<const FaultHook> hook;
    {
        std::lock_guard lock(g_hook_mutex);
        hook = g_hook;
    }
    // The flag and the pointer are read separately, so the hook may have been removed in between.
    if (!hook) return std::nullopt;
    return (*hook)(FaultSite{op, path, from});
}

std::optional<Error> injected_error(FileOp op, std::string_view path, std::string_view from) {
    if (auto cause = injected_fault(op, path, from)) return make_error(std::move(*cause));
    return std::nullopt;
}

std::optional<Error> refused_operation(FileOp op, std::string_view path, std::string_view from) {
    if (auto checked = check_no_nul(path); !checked) return std::move(checked).take_error();
    return injected_error(op, path, from);
}

}  // namespace norvex::sys

// Fault injection for the file layer. Every file operation of src/sys/ asks the process-wide hook
// before it touches the system; a hook that answers with a text makes that operation fail with the text
// as its cause, exactly as an operating-system error would. Tests use it to fail or interrupt any step
// of a multi-step write without root-only tricks. With no hook set the check is one atomic load.
// Thread-safe: the hook may be set while other threads run file operations.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace norvex::sys {

enum class FileOp : uint8_t {
    query_status,
    create_directories,
    remove_tree,
    list_directory,
    open,
    create,
    read,
    write,
    seek,
    set_length,
    sync,
    rename,
    sync_directory,
    map,
    link,
    copy,
};

std::string_view file_op_name(FileOp op);

struct FaultSite {
    FileOp op;
    std::string_view path;
    // The name a rename moves from, a link names or a copy reads (path is the name it makes); empty for
    // every other operation.
    std::string_view from;
};

// Returns the cause to fail the operation with, or nothing to let it run.
using FaultHook = std::function<std::optional<std::string>(const FaultSite&)>;

// Installs the hook for the whole process; an empty function removes it.
void set_fault_hook(FaultHook hook);

// What the file layer calls before each operation.
std::optional<std::string> injected_fault(FileOp op, std::string_view path, std::string_view from = {});

// injected_fault as the error to fail the operation with.
std::optional<Error> injected_error(FileOp op, std::string_view path, std::string_view from = {});

// What an operation on a path given by a caller meets first: a path holding a NUL byte, which the system
// would cut short, then the hook.
std::optional<Error> refused_operation(FileOp op, std::string_view path, std::string_view from = {});

// Installs a hook for the lifetime of the object and removes it afterwards.
class ScopedFaultHook {
public:
    explicit ScopedFaultHook(FaultHook hook) { set_fault_hook(std::move(hook)); }
    ~ScopedFaultHook() { set_fault_hook({}); }
    ScopedFaultHook(const ScopedFaultHook&) = delete;
    ScopedFaultHook& operator=(const ScopedFaultHook&) = delete;
};

}  // namespace norvex::sys

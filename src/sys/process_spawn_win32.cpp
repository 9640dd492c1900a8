/*
 * Starts Windows programs through one function, start_process, which turns UTF-8 arguments into a
 * command line, builds the environment and limits inheritance to three standard handles. The
 * starters differ in the handles and creation flags they pass and in what becomes of the process
 * handle it returns: spawn_self moves it into a ChildProcess to be polled, spawn_detached lets it
 * close, run_capturing_output drains a pipe and then waits on it. Handles in a ChildStart must be
 * inheritable and open until start_process returns, so callers prepare them first. Elevation goes
 * through the shell instead, and the path lookups stand alone.
 */
#include "sys/process_spawn.hpp"

#include <windows.h>
#include <shellapi.h>

#include <array>
#include <memory>
#include <optional>
#include <utility>

#include "sys/command_line.hpp"
#include "sys/files.hpp"
#include "sys/wide_text_win32.hpp"

namespace norvex::sys {
namespace {

// Exit codes from here up are exception statuses (an access violation, an abort), not a normal exit.
constexpr DWORD kFirstExceptionStatus = 0xC0000000;

Error os_error(DWORD code) { return make_error(os_error_text(static_cast<int>(code))); }

// Reads the calling thread's last error, so it must run before another system call can replace it.
// In a return statement it is evaluated before the local handles are closed.
Error last_os_error() { return os_error(::GetLastError()); }

// Sole owner of a kernel handle, with null as its one empty state. CreateFileW reports failure as
// INVALID_HANDLE_VALUE; the constructor turns that into null, so callers need only test get().
class OwnedHandle {
public:
    OwnedHandle() = default;
    explicit OwnedHandle(HANDLE handle) : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
    OwnedHandle(OwnedHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
    ~OwnedHandle() { reset(); }
    OwnedHandle(const OwnedHandle&) = delete;
    OwnedHandle& operator=(OwnedHandle&&) = delete;
    OwnedHandle& operator=(const OwnedHandle&) = delete;
    HANDLE get() const { return handle_; }
    // For calls that write a handle through a pointer. Nothing already held is closed first, so
    // use it on an empty object.
    HANDLE* out() { return &handle_; }
    // Gives the handle up to the caller, who must then close it; the destructor finds null and
    // does nothing.
    HANDLE release() { return std::exchange(handle_, nullptr); }
    void reset() {
        if (handle_ != nullptr) ::CloseHandle(handle_);
        handle_ = nullptr;
    }

private:
    HANDLE handle_ = nullptr;
};

// The null device, inheritable, for reading (standard input) or writing.
HANDLE open_null_device(bool for_writing) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    return ::CreateFileW(L"NUL", for_writing ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                         &inheritable, OPEN_EXISTING, 0, nullptr);
}

// Ordinal comparison, the final TRUE ignoring case, so "Path" matches "PATH". The lengths are
// passed because a name cut out of an environment entry has no terminator of its own.
bool same_name(std::wstring_view a, std::wstring_view b) {
    return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
           CSTR_EQUAL;
}

// This process's environment block with `added` in place of the variables of the same names; the entries
// that start with '=' (the working directories per drive) stay.
Result<std::wstring> environment_with(const std::vector<AddedVariable>& added) {
    // Converted before the system's block is fetched, so a rejected variable returns with nothing
    // to free.
    std::vector<std::pair<std::wstring, std::wstring>> wide_added;
    for (const AddedVariable& variable : added) {
        auto name = to_wide(variable.name);
        auto value = to_wide(variable.value);
        // A '=' in a name would move the split: name "A=B" with value "c" would be read back as A
        // holding "B=c".
        if (!name || !value || name->empty() || name->find(L'=') != std::wstring::npos) return os_error(ERROR_INVALID_PARAMETER);
        wide_added.emplace_back(std::move(*name), std::move(*value));
    }
    std::wstring block;
    wchar_t* current = ::GetEnvironmentStringsW();
    if (current == nullptr) return last_os_error();
    // The block is a run of terminated strings closed by an empty one; each step skips an entry
    // and its terminator.
    for (const wchar_t* entry = current; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
        const std::wstring_view text(entry);
        // The search starts at index 1 so that a leading '=' counts as part of the name:
        // "=C:=C:\work" gives "=C:", where a search from 0 would give an empty name.
        const std::wstring_view name = text.substr(0, text.find(L'=', 1));
        bool replaced = false;
        for (const auto& variable : wide_added) replaced = replaced || same_name(variable.first, name);
        if (!replaced) block.append(text).push_back(L'\0');
    }
    ::FreeEnvironmentStringsW(current);
    for (const auto& [name, value] : wide_added) block.append(name).append(L"=").append(value).push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

// Standard handles for a child, and a start that lets it inherit those three and nothing else, so that a
// child started at the same time on another thread never holds another's pipe open.
struct ChildStart {
    // In the order input, output, error. The handles are borrowed, not closed here.
    std::array<HANDLE, 3> standard{};
    DWORD flags = 0;
    // Must be set, even if to an empty list: start_process dereferences it without a null test.
    const std::vector<AddedVariable>* added = nullptr;
};

// Here argv includes the program's own name as its first element. A null application leaves
// Windows to find the program from the command line; otherwise exactly that file is started. The
// caller owns the returned process handle.
Result<OwnedHandle> start_process(const std::string* application, const std::vector<std::string>& argv,
                                  const ChildStart& start) {
    auto line = windows_command_line(argv);
    if (!line) return os_error(ERROR_INVALID_NAME);
    auto wide_line = to_wide(*line);
    if (!wide_line) return os_error(ERROR_INVALID_NAME);
    std::optional<std::wstring> wide_application;
    if (application) {
        wide_application = to_wide(*application);
        if (!wide_application) return os_error(ERROR_INVALID_NAME);
    }
    std::wstring environment;
    // With nothing to add the block stays empty and CreateProcessW gets null, which hands the
    // child this process's environment as it is.
    if (!start.added->empty()) {
        auto block = environment_with(*start.added);
        if (!block) return std::move(block).take_error();
        environment = std::move(*block);
    }

    // The first call is expected to fail; it only reports how many bytes a list with one attribute
    // needs.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto storage = std::make_unique<unsigned char[]>(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size)) return last_os_error();
    // The attribute list keeps a pointer to this array rather than a copy, so the array must live
    // until the list is deleted.
    std::array<HANDLE, 3> inherited = start.standard;
    const bool listed = ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited.data(),
                                                    sizeof inherited, nullptr, nullptr);
    if (!listed) {
        // Saved before the list is deleted, since that call may change the last error.
        const DWORD code = ::GetLastError();
        ::DeleteProcThreadAttributeList(attributes);
        return os_error(code);
    }

    STARTUPINFOEXW info{};
    // The size of the extended structure, as EXTENDED_STARTUPINFO_PRESENT requires; the plain
    // STARTUPINFOW size would not cover the attribute list.
    info.StartupInfo.cb = sizeof info;
    info.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    info.StartupInfo.hStdInput = start.standard[0];
    info.StartupInfo.hStdOutput = start.standard[1];
    info.StartupInfo.hStdError = start.standard[2];
    info.lpAttributeList = attributes;
    PROCESS_INFORMATION process{};
    const DWORD flags = start.flags | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    // The command line is passed as a writable buffer because CreateProcessW may modify it.
    // Inheritance has to be TRUE for the handle list to work; the list then narrows it to the
    // three handles.
    const bool created = ::CreateProcessW(wide_application ? wide_application->c_str() : nullptr, wide_line->data(),
                                          nullptr, nullptr, TRUE, flags, environment.empty() ? nullptr : environment.data(),
                                          nullptr, &info.StartupInfo, &process);
    const DWORD code = ::GetLastError();
    ::DeleteProcThreadAttributeList(attributes);
    if (!created) return os_error(code);
    ::CloseHandle(process.hThread);
    return OwnedHandle(process.hProcess);
}

// Lets a child inherit the handle for the duration of one start; the inherited-handle list of the start
// takes only inheritable handles, and the file stays private to this process otherwise.
class InheritableForStart {
public:
    explicit InheritableForStart(HANDLE handle) : handle_(handle) {
        ::SetHandleInformation(handle_, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
    // Clears the flag whatever it was before, and leaves the handle open for its owner.
    ~InheritableForStart() { ::SetHandleInformation(handle_, HANDLE_FLAG_INHERIT, 0); }
    InheritableForStart(const InheritableForStart&) = delete;
    InheritableForStart& operator=(const InheritableForStart&) = delete;

private:
    HANDLE handle_;
};

}  // namespace

// The value -1 marks the source as emptied, so its destructor closes nothing and the handle is
// closed once.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), id_(other.id_), exit_code_(other.exit_code_) {}

ChildProcess::~ChildProcess() {
    if (handle_ != -1) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

// The first code read is kept, and later calls return it without asking the system again.
Result<std::optional<uint32_t>> ChildProcess::poll() {
    if (exit_code_) return exit_code_;
    HANDLE process = reinterpret_cast<HANDLE>(handle_);
    // Waiting with a zero timeout tells running from ended. The exit code alone could not: a
    // running process reports 259 (STILL_ACTIVE), which a program may also return.
    const DWORD waited = ::WaitForSingleObject(process, 0);
    if (waited == WAIT_TIMEOUT) return std::optional<uint32_t>{};
    if (waited != WAIT_OBJECT_0) return last_os_error();
    DWORD code = 0;
    if (!::GetExitCodeProcess(process, &code)) return last_os_error();
    // Kept whole, exception statuses included: an access violation, 0xC0000005, comes back as
    // 3221225477.
    exit_code_ = code;
    return exit_code_;
}

Result<ChildProcess> spawn_self(const std::vector<std::string>& args, const File& output, const File& error,
                                const std::vector<AddedVariable>& added) {
    auto executable = current_executable_path();
    if (!executable) return std::move(executable).take_error();
    OwnedHandle input(open_null_device(false));
    if (!input.get()) return last_os_error();
    HANDLE out = reinterpret_cast<HANDLE>(output.native_handle());
    HANDLE err = reinterpret_cast<HANDLE>(error.native_handle());
    // Both guards last until the function returns, so the flags are still set when start_process
    // creates the child.
    InheritableForStart out_inherited(out);
    InheritableForStart err_inherited(err);
    std::vector<std::string> argv{*executable};
    argv.insert(argv.end(), args.begin(), args.end());
    auto child = start_process(&*executable, argv, ChildStart{{input.get(), out, err}, DETACHED_PROCESS, &added});
    if (!child) return std::move(child).take_error();
    const uint32_t id = ::GetProcessId(child->get());
    // Ownership passes from the OwnedHandle to the ChildProcess, whose destructor closes the
    // handle from now on.
    return ChildProcess(reinterpret_cast<intptr_t>(child->release()), id);
}

Result<int64_t> shell_execute_elevated(const std::string& program, const std::string& parameters) {
    auto wide_program = to_wide(program);
    auto wide_parameters = to_wide(parameters);
    if (!wide_program || !wide_parameters) return os_error(ERROR_INVALID_NAME);
    HINSTANCE result = ::ShellExecuteW(nullptr, L"runas", wide_program->c_str(), wide_parameters->c_str(), nullptr, SW_HIDE);
    // The HINSTANCE is really a number. A shell failure such as 5 (SE_ERR_ACCESSDENIED) is
    // therefore returned as a value, not as an Error, and the caller must compare it with 32.
    return static_cast<int64_t>(reinterpret_cast<intptr_t>(result));
}

Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<AddedVariable>& added) {
    // One handle per stream: the inherited-handle list takes each handle once.
    OwnedHandle input(open_null_device(false));
    OwnedHandle output(open_null_device(true));
    OwnedHandle error(open_null_device(true));
    if (!input.get() || !output.get() || !error.get()) return last_os_error();
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // No application name: Windows looks a bare name up the way a command line would.
    auto child = start_process(nullptr, argv, ChildStart{{input.get(), output.get(), error.get()}, DETACHED_PROCESS, &added});
    if (!child) return std::move(child).take_error();
    // The child's process handle closes as `child` goes out of scope, which does not end the
    // program.
    return {};
}

Result<CapturedRun> run_capturing_output(const std::vector<std::string>& argv, const std::vector<AddedVariable>& added,
                                         const File* error_file) {
    if (argv.empty()) return os_error(ERROR_INVALID_PARAMETER);
    OwnedHandle input(open_null_device(false));
    OwnedHandle null_error(error_file ? nullptr : open_null_device(true));
    if (!input.get() || (!error_file && !null_error.get())) return last_os_error();
    const HANDLE error = error_file ? reinterpret_cast<HANDLE>(error_file->native_handle()) : null_error.get();
    // Filled only for a caller's file, whose flag must be set for the start; the null device is
    // opened inheritable already.
    std::optional<InheritableForStart> error_inherited;
    if (error_file) error_inherited.emplace(error);
    OwnedHandle read_end;
    OwnedHandle write_end;
    // CreatePipe gives both ends the same inheritance, so the read end, which stays with this
    // process, has its flag cleared afterwards.
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    if (!::CreatePipe(read_end.out(), write_end.out(), &inheritable, 0)) return last_os_error();
    ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
    auto child = start_process(&argv[0], argv, ChildStart{{input.get(), write_end.get(), error}, 0, &added});
    // Our copy of the write end goes, so the read below ends when the child's does.
    write_end.reset();
    if (!child) return std::move(child).take_error();

    CapturedRun run;
    char buffer[4096];
    DWORD received = 0;
    // Draining comes before the wait: a child that filled the pipe would block on its write and
    // never exit. ReadFile fails once the last write end is closed, which is the normal way out of
    // this loop.
    while (::ReadFile(read_end.get(), buffer, sizeof buffer, &received, nullptr) && received > 0) {
        run.output.append(buffer, received);
    }
    ::WaitForSingleObject(child->get(), INFINITE);
    DWORD status = 0;
    // An exit code of 3 is returned as 3, while 0xC0000005 is above the limit and leaves exit_code
    // at -1.
    if (::GetExitCodeProcess(child->get(), &status) && status < kFirstExceptionStatus) run.exit_code = static_cast<int>(status);
    return run;
}

Result<std::string> current_executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) return last_os_error();
        // A path that fits returns its length without the terminator; one that was cut returns the
        // full buffer size. So a result of 260 in the first buffer means cut, and the next try has
        // 520.
        if (length < path.size()) {
            path.resize(length);
            return to_utf8(path);
        }
        path.resize(path.size() * 2);
    }
}

Result<std::string> module_path_of(const void* address) {
    HMODULE module = nullptr;
    // The flags make the call take an address inside the module instead of a name, and leave its
    // reference count alone, so there is nothing to free afterwards.
    if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &module)) {
        return last_os_error();
    }
    // The longest path the system takes; a name that fills the buffer was cut.
    std::wstring path(32768, L'\0');
    const DWORD length = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return last_os_error();
    if (length >= path.size()) return os_error(ERROR_INSUFFICIENT_BUFFER);
    path.resize(length);
    return to_utf8(path);
}

}  // namespace norvex::sys

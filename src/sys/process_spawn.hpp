// Starting programs (one that lives on by itself after the call, one the caller polls for its end, or
// one whose output the caller waits for), and finding the running executable and the module of some code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sys/files.hpp"

namespace norvex::sys {

// A variable the started program gets on top of this process's environment, replacing one of the same name
// (on Windows, where names ignore letter case, of any case).
struct AddedVariable {
    std::string name;
    std::string value;
};

// Starts `program` (a path, or a bare name looked up on PATH) with `args`, standard input, output and
// error on the null device, and this process's environment (plus `added`) and working directory. Fails with
// the system's reason when the program cannot be started, and with the system's invalid-argument error
// ("Invalid argument (os error 22)" on POSIX) when the program or an argument holds a NUL byte. The caller
// keeps no handle on the child; one small thread waits for that child alone and reaps it when it ends, so it
// never lingers as a zombie and no other child of the host (whose own code may be waiting for its children)
// is ever reaped. No signal handler is set.
// On Windows the child has no console and nothing waits for it; the command line is built by
// sys/command_line.hpp, so the child reads back exactly `args`.
Result<void> spawn_detached(const std::string& program, const std::vector<std::string>& args,
                            const std::vector<AddedVariable>& added = {});

// A started child that the caller may poll for its end. Move-only; not for concurrent use. Letting it go
// neither ends nor waits for the child: on POSIX a child not yet reaped is reaped by a small thread of its
// own (as spawn_detached does); on Windows the handle is closed.
class ChildProcess {
public:
    ChildProcess(ChildProcess&& other) noexcept;
    ChildProcess& operator=(ChildProcess&&) = delete;
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    ~ChildProcess();

    uint32_t id() const { return id_; }

    // Nothing while the child runs, without waiting; its exit code once it has ended (a POSIX child
    // killed by signal N reports 128 + N). An error, the system's text, when its state cannot be read.
    Result<std::optional<uint32_t>> poll();

private:
    friend Result<ChildProcess> spawn_self(const std::vector<std::string>&, const File&, const File&,
                                           const std::vector<AddedVariable>&);
    ChildProcess(intptr_t handle, uint32_t id) : handle_(handle), id_(id) {}
    intptr_t handle_;  // the process handle on Windows; -1 on POSIX, where the id is enough
    uint32_t id_;
    std::optional<uint32_t> exit_code_;
};

// Starts the running executable itself again (on Linux through /proc/self/exe, so neither a name looked up
// on PATH nor a file put in the program's place since it started), with `args`, standard input on the null
// device, standard output and error on the given open files, and this process's environment (plus `added`)
// and working directory. The child leaves this process's session (POSIX: setsid; Windows: no console), so
// that it outlives its starter and the starter's terminal. Fails with the system's reason when the program
// cannot be started, and on a NUL byte in an argument as spawn_detached does.
Result<ChildProcess> spawn_self(const std::vector<std::string>& args, const File& output, const File& error,
                                const std::vector<AddedVariable>& added);

// Starts `program` with the command-line `parameters` through the system's elevation prompt (the "runas"
// verb, hidden window) and returns the shell's result code: above 32 means started. POSIX has no such
// prompt: it fails with the system's not-supported error.
Result<int64_t> shell_execute_elevated(const std::string& program, const std::string& parameters);

struct CapturedRun {
    int exit_code = -1;  // -1 when the program did not exit normally (on Windows: ended by an exception)
    std::string output;
};

// Runs argv[0] (a path) with the arguments, standard input on the null device and standard error on
// `error` (an open file) or else the null device, and returns its standard output once it has exited. Safe
// to call from many threads at once: each child gets only the descriptors meant for it, so one child never
// holds another's output pipe open.
Result<CapturedRun> run_capturing_output(const std::vector<std::string>& argv, const std::vector<AddedVariable>& added = {},
                                         const File* error = nullptr);

// The absolute path of the running executable.
Result<std::string> current_executable_path();

// The file of the module (the program, or a shared library such as the add-on) that holds the code at
// `address`. An error when the system cannot tell, or tells no absolute path.
Result<std::string> module_path_of(const void* address);

}  // namespace norvex::sys

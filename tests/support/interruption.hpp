// Crash tests: an operation that writes files, interrupted at each of its file operations in turn, first
// by a killed process (what was written stays in the page cache), then by a power loss (the PowerCut
// double drops what was not synced), each from a fresh state, until it runs through. A crash test is then
// what it prepares, the operation, and what it checks after each interruption.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "support/child_process.hpp"

namespace norvex::testing {

// One run of the operation and how it ended.
struct Interruption {
    enum class Kind : uint8_t { killed, power_lost };
    Kind kind;
    // killed: at the at-th counted file operation (from 1); power_lost: after at changes to the disk.
    uint64_t at;
    // Whether the operation ran through before the interruption came (and then succeeded).
    bool finished = false;
    // The steps the operation acknowledged (returned calls, say) before it stopped.
    int acknowledged = 0;

    // Whether this is the first run of its kind, where a check's memory of earlier runs starts afresh.
    bool first() const { return at == (kind == Kind::killed ? 1 : 0); }
    // "killed at 3", "power lost after 3", for messages.
    std::string where() const;
    // "killed-3", "power-3", for a directory of the run's own.
    std::string name() const;
};

// What a run of the operation does: returns whether it succeeded, and counts in acknowledged each step
// it has acknowledged to its caller.
using InterruptedRun = std::function<bool(int& acknowledged)>;

// A registered routine as an operation that a kill ends in a fresh child process, so that it is killed
// on every system (the closure form needs a fork's copy of the test's state, which only POSIX has).
// Define it at namespace scope, as a ChildRoutine; its body gets the texts the test gives it.
class InterruptedRoutine {
public:
    using Body = std::function<bool(const std::vector<std::string>& args, int& acknowledged)>;
    InterruptedRoutine(std::string name, Body body);

private:
    friend class InterruptedOperation;
    Body body_;
    ChildRoutine child_;
};

// The operation interrupt_anywhere runs: a closure (killed in a fork, on POSIX only; power cuts run on
// every system), or a routine with its texts.
class InterruptedOperation {
public:
    template <std::invocable<int&> Run>
    InterruptedOperation(Run run) : run_(std::move(run)) {}
    InterruptedOperation(const InterruptedRoutine& routine, std::vector<std::string> args);

    bool run(int& acknowledged) const { return run_(acknowledged); }
    bool killable() const;
    // Runs the operation in a child that ends as a crash would at the k-th file operation it counts; the
    // child's exit status.
    int run_killed_at(uint64_t k, const std::string& counted_under) const;

private:
    InterruptedRun run_;
    const InterruptedRoutine* routine_ = nullptr;
    std::vector<std::string> args_;
};

// Where the interruptions strike.
struct InterruptedFiles {
    // The directory whose unsynced writes a power cut drops.
    std::string root;
    // When not empty, a kill counts only the file operations on paths that start with it: reads of an
    // operation's input elsewhere would only add runs.
    std::string kills_counted_under = {};
};

// For each interruption in turn: prepare makes the state the operation starts from (a fresh directory
// under files.root, say; a fatal failure there ends the test), operation runs and is interrupted, then
// check looks at what it left. Stops after the run that finished, which must have succeeded. The
// operation's standard output is dropped.
void interrupt_anywhere(const InterruptedFiles& files, const std::function<void(const Interruption&)>& prepare,
                        const InterruptedOperation& operation, const std::function<void(const Interruption&)>& check);

}  // namespace norvex::testing

/*
 * Repeats an operation with the interruption one step later each time, until a run finishes
 * untouched. Kills happen in a child process, whose exit status carries both the outcome and the
 * acknowledged count back; power losses are simulated in the test process, so the count is written
 * directly. Both kinds end in the same check.
 */
#include "support/interruption.hpp"

#include <gtest/gtest.h>

#include <cstdio>

#include "support/power_cut.hpp"

namespace norvex::testing {

namespace {

// A killed run's child tells how it ended by its exit status: one of these, plus the steps it had
// acknowledged (fewer than kKilled - kRanThrough).
constexpr int kFailed = 1;
constexpr int kRanThrough = 50;
// The bands must not overlap: 52 means ran through with 2 steps acknowledged, 103 means killed
// after 3.
constexpr int kKilled = 100;

// In the child: runs the operation until the k-th file operation it counts ends the process.
[[noreturn]] void run_until_killed(uint64_t k, const std::string& counted_under, const InterruptedRun& run) {
#ifndef _WIN32
    // A fresh start's output on Windows goes to the parent, which drops it.
    if (!std::freopen("/dev/null", "w", stdout)) end_child_now(kFailed);
#endif
    int acknowledged = 0;
    std::function<bool(const sys::FaultSite&)> counts;
    if (!counted_under.empty()) counts = [&](const sys::FaultSite& site) { return site.path.starts_with(counted_under); };
    // Installed before run starts. The status is passed as a function over a reference, so it can
    // include steps acknowledged after this line.
    end_at_file_operation(k, [&] { return kKilled + acknowledged; }, counts);
    const bool succeeded = run(acknowledged);
    end_child_now(succeeded ? kRanThrough + acknowledged : kFailed);
}

}  // namespace

std::string Interruption::where() const {
    return (kind == Kind::killed ? "killed at " : "power lost after ") + std::to_string(at);
}

std::string Interruption::name() const { return (kind == Kind::killed ? "killed-" : "power-") + std::to_string(at); }

// The child gets k and the counted prefix before the body's own texts.
InterruptedRoutine::InterruptedRoutine(std::string name, Body body)
    : body_(std::move(body)), child_(std::move(name), [this](const std::vector<std::string>& args) {
          // The first two texts are k and the prefix, which run_killed_at sends even when it is
          // empty, so the body's own always start at index 2.
          const std::vector<std::string> own(args.begin() + 2, args.end());
          run_until_killed(std::stoull(args.at(0)), args.at(1),
                           [&](int& acknowledged) { return body_(own, acknowledged); });
      }) {}

// The closure copies args before args_ takes them by move, because run_ is declared first. The
// routine is kept by reference and must outlive this object.
InterruptedOperation::InterruptedOperation(const InterruptedRoutine& routine, std::vector<std::string> args)
    : run_([&routine, args](int& acknowledged) { return routine.body_(args, acknowledged); }),
      routine_(&routine),
      args_(std::move(args)) {}

bool InterruptedOperation::killable() const {
#ifdef _WIN32
    return routine_ != nullptr;
#else
    return true;
#endif
}

int InterruptedOperation::run_killed_at(uint64_t k, const std::string& counted_under) const {
    if (routine_) {
        std::vector<std::string> args{std::to_string(k), counted_under};
        args.insert(args.end(), args_.begin(), args_.end());
        return routine_->child_.run(args);
    }
#ifdef _WIN32
    // Lies below kRanThrough, so a caller that skipped killable() fails its assertion.
    return -1;
#else
    return run_in_child([&] { run_until_killed(k, counted_under, run_); });
#endif
}

void interrupt_anywhere(const InterruptedFiles& files, const std::function<void(const Interruption&)>& prepare,
                        const InterruptedOperation& operation, const std::function<void(const Interruption&)>& check) {
    std::vector<Interruption::Kind> kinds;
    if (operation.killable()) kinds.push_back(Interruption::Kind::killed);
    kinds.push_back(Interruption::Kind::power_lost);
    for (Interruption::Kind kind : kinds) {
        // Kills count operations from 1, while a power loss after 0 changes is a case of its own.
        // With three counted operations, kills run at k = 1, 2 and 3, and the run at k = 4
        // finishes.
        for (uint64_t k = kind == Interruption::Kind::killed ? 1 : 0;; ++k) {
            Interruption run{kind, k};
            SCOPED_TRACE(run.where());
            prepare(run);
            // A fatal assertion inside prepare returns only from prepare, so it has to be noticed
            // here.
            if (::testing::Test::HasFatalFailure()) return;
            if (kind == Interruption::Kind::power_lost) {
                // Lives only in this block, so it is already destroyed when check looks at the
                // files.
                PowerCut power(files.root);
                power.lose_power_after(k);
                ::testing::internal::CaptureStdout();
                const bool succeeded = operation.run(run.acknowledged);
                (void)::testing::internal::GetCapturedStdout();
                run.finished = !power.power_lost();
                power.power_cut();
                // Failing is acceptable once the power is gone; success is demanded only of the
                // run that kept it.
                if (run.finished) {
                    EXPECT_TRUE(succeeded) << "the operation failed with the power on";
                }
            } else {
                const int status = operation.run_killed_at(k, files.kills_counted_under);
                // Lower values mean that the operation itself failed or that the child did not
                // exit normally, so no count can be read from them.
                ASSERT_GE(status, kRanThrough) << "child status " << status;
                run.finished = status < kKilled;
                run.acknowledged = status - (run.finished ? kRanThrough : kKilled);
            }
            check(run);
            if (::testing::Test::HasFatalFailure() || run.finished) break;
        }
        // The break above also follows a finished run; only a fatal failure may skip the next
        // kind.
        if (::testing::Test::HasFatalFailure()) return;
    }
}

}  // namespace norvex::testing

// Failure tests of operations that write files: one file operation fails with "boom" through the fault
// hook (sys/fault.hpp), and the operation must name the step it failed at. A step is told apart by the
// kind of operation, the end of its path and the occurrence of that kind on that path.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "sys/fault.hpp"

namespace norvex::testing {

// A step of an operation and the text the operation's error starts with when the step fails: the
// occurrence-th operation of kind op on a path that ends with path_end.
struct StepText {
    sys::FileOp op;
    std::string_view path_end;
    int occurrence;
    std::string_view text;
};

// Fails one file operation with "boom" while it lives: the k-th one (counted from 1), or the one a step
// names. Then tells which it was.
class FailingStep {
public:
    explicit FailingStep(uint64_t k);
    explicit FailingStep(const StepText& step);
    FailingStep(const FailingStep&) = delete;
    FailingStep& operator=(const FailingStep&) = delete;

    // Whether the operation came as far as the failing one.
    bool reached() const { return failed_.has_value(); }
    sys::FileOp op() const { return failed_->op; }
    const std::string& path() const { return failed_->path; }
    // Whether an operation of this kind ran before the failing one.
    bool ran_before(sys::FileOp op) const;
    // The step of steps that failed; nothing when none names it.
    const StepText* step_in(std::span<const StepText> steps) const;
    // "3 write /x/overlay.wal #2": the failing operation's number, kind, path and occurrence.
    std::string where() const;

private:
    struct Failed {
        uint64_t number;
        sys::FileOp op;
        std::string path;
        int occurrence;
    };

    // Counts site; whether it is the one to fail.
    bool fails(const sys::FaultSite& site);

    std::function<bool(const sys::FaultSite&, int occurrence)> chosen_;
    std::map<std::pair<sys::FileOp, std::string>, int> occurrences_;
    uint64_t seen_ = 0;
    std::set<sys::FileOp> ran_;
    std::optional<Failed> failed_;
    sys::ScopedFaultHook hook_;
};

}  // namespace norvex::testing

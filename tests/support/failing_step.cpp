/*
 * Counts file operations as the fault hook reports them and makes one of them fail. Each
 * constructor supplies a different test for the chosen operation; both hooks go through fails(),
 * which updates the counters and records the failure that the query methods read afterwards.
 */
#include "support/failing_step.hpp"

namespace norvex::testing {

FailingStep::FailingStep(uint64_t k)
    : chosen_([this, k](const sys::FaultSite&, int) { return seen_ == k; }),
      hook_([this](const sys::FaultSite& site) -> std::optional<std::string> {
          if (fails(site)) return "boom";
          return std::nullopt;
      }) {}

FailingStep::FailingStep(const StepText& step)
    : chosen_([step](const sys::FaultSite& site, int occurrence) {
          return site.op == step.op && site.path.ends_with(step.path_end) && occurrence == step.occurrence;
      }),
      hook_([this](const sys::FaultSite& site) -> std::optional<std::string> {
          if (fails(site)) return "boom";
          return std::nullopt;
      }) {}

bool FailingStep::fails(const sys::FaultSite& site) {
    // Counted per pair of kind and exact path, so a second write to one path is occurrence 2 while
    // a first write elsewhere is 1.
    const int occurrence = ++occurrences_[{site.op, std::string(site.path)}];
    // Must come before chosen_, which compares seen_ with k: the first operation is number 1.
    ++seen_;
    if (failed_ || !chosen_(site, occurrence)) {
        if (!failed_) ran_.insert(site.op);
        return false;
    }
    failed_ = Failed{seen_, site.op, std::string(site.path), occurrence};
    return true;
}

bool FailingStep::ran_before(sys::FileOp op) const { return ran_.contains(op); }

const StepText* FailingStep::step_in(std::span<const StepText> steps) const {
    for (const StepText& step : steps) {
        // Reads failed_ unchecked, so reached() must be true first.
        if (step.op == failed_->op && failed_->path.ends_with(step.path_end) && step.occurrence == failed_->occurrence)
            return &step;
    }
    return nullptr;
}

std::string FailingStep::where() const {
    return std::to_string(failed_->number) + " " + std::string(sys::file_op_name(failed_->op)) + " " + failed_->path + " #" +
           std::to_string(failed_->occurrence);
}

}  // namespace norvex::testing

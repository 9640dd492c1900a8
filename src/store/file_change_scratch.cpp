/*
 * Grows the shared scratch lists ahead of use: a build locks the one process-wide instance and
 * requests room beyond what each list already holds.
 */
#include "store/file_change_scratch.hpp"

namespace norvex {
namespace {

template <class T>
void reserve_more(std::vector<T>& list, size_t more) {
    // Counts from size, not capacity: asking twice for 10,000 on an empty list reserves once, and
    // nothing shrinks.
    list.reserve(list.size() + more);
}

}  // namespace

void FileChangeScratch::reserve_more(size_t items, size_t entries) {
    // The namespace qualifier is needed because the member of the same name hides the template
    // here.
    norvex::reserve_more(change_indexes, items);
    norvex::reserve_more(base_entries, items);
    norvex::reserve_more(replay, items);
    norvex::reserve_more(entry_mutations, items);
    norvex::reserve_more(file_creates, items);
    norvex::reserve_more(new_names, items);
    norvex::reserve_more(entry_batch, entries);
}

SharedFileChangeScratch& file_change_scratch() {
    // Never destroyed: threads that outlive main's return may still use it.
    static SharedFileChangeScratch* const shared = new SharedFileChangeScratch;
    return *shared;
}

void reserve_scratch_for_build() {
    SharedFileChangeScratch& shared = file_change_scratch();
    MutexLock lock(shared.mutex);
    shared.scratch.reserve_more(kScratchReserveItems, kScratchReserveEntries);
}

}  // namespace norvex

/*
 * Sends volume calls to the installed override or, without one, to the platform's backend.
 * open_volume pairs the returned token with its backend, so later control calls and the close go
 * there even if the override has changed.
 */
#include "sys/volume.hpp"

#include <atomic>

namespace norvex::sys {

namespace {

std::atomic<VolumeBackend*> g_override{nullptr};

VolumeBackend& current_backend() {
    VolumeBackend* installed = g_override.load(std::memory_order_acquire);
    return installed ? *installed : platform_volume_backend();
}

}  // namespace

VolumeHandle& VolumeHandle::operator=(VolumeHandle&& other) noexcept {
    // Without this test, self-assignment would close the handle it is about to keep.
    if (this != &other) {
        if (backend_) backend_->close(handle_);
        // A null backend_ marks the source as empty, so its destructor closes nothing.
        backend_ = std::exchange(other.backend_, nullptr);
        handle_ = other.handle_;
    }
    return *this;
}

VolumeHandle::~VolumeHandle() {
    if (backend_) backend_->close(handle_);
}

// Needs a handle that has not been moved from, as backend_ is used unchecked.
Win32Result<size_t> VolumeHandle::query_journal(std::span<char, kJournalDataSize> output) {
    return backend_->control(handle_, VolumeControl::query_journal, {}, output);
}

Win32Result<size_t> VolumeHandle::enum_records(std::span<const char, kEnumDataSize> input, std::span<char> output) {
    return backend_->control(handle_, VolumeControl::enum_records, input, output);
}

Win32Result<size_t> VolumeHandle::read_journal(std::span<const char, kReadJournalDataSize> input,
                                               std::span<char> output) {
    return backend_->control(handle_, VolumeControl::read_journal, input, output);
}

Win32Result<VolumeInformation> volume_information(char letter) { return current_backend().information(letter); }

Win32Result<VolumeHandle> open_volume(char letter, VolumeAccess access) {
    // Looked up once, so the token and the stored pointer belong to the same backend.
    VolumeBackend& backend = current_backend();
    auto handle = backend.open(letter, access);
    if (!handle) return Win32Result<VolumeHandle>::failure(handle.error_code());
    return VolumeHandle(&backend, *handle);
}

ScopedVolumeBackend::ScopedVolumeBackend(VolumeBackend& backend)
    : previous_(g_override.exchange(&backend, std::memory_order_acq_rel)) {}

// Nested overrides must end in reverse order: with A then B installed, dropping B brings back A.
ScopedVolumeBackend::~ScopedVolumeBackend() { g_override.store(previous_, std::memory_order_release); }

}  // namespace norvex::sys

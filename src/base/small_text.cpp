/*
 * Manages the storage of SmallText, where the size alone decides whether the bytes are inline or
 * in an owned heap block.
 */
#include "base/small_text.hpp"

#include <cstring>
#include <utility>

namespace norvex {

SmallText::SmallText(std::string_view text) : size_(text.size()) {
    if (is_inline()) {
        std::memcpy(inline_, text.data(), text.size());
    } else {
        heap_ = new char[text.size()];
        std::memcpy(heap_, text.data(), text.size());
    }
}

SmallText::SmallText(SmallText&& other) noexcept : size_(other.size_) {
    // The union shares these bytes, so one copy moves either the inline text or the heap pointer.
    std::memcpy(inline_, other.inline_, kInlineCapacity);
    // Size 0 counts as inline, so the source's destructor will not free the block.
    other.size_ = 0;
}

SmallText& SmallText::operator=(const SmallText& other) {
    // Copies first: if the allocation throws, the old text is still intact.
    if (this != &other) *this = SmallText(other);
    return *this;
}

SmallText& SmallText::operator=(SmallText&& other) noexcept {
    if (this != &other) {
        release();
        size_ = std::exchange(other.size_, 0);
        std::memcpy(inline_, other.inline_, kInlineCapacity);
    }
    return *this;
}

void SmallText::release() noexcept {
    if (!is_inline()) delete[] heap_;
    size_ = 0;
}

}  // namespace norvex

// SmallText: an immutable UTF-8 text that keeps up to 24 bytes inside the object and puts longer ones in a
// heap block of their exact size, so that the short names that make up most of a journal batch or an
// overlay cost no allocation of their own. A value type: copies are deep, moves steal the heap block.
// Not synchronised; share a const one freely.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace norvex {

class SmallText {
public:
    static constexpr size_t kInlineCapacity = 24;

    SmallText() noexcept : inline_{} {}
    SmallText(std::string_view text);
    SmallText(const char* text) : SmallText(std::string_view(text)) {}
    SmallText(const std::string& text) : SmallText(std::string_view(text)) {}
    SmallText(const SmallText& other) : SmallText(other.view()) {}
    SmallText(SmallText&& other) noexcept;
    SmallText& operator=(const SmallText& other);
    SmallText& operator=(SmallText&& other) noexcept;
    ~SmallText() { release(); }

    std::string_view view() const noexcept { return {data(), size_}; }
    operator std::string_view() const noexcept { return view(); }
    const char* data() const noexcept { return is_inline() ? inline_ : heap_; }
    size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    bool is_inline() const noexcept { return size_ <= kInlineCapacity; }

    // One overload for every right side that converts to a view, SmallText included.
    friend bool operator==(const SmallText& a, std::string_view b) noexcept { return a.view() == b; }

private:
    void release() noexcept;

    union {
        char inline_[kInlineCapacity];
        char* heap_;
    };
    size_t size_ = 0;
};

}  // namespace norvex

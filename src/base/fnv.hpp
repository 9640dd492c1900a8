// FNV-1a 64: the hash of file checksums, exclude-rule sets and generation ids, printed as 16 lower-case
// hexadecimal digits. Serial by construction: each byte waits for the previous multiply.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace norvex {

class Fnv1a64 {
public:
    static constexpr uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
    static constexpr uint64_t kPrime = 0x100000001b3ULL;

    void update(std::string_view bytes) {
        uint64_t h = state_;
        for (unsigned char byte : bytes) {
            h ^= byte;
            h *= kPrime;
        }
        state_ = h;
    }

    uint64_t value() const { return state_; }

private:
    uint64_t state_ = kOffsetBasis;
};

inline uint64_t fnv1a64(std::string_view bytes) {
    Fnv1a64 hash;
    hash.update(bytes);
    return hash.value();
}

// The 16-digit, zero-padded, lower-case form.
inline std::string hash_text(uint64_t value) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i) {
        text[static_cast<size_t>(i)] = kDigits[value & 0xF];
        value >>= 4;
    }
    return text;
}

inline std::string fnv1a64_text(std::string_view bytes) { return hash_text(fnv1a64(bytes)); }

}  // namespace norvex

// FrnMap: file reference number -> u32 index, open addressing with linear probing. Built once by a
// builder, then read by many threads at once without locks. Far lighter than a node-based map for the
// tens of millions of directories a volume can hold. Numbers can come from a file someone else wrote,
// so the hash is seeded once per process: numbers crafted to pile into one probe chain here do not.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace norvex {

// The hash seed of this process, drawn on first use.
uint64_t frn_hash_seed();

class FrnMap {
public:
    FrnMap() = default;
    explicit FrnMap(size_t expected) { reserve(expected); }

    void reserve(size_t expected) {
        size_t want = 16;
        while (want < expected * 2) want <<= 1;
        if (want > slots_.size()) rehash(want);
    }

    // A later insert of the same number replaces the earlier value.
    void insert_or_assign(uint64_t key, uint32_t value) {
        if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
        Slot& s = slots_[find_slot(key)];
        if (!s.used) {
            s.used = true;
            s.key = key;
            ++size_;
        }
        s.value = value;
    }

    // Removes the number, if present. The entries after it in its probe chain move up into the gap, so
    // that every lookup still meets its number before an empty slot.
    void erase(uint64_t key) {
        if (slots_.empty()) return;
        const size_t mask = slots_.size() - 1;
        size_t gap = find_slot(key);
        if (!slots_[gap].used) return;
        slots_[gap] = Slot{};
        --size_;
        for (size_t i = (gap + 1) & mask; slots_[i].used; i = (i + 1) & mask) {
            const size_t home = mix(slots_[i].key) & mask;
            // The entry may fill the gap when its home does not lie cyclically in (gap, i].
            const bool home_after_gap = gap <= i ? (gap < home && home <= i) : (gap < home || home <= i);
            if (home_after_gap) continue;
            slots_[gap] = slots_[i];
            slots_[i] = Slot{};
            gap = i;
        }
    }

    std::optional<uint32_t> find(uint64_t key) const {
        if (slots_.empty()) return std::nullopt;
        const Slot& s = slots_[find_slot(key)];
        if (!s.used) return std::nullopt;
        return s.value;
    }

    size_t size() const { return size_; }
    uint64_t memory_bytes() const { return slots_.capacity() * sizeof(Slot); }

    template <class F>
    void for_each(F&& f) const {
        for (const Slot& s : slots_)
            if (s.used) f(s.key, s.value);
    }

private:
    struct Slot {
        uint64_t key = 0;
        uint32_t value = 0;
        bool used = false;
    };

    uint64_t mix(uint64_t k) const {
        k ^= seed_;
        k ^= k >> 33;
        k *= 0xff51afd7ed558ccdULL;
        k ^= k >> 33;
        return k;
    }

    size_t find_slot(uint64_t key) const {
        const size_t mask = slots_.size() - 1;
        size_t i = mix(key) & mask;
        while (slots_[i].used && slots_[i].key != key) i = (i + 1) & mask;
        return i;
    }

    void rehash(size_t capacity) {
        std::vector<Slot> old;
        old.swap(slots_);
        slots_.assign(capacity, Slot{});
        size_ = 0;
        for (const Slot& s : old)
            if (s.used) insert_or_assign(s.key, s.value);
    }

    std::vector<Slot> slots_;
    size_t size_ = 0;
    uint64_t seed_ = frn_hash_seed();
};

}  // namespace norvex

/*
 * Joins two random draws into one seed, initialised once even when threads race.
 */
#include "db/frn_map.hpp"

#include <random>

namespace norvex {

uint64_t frn_hash_seed() {
    static const uint64_t seed = [] {
        std::random_device random;
        return (uint64_t{random()} << 32) ^ random();
    }();
    return seed;
}

}  // namespace norvex

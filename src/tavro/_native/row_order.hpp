// The seeded order in which a shuffled conversion takes its rows. Written out
// in full (splitmix64, an unbiased bounded draw, Fisher-Yates) rather than
// taken from <random>, whose distributions differ between standard libraries:
// the same seed must give the same shards on every machine and in every
// driver (the engine and the Beam pipeline). No Python here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <numeric>
#include <utility>
#include <vector>

namespace tavro::core {

// splitmix64 (Steele, Lea and Flood): every seed, zero included, is a good start.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    return z ^ (z >> 31);
  }

  // Uniform in [0, bound) for bound >= 1: draws below 2^64 mod bound are
  // redrawn, so every remainder is equally likely.
  std::uint64_t below(std::uint64_t bound) {
    const std::uint64_t skip = (0 - bound) % bound;
    std::uint64_t x;
    do x = next();
    while (x < skip);
    return x % bound;
  }

 private:
  std::uint64_t state_;
};

// Puts items in the seeded order: afterwards items[i] is the one that stood
// at shuffled_order(size, seed)[i]. Fisher-Yates from the last place down.
// Shuffling the rows' own entries (a scratch file's index, say) spares the
// separate order.
template <class Item>
void shuffle_in_place(std::vector<Item>& items, std::uint64_t seed) {
  SplitMix64 generator(seed);
  for (std::size_t i = items.size(); i > 1; --i)
    std::swap(items[i - 1], items[generator.below(i)]);
}

// A permutation of 0 .. count-1: order[i] is the position, in file order, of
// the row taken i-th.
inline std::vector<std::size_t> shuffled_order(std::size_t count, std::uint64_t seed) {
  std::vector<std::size_t> order(count);
  std::iota(order.begin(), order.end(), std::size_t{0});
  shuffle_in_place(order, seed);
  return order;
}

}  // namespace tavro::core

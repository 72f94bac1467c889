// Stress of the decoders' memory budget: many threads lease random sizes, some
// larger than the whole budget. What is held at once never exceeds the budget,
// except by one oversized lease held alone, and no lease waits for ever. Built
// plain and with -fsanitize=thread by tests/test_image_codec.py, whose
// time-out catches a hang.
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "tavro/_native/memory_budget.hpp"

int main() {
  constexpr std::uint64_t total = 1000, largest = 1500;
  tavro::core::MemoryBudget budget(total);
  // What the leases hold, counted while each is held: a part of what the
  // budget counts, so it breaks the rule only if the budget does.
  std::mutex mutex;
  std::uint64_t held = 0;
  int leases = 0;
  bool broken = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      std::mt19937 random(t);
      std::uniform_int_distribution<std::uint64_t> size(1, largest);
      for (int i = 0; i < 3000; ++i) {
        const std::uint64_t bytes = size(random);
        tavro::core::BudgetLease lease(&budget, bytes);
        {
          std::lock_guard<std::mutex> lock(mutex);
          held += bytes;
          ++leases;
          if (held > total && leases > 1) broken = true;
        }
        std::this_thread::yield();
        std::lock_guard<std::mutex> lock(mutex);
        held -= bytes;
        --leases;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::printf("peak %llu of a budget of %llu%s\n", static_cast<unsigned long long>(budget.peak()),
              static_cast<unsigned long long>(total), broken ? ": exceeded" : "");
  return broken ? 1 : 0;
}

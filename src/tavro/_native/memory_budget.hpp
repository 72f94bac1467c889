// A budget of bytes shared by the threads that decode images, so that the
// pixels in flight stay bounded whatever the images declare. No Python here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <utility>

namespace tavro::core {

// One clear default for the engine: 1 GiB of decoded image data in flight.
constexpr std::uint64_t default_memory_budget = 1ULL << 30;

class MemoryBudget {
 public:
  explicit MemoryBudget(std::uint64_t total) : total_(total) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Waits until `bytes` fit beside what others hold. A request larger than
  // the whole budget is let in alone when nothing else is held, so no
  // request waits for ever. Bytes that fit are taken without a lock: every
  // row takes some, on every worker.
  void acquire(std::uint64_t bytes) {
    if (try_take(bytes)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    // Counted before the last look, so that a release after it wakes us.
    waiters_.fetch_add(1);
    freed_.wait(lock, [&] { return try_take(bytes); });
    waiters_.fetch_sub(1);
  }
  void release(std::uint64_t bytes) {
    held_.fetch_sub(bytes);
    if (waiters_.load() == 0) return;
    { std::lock_guard<std::mutex> lock(mutex_); }
    freed_.notify_all();
  }
  // Takes `bytes` if they fit now; never waits.
  bool try_acquire(std::uint64_t bytes) { return try_take(bytes); }
  std::uint64_t total() const { return total_; }
  // The most ever held at once, for tests and benchmarks.
  std::uint64_t peak() const { return peak_.load(); }

 private:
  bool try_take(std::uint64_t bytes) {
    std::uint64_t held = held_.load();
    while (held == 0 || held + bytes <= total_) {
      if (held_.compare_exchange_weak(held, held + bytes)) {
        for (std::uint64_t peak = peak_.load(); peak < held + bytes;)
          if (peak_.compare_exchange_weak(peak, held + bytes)) break;
        return true;
      }
    }
    return false;
  }

  const std::uint64_t total_;
  std::atomic<std::uint64_t> held_{0};
  std::atomic<std::uint64_t> peak_{0};
  std::atomic<int> waiters_{0};
  std::mutex mutex_;
  std::condition_variable freed_;
};

// Bytes held from a budget until the lease goes; no budget holds nothing.
class BudgetLease {
 public:
  BudgetLease() = default;
  BudgetLease(MemoryBudget* budget, std::uint64_t bytes) : budget_(budget), bytes_(bytes) {
    if (budget_) budget_->acquire(bytes_);
  }
  explicit BudgetLease(MemoryBudget* budget) : budget_(budget) {}
  BudgetLease(BudgetLease&& other) noexcept
      : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
  BudgetLease& operator=(BudgetLease other) noexcept {
    std::swap(budget_, other.budget_);
    std::swap(bytes_, other.bytes_);
    return *this;
  }
  ~BudgetLease() {
    if (budget_) budget_->release(bytes_);
  }
  // Holds `more` bytes besides. When they do not fit now, the whole is let go
  // and asked for again: waiting while holding part could deadlock two
  // holders that each wait for the other's part.
  void grow(std::uint64_t more) {
    if (!budget_ || budget_->try_acquire(more)) {
      bytes_ += more;
      return;
    }
    budget_->release(bytes_);
    bytes_ += more;
    budget_->acquire(bytes_);
  }

 private:
  MemoryBudget* budget_ = nullptr;
  std::uint64_t bytes_ = 0;
};

}  // namespace tavro::core

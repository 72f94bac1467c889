// The conversion engine's plain C++ half: what a row becomes, where records
// go, and the pipeline that converts rows on worker threads and commits them
// in row order. No Python here.
#pragma once

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tavro/_native/file_io.hpp"
#include "tavro/_native/image_codec.hpp"
#include "tavro/_native/tfrecord.hpp"

namespace tavro::core {

// One selected row of the dataset, ready for a worker.
struct RowTask {
  long long position = 0;  // among the rows of the run; labels may repeat
  long long label = 0;
  std::string path;  // as the file system takes it
  bool png = false;
  bool train = false;
  bool failed_early = false;   // the glue has already found why it fails
  long long class_label = -1;  // -1: the class is not in class_names
  int shard_output = -1;
  int statistics_output = -1;  // training rows only
  const ImageSettings* image_settings = nullptr;  // the run's, shared by its rows
};

struct RowOutcome {
  enum class Failure { none, early, image, class_missing };
  Failure failure = Failure::none;
  RowError error;
  FramedRecord image_record;       // empty when the row failed
  FramedRecord statistics_record;  // training rows only
};

// What a row becomes, in the order the reference conversion finds failures:
// the image first, then the class. `scratch` is the calling worker's own.
inline RowOutcome convert_row(const RowTask& task, RowScratch& scratch) {
  RowOutcome outcome;
  if (task.failed_early) {
    outcome.failure = RowOutcome::Failure::early;
    return outcome;
  }
  StoredImage image;
  outcome.error = stored_image(task.path.c_str(), task.png, *task.image_settings, image, scratch);
  if (outcome.error) {
    outcome.failure = RowOutcome::Failure::image;
    return outcome;
  }
  if (task.class_label < 0) {
    outcome.failure = RowOutcome::Failure::class_missing;
    return outcome;
  }
  if (task.train)
    outcome.statistics_record = framed_record(statistics_record(image.height, image.width));
  outcome.image_record = framed_image_record(std::move(image.bytes), image.height, image.width,
                                             image.depth, task.class_label);
  return outcome;
}

inline RowOutcome convert_row(const RowTask& task) {
  RowScratch scratch;
  return convert_row(task, scratch);
}

// Where committed records go: one output per file, numbered as added. Only
// the thread holding the pipeline's commit role calls them.
class Outputs {
 public:
  virtual ~Outputs() = default;
  // False when the record could not be stored; the outputs keep why.
  virtual bool append(int output, const FramedRecord& record) = 0;
  // Called after each run of appends: what is held back goes out now.
  virtual bool flush() { return true; }
};

// Files created (or emptied) when added; the first write error is kept.
// Small records are gathered into one write per file and commit pass, a large
// one goes out with them in one gather write, its bytes never copied.
class FileOutputs : public Outputs {
 public:
  // Returns the output's number, or -1 with errno set. A link in the file's
  // place is refused (ELOOP), not followed.
  int add(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                             0666));
    if (!fd) return -1;
    files_.push_back({std::move(fd), path, {}, {}, 0, 0});
    return static_cast<int>(files_.size()) - 1;
  }
  bool append(int output, const FramedRecord& record) override {
    if (error_) return false;
    File& file = files_[static_cast<std::size_t>(output)];
    if (record.body.size() >= gather_size) {
      iovec pieces[4] = {{file.pending.data(), file.pending.size()},
                         {const_cast<char*>(record.head.data()), record.head.size()},
                         {const_cast<char*>(record.body.data()), record.body.size()},
                         {const_cast<char*>(record.tail.data()), record.tail.size()}};
      if (!written(file, write_all(file.fd.get(), pieces, 4), file.pending.size() + record.size())) return false;
      file.pending.clear();
    } else {
      if (file.pending.empty()) pending_.push_back(output);
      file.pending += record.head;
      file.pending += record.body;
      file.pending += record.tail;
      if (file.pending.size() >= pending_size && !write_pending(file)) return false;
    }
    file.summary.add(record);
    return true;
  }
  bool flush() override {
    if (error_) return false;
    for (int output : pending_) {
      File& file = files_[static_cast<std::size_t>(output)];
      if (!file.pending.empty() && !write_pending(file)) break;
    }
    pending_.clear();
    return !error_;
  }
  // The first error met, with its path; 0 if none.
  int error(std::string& path) const {
    path = error_path_;
    return error_;
  }
  // What has been appended to an output: records, bytes and their CRC-32C.
  struct Summary {
    long long records = 0;
    std::uint64_t bytes = 0;
    std::uint32_t crc32c = 0;
    void add(const FramedRecord& record) {
      ++records;
      bytes += record.size();
      if (record.size() < combine_above) {
        for (const std::string* piece : {&record.head, &record.body, &record.tail})
          crc32c = crc32c_extend(crc32c, *piece);
      } else {
        crc32c = crc32c_combine(crc32c, record.crc32c, record.size());
      }
    }
  };
  const Summary& summary(int output) const { return files_[static_cast<std::size_t>(output)].summary; }
  // Writes what is held back and closes every file; returns the first error
  // met, with its path.
  int close(std::string& path) {
    flush();
    // The rest of every file goes to the disk at once, while the run's last
    // steps go on: the commit's sync then waits for less.
    for (File& file : files_) start_writeback(file, 0);
    for (File& file : files_) {
      if (int error = file.fd.close(); error && !error_) {
        error_ = error;
        error_path_ = file.path;
      }
    }
    return error(path);
  }

 private:
  // Records of this size and over are written from where they lie.
  static constexpr std::size_t gather_size = 16 << 10;
  // Held-back bytes of a file are written once they reach this size.
  static constexpr std::size_t pending_size = 64 << 10;

  struct File {
    FileDescriptor fd;
    std::string path;
    Summary summary;
    std::string pending;  // appended, not yet written
    std::uint64_t written = 0;
    std::uint64_t written_back = 0;  // bytes handed to the disk so far
  };

  bool write_pending(File& file) {
    iovec piece{file.pending.data(), file.pending.size()};
    if (!written(file, write_all(file.fd.get(), &piece, 1), file.pending.size())) return false;
    file.pending.clear();
    return true;
  }
  bool written(File& file, int error, std::size_t bytes) {
    if (error) {
      if (!error_) {
        error_ = error;
        error_path_ = file.path;
      }
      return false;
    }
    file.written += bytes;
    start_writeback(file);
    return true;
  }

  // The commit syncs every file; handing the bytes to the disk as they come
  // leaves that sync little to wait for.
  static void start_writeback(File& file, std::uint64_t step = 1 << 20) {
#if defined(__linux__)
    if (file.written == file.written_back || file.written - file.written_back < step) return;
    ::sync_file_range(file.fd.get(), static_cast<off_t>(file.written_back),
                      static_cast<off_t>(file.written - file.written_back),
                      SYNC_FILE_RANGE_WRITE);
    file.written_back = file.written;
#else
    (void)file;
    (void)step;
#endif
  }
  std::deque<File> files_;
  std::vector<int> pending_;  // outputs holding bytes back
  int error_ = 0;
  std::string error_path_;
};

class MemoryOutputs : public Outputs {
 public:
  int add() {
    buffers.emplace_back();
    return static_cast<int>(buffers.size()) - 1;
  }
  bool append(int output, const FramedRecord& record) override {
    try {
      std::string& buffer = buffers[static_cast<std::size_t>(output)];
      buffer += record.head;
      buffer += record.body;
      buffer += record.tail;
      return true;
    } catch (const std::bad_alloc&) {
      return false;  // the only way appending to memory fails
    }
  }
  std::deque<std::string> buffers;
};

// Rows are submitted in row order and converted on `workers` threads, at most
// `window` at a time; each is committed (its records appended to its outputs)
// as soon as every earlier row is, so no row waits for a batch and every
// output receives its records in row order. The first output that fails ends
// the run: no row is committed after it and the workers stop taking rows.
//
// One thread submits (try_submit, submit, drained, take_finished,
// with_outputs: the caller). Rows are handed over through a ring of slots and
// counters, without a lock: a worker sleeps only when no row has come for a
// while, and is woken only when one sleeps; the caller sleeps only when the
// window is full or it drains, and is woken once the rows it waits for are
// committed (or, draining, written: the outputs hold small records back and
// write them every few hundred rows, or when the caller waits for them).
//
// One thread at a time holds the commit role. A thread that finishes a row
// while no one holds it takes it; the holder commits every row done in order,
// gives the role up and then looks at the next row again: a row finished
// meanwhile is seen either by its worker (the role is free) or by the holder
// (the row is done), so every finished row is committed by someone, and
// nobody waits on a commit lock.
class Pipeline {
 public:
  // Rows committed since the last take: how many, and the failed ones in order.
  struct Finished {
    long long count = 0;
    std::vector<std::pair<RowTask, RowOutcome>> failures;
    bool output_failed = false;
  };

  static constexpr std::uint64_t default_held_bytes = 64 << 20;

  // Throws std::system_error if a worker cannot be started, after ending the
  // ones that were. Workers stop taking rows while the records of rows done
  // but not yet committed (waiting behind a slower row) hold more than
  // `held_bytes`.
  Pipeline(Outputs& outputs, int workers, std::size_t window,
           std::uint64_t held_bytes = default_held_bytes)
      : outputs_(outputs), slots_(std::max<std::size_t>(window, 1)), held_cap_(held_bytes) {
    try {
      threads_.reserve(static_cast<std::size_t>(workers));
      for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& error) {
      const std::size_t started = threads_.size();
      stop();
      throw std::system_error(error.code(), "cannot start worker thread " +
                                                std::to_string(started + 1) + " of " +
                                                std::to_string(workers));
    } catch (...) {
      stop();
      throw;
    }
  }
  ~Pipeline() { stop(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // A window for `workers` threads: rows commit in order, so one slow row
  // (a PNG among small JPEGs) holds back every later one, and the window must
  // hold enough rows behind it to keep the other workers busy meanwhile. What
  // it costs is the records of those rows, held until their turn, which
  // `held_bytes` bounds whatever the images weigh.
  static std::size_t window_for(int workers) { return static_cast<std::size_t>(workers) * 128; }

  // Takes the row if a slot is free; the task is left alone otherwise.
  bool try_submit(RowTask& task) {
    if (output_failed_.load() || in_flight() >= slots_.size()) return false;
    queue(task);
    return true;
  }
  // Waits up to `milliseconds` for a free slot; false if none came or an
  // output failed. Call it without the interpreter lock. Once the window is
  // full it waits until half of it is free, so that the caller refills it in
  // one burst rather than waking for every row.
  bool submit(RowTask& task, int milliseconds) {
    const std::uint64_t submitted = submitted_.load(std::memory_order_relaxed);
    const std::uint64_t half = slots_.size() / 2;
    const std::uint64_t enough = submitted > half ? submitted - half : 0;
    if (!wait_for(committed_, commit_waiter_, enough, milliseconds) || output_failed_.load())
      return false;
    queue(task);
    return true;
  }
  // Takes tasks[0..count) in order while slots are free, waiting up to
  // `milliseconds` for room as submit does, and wakes the workers once: returns
  // how many it took (0 if none came or an output failed).
  std::size_t submit_batch(RowTask* tasks, std::size_t count, int milliseconds) {
    if (!output_failed_.load() && in_flight() >= slots_.size()) {
      const std::uint64_t submitted = submitted_.load(std::memory_order_relaxed);
      const std::uint64_t half = slots_.size() / 2;
      wait_for(committed_, commit_waiter_, submitted > half ? submitted - half : 0, milliseconds);
    }
    std::uint64_t sequence = submitted_.load(std::memory_order_relaxed);
    const std::uint64_t committed = committed_.load();
    std::size_t taken = 0;
    for (; !output_failed_.load() && taken < count && sequence - committed < slots_.size();
         ++taken, ++sequence)
      slots_[sequence % slots_.size()].task = std::move(tasks[taken]);
    if (taken) {
      submitted_.store(sequence);
      if (sleeping_workers_.load() > 0) wake_workers(taken > 1);
    }
    return taken;
  }
  // Waits up to `milliseconds` for every submitted row to be committed, or an
  // output to fail.
  bool drained(int milliseconds) {
    return wait_for(written_, write_waiter_, submitted_.load(std::memory_order_relaxed),
                    milliseconds);
  }
  Finished take_finished() {
    std::lock_guard<std::mutex> lock(finished_mutex_);
    Finished done = std::exchange(finished_, Finished());
    done.output_failed = output_failed_.load();
    return done;
  }
  // Runs `body` (which adds an output) holding the commit role, so that no
  // commit appends meanwhile; then commits what finished in the meantime.
  // May wait for a commit in progress: call it without the interpreter lock.
  template <class Body>
  auto with_outputs(Body&& body) {
    while (committing_.exchange(true)) {
      std::unique_lock<std::mutex> lock(sleep_mutex_);
      caller_wants_role_.store(true);
      caller_woken_.wait(lock, [&] { return !committing_.load(); });
      caller_wants_role_.store(false);
    }
    struct Release {
      Pipeline& pipeline;
      ~Release() { pipeline.commit(); }
    } release{*this};
    return body();
  }
  // Ends the workers; rows still queued are dropped (the conversion failed).
  void stop() {
    stopping_.store(true);
    wake_workers(true);
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  struct Slot {
    RowTask task;
    RowOutcome outcome;
    std::atomic<bool> done{false};
  };
  static constexpr std::uint64_t nobody_waits = ~std::uint64_t{0};
  // How long a side keeps looking before it sleeps: a wake-up costs each side
  // a few microseconds and often much more before the woken thread runs,
  // while small rows come and go every few microseconds.
  static constexpr std::chrono::microseconds spin_time{50};
  // Rows committed between two flushes of the outputs, at most.
  static constexpr std::uint64_t write_every = 256;

  std::uint64_t in_flight() const {
    return submitted_.load(std::memory_order_relaxed) - committed_.load();
  }
  bool failed_or_stopping() const { return output_failed_.load() || stopping_.load(); }

  // The caller's sleep until `count` reaches `target` or an output fails;
  // `waiter` tells the committing side what to wake it for.
  bool wait_for(const std::atomic<std::uint64_t>& count, std::atomic<std::uint64_t>& waiter,
                std::uint64_t target, int milliseconds) {
    auto ready = [&] { return output_failed_.load() || count.load() >= target; };
    if (spin_until(ready)) return true;
    waiter.store(target);
    // Rows committed but held back by the outputs are written now, by this
    // thread if the commit role is free, else by its holder, which looks at
    // the waiter after giving the role up.
    if (&waiter == &write_waiter_ && !committing_.exchange(true)) commit();
    std::unique_lock<std::mutex> lock(sleep_mutex_);
    const bool done = caller_woken_.wait_for(lock, std::chrono::milliseconds(milliseconds), ready);
    waiter.store(nobody_waits);
    return done;
  }

  // Wakes the caller if it waits for `count` to reach what it has reached;
  // once, not again for every later row.
  void wake_waiter(std::atomic<std::uint64_t>& waiter, std::uint64_t count) {
    std::uint64_t target = waiter.load();
    if (count >= target && waiter.compare_exchange_strong(target, nobody_waits)) wake_caller();
  }

  void queue(RowTask& task) {
    const std::uint64_t sequence = submitted_.load(std::memory_order_relaxed);
    // Free: its row was committed, which reset it, before committed_ moved on.
    slots_[sequence % slots_.size()].task = std::move(task);
    submitted_.store(sequence + 1);
    if (sleeping_workers_.load() > 0) wake_workers(false);
  }

  // Wakes one sleeping worker, or all of them; nothing when none sleeps.
  void wake_workers(bool all) {
    if (!all && sleeping_workers_.load() == 0) return;
    { std::lock_guard<std::mutex> lock(sleep_mutex_); }
    if (all)
      work_ready_.notify_all();
    else
      work_ready_.notify_one();
  }

  // The next row to convert, or false once the pipeline stops or an output
  // fails.
  bool take(std::uint64_t& sequence) {
    auto ready = [&] {
      return failed_or_stopping() ||
             (taken_.load() < submitted_.load() && held_.load() <= held_cap_);
    };
    for (;;) {
      if (failed_or_stopping()) return false;
      std::uint64_t taken = taken_.load();
      if (taken < submitted_.load() && held_.load() <= held_cap_) {
        if (taken_.compare_exchange_weak(taken, taken + 1)) {
          sequence = taken;
          return true;
        }
        continue;
      }
      if (spin_until(ready)) continue;
      // Counted as sleeping before the last look, so that a submitter that
      // queues a row, or a commit that lets go of records, after that look
      // sees this worker and wakes it.
      std::unique_lock<std::mutex> lock(sleep_mutex_);
      sleeping_workers_.fetch_add(1);
      work_ready_.wait(lock, ready);
      sleeping_workers_.fetch_sub(1);
    }
  }

  // Looks for `ready` for a while; false if it did not come.
  template <class Ready>
  static bool spin_until(Ready&& ready) {
    const auto end = std::chrono::steady_clock::now() + spin_time;
    for (int round = 1;; ++round) {
      if (ready()) return true;
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
      if (round % 64 == 0) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();  // a spinning thread gives way to one with work
      }
    }
  }

  void work() {
    RowScratch scratch;
    std::uint64_t sequence;
    while (take(sequence)) {
      // The slot is this thread's alone until it is marked done.
      Slot& slot = slots_[sequence % slots_.size()];
      try {
        slot.outcome = convert_row(slot.task, scratch);
      } catch (const std::bad_alloc&) {
        // An image too big for the memory left fails alone, as a row.
        slot.outcome = RowOutcome();
        slot.outcome.failure = RowOutcome::Failure::image;
        slot.outcome.error = RowError::os(ENOMEM);
      }
      held_.fetch_add(held_by(slot.outcome));
      slot.done.store(true);
      // The holder of the commit role looks at this row before it is gone.
      if (!committing_.load() && !committing_.exchange(true)) commit();
    }
  }

  // Called holding the commit role: commits every row ready in order, gives
  // the role up, and takes it again if the next row finished meanwhile.
  void commit() {
    for (;;) {
      commit_ready();
      committing_.store(false);
      if (caller_wants_role_.load()) wake_caller();
      const std::uint64_t next = committed_.load();
      const bool row_done = next != submitted_.load() && slots_[next % slots_.size()].done.load();
      const bool caller_waits = written_.load() < next && write_waiter_.load() <= next;
      if (output_failed_.load() || !(row_done || caller_waits)) return;
      if (committing_.exchange(true)) return;  // its new holder commits it
    }
  }

  static std::uint64_t held_by(const RowOutcome& outcome) {
    return outcome.image_record.size() + outcome.statistics_record.size();
  }

  void commit_ready() {
    std::uint64_t next = committed_.load(std::memory_order_relaxed);
    std::uint64_t written = written_.load(std::memory_order_relaxed);
    bool stored = true;
    while (!output_failed_.load(std::memory_order_relaxed) && next != submitted_.load()) {
      Slot& slot = slots_[next % slots_.size()];
      if (!slot.done.load()) break;
      RowOutcome& outcome = slot.outcome;
      if (!outcome.statistics_record.empty())
        stored = outputs_.append(slot.task.statistics_output, outcome.statistics_record);
      if (stored && !outcome.image_record.empty())
        stored = outputs_.append(slot.task.shard_output, outcome.image_record);
      if (!stored) break;
      {
        // Taken before the row counts as committed, so that a drained
        // pipeline has nothing left to take. Rarely contended: the caller
        // takes it once per many rows.
        std::lock_guard<std::mutex> lock(finished_mutex_);
        ++finished_.count;
        if (outcome.failure != RowOutcome::Failure::none)
          finished_.failures.emplace_back(std::move(slot.task), std::move(outcome));
      }
      const std::uint64_t let_go = held_by(slot.outcome);
      slot.outcome = RowOutcome();
      slot.done.store(false, std::memory_order_relaxed);
      // Workers that stopped for the records held may go on.
      if (const std::uint64_t held = held_.fetch_sub(let_go);
          held > held_cap_ && held - let_go <= held_cap_ && sleeping_workers_.load() > 0)
        wake_workers(true);
      committed_.store(++next);  // its slot is free
      wake_waiter(commit_waiter_, next);
      if (next - written >= write_every) {
        if (!(stored = write(next))) break;
        written = next;
      }
    }
    // The rest is held back unless the caller waits for it.
    if (stored && next != written && write_waiter_.load() <= next) stored = write(next);
    if (!stored) {
      output_failed_.store(true);
      wake_workers(true);
      wake_caller();
    }
  }

  // Lets the outputs write what they hold back; the caller may then count
  // rows up to `committed` as written, and touch the outputs once it has all.
  bool write(std::uint64_t committed) {
    if (!outputs_.flush()) return false;
    written_.store(committed);
    wake_waiter(write_waiter_, committed);
    return true;
  }

  void wake_caller() {
    { std::lock_guard<std::mutex> lock(sleep_mutex_); }
    caller_woken_.notify_all();
  }

  Outputs& outputs_;
  std::vector<Slot> slots_;
  // Each counter written by its own side, on a cache line of its own.
  alignas(64) std::atomic<std::uint64_t> submitted_{0};
  alignas(64) std::atomic<std::uint64_t> taken_{0};
  alignas(64) std::atomic<std::uint64_t> committed_{0};
  std::atomic<std::uint64_t> written_{0};  // committed, and flushed by the outputs
  alignas(64) std::atomic<bool> committing_{false};
  std::atomic<bool> output_failed_{false};
  // Bytes of records in slots, done and waiting for their commit.
  std::atomic<std::uint64_t> held_{0};
  const std::uint64_t held_cap_;
  std::atomic<bool> stopping_{false};
  // Sleeping and waking; the counts and targets are set before the last look
  // at the condition and read after the change that meets it.
  std::mutex sleep_mutex_;
  std::condition_variable work_ready_;
  std::condition_variable caller_woken_;
  std::atomic<int> sleeping_workers_{0};
  std::atomic<std::uint64_t> commit_waiter_{nobody_waits};  // rows committed the caller waits for
  std::atomic<std::uint64_t> write_waiter_{nobody_waits};   // rows written the caller waits for
  std::atomic<bool> caller_wants_role_{false};
  std::mutex finished_mutex_;
  Finished finished_;
  std::vector<std::thread> threads_;
};

}  // namespace tavro::core

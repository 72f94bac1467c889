// The conversion engine's plain C++ half: what a row becomes, where records
// go, and the pipeline that converts rows on worker threads and commits them
// in row order. No Python here.
#pragma once

#include <fcntl.h>
#include <unistd.h>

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
  std::string image_record;       // framed, empty when the row failed
  std::string statistics_record;  // framed, training rows only
};

// What a row becomes, in the order the reference conversion finds failures:
// the image first, then the class.
inline RowOutcome convert_row(const RowTask& task) {
  RowOutcome outcome;
  if (task.failed_early) {
    outcome.failure = RowOutcome::Failure::early;
    return outcome;
  }
  StoredImage image;
  outcome.error = stored_image(task.path.c_str(), task.png, *task.image_settings, image);
  if (outcome.error) {
    outcome.failure = RowOutcome::Failure::image;
    return outcome;
  }
  if (task.class_label < 0) {
    outcome.failure = RowOutcome::Failure::class_missing;
    return outcome;
  }
  append_framed(outcome.image_record, image_record(image.bytes, image.height, image.width,
                                                   image.depth, task.class_label));
  if (task.train)
    append_framed(outcome.statistics_record, statistics_record(image.height, image.width));
  return outcome;
}

// Where committed records go: one output per file, numbered as added.
class Outputs {
 public:
  virtual ~Outputs() = default;
  // False when the bytes could not be stored; the outputs keep why.
  virtual bool append(int output, const std::string& bytes) = 0;
};

// Files created (or emptied) when added; the first write error is kept.
class FileOutputs : public Outputs {
 public:
  // Returns the output's number, or -1 with errno set.
  int add(const std::string& path) {
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!fd) return -1;
    files_.push_back({std::move(fd), path, {}, 0});
    return static_cast<int>(files_.size()) - 1;
  }
  bool append(int output, const std::string& bytes) override {
    File& file = files_[static_cast<std::size_t>(output)];
    int error = write_all(file.fd.get(), bytes.data(), bytes.size());
    if (error && !error_) {
      error_ = error;
      error_path_ = file.path;
    }
    if (!error) {
      file.summary.add(bytes);
      start_writeback(file);
    }
    return !error;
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
    // Every append is one framed record.
    void add(const std::string& record) {
      ++records;
      bytes += record.size();
      crc32c = crc32c_extend(crc32c, record);
    }
  };
  const Summary& summary(int output) const { return files_[static_cast<std::size_t>(output)].summary; }
  // Closes every file; returns the first error met, with its path.
  int close(std::string& path) {
    for (File& file : files_) {
      if (int error = file.fd.close(); error && !error_) {
        error_ = error;
        error_path_ = file.path;
      }
    }
    return error(path);
  }

 private:
  struct File {
    FileDescriptor fd;
    std::string path;
    Summary summary;
    std::uint64_t written_back = 0;  // bytes handed to the disk so far
  };

  // The commit syncs every file; handing the bytes to the disk as they come
  // leaves that sync little to wait for.
  static void start_writeback(File& file) {
#if defined(__linux__)
    constexpr std::uint64_t step = 8 << 20;
    if (file.summary.bytes - file.written_back < step) return;
    ::sync_file_range(file.fd.get(), static_cast<off_t>(file.written_back),
                      static_cast<off_t>(file.summary.bytes - file.written_back),
                      SYNC_FILE_RANGE_WRITE);
    file.written_back = file.summary.bytes;
#else
    (void)file;
#endif
  }
  std::deque<File> files_;
  int error_ = 0;
  std::string error_path_;
};

class MemoryOutputs : public Outputs {
 public:
  int add() {
    buffers.emplace_back();
    return static_cast<int>(buffers.size()) - 1;
  }
  bool append(int output, const std::string& bytes) override {
    try {
      buffers[static_cast<std::size_t>(output)] += bytes;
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
// One thread at a time holds the commit role. A thread that finishes a row
// while no one holds it takes it, and the holder gives it up only after
// finding, under the same lock, that the next row is not done: so every
// finished row is committed by someone, and nobody waits on a commit lock.
class Pipeline {
 public:
  // Rows committed since the last take: how many, and the failed ones in order.
  struct Finished {
    long long count = 0;
    std::vector<std::pair<RowTask, RowOutcome>> failures;
    bool output_failed = false;
  };

  // Throws std::system_error if a worker cannot be started, after ending the
  // ones that were.
  Pipeline(Outputs& outputs, int workers, std::size_t window) : outputs_(outputs), slots_(window) {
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

  // Takes the row if a slot is free; the task is left alone otherwise.
  bool try_submit(RowTask& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (output_failed_ || submitted_ - committed_ >= slots_.size()) return false;
    queue(task);
    return true;
  }
  // Waits up to `milliseconds` for a free slot; false if none came or an
  // output failed. Call it without the interpreter lock. Once the window is
  // full it waits until half of it is free, so that the caller refills it in
  // one burst rather than waking for every row.
  bool submit(RowTask& task, int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!progress_.wait_for(
            lock, std::chrono::milliseconds(milliseconds),
            [&] { return output_failed_ || submitted_ - committed_ <= slots_.size() / 2; }) ||
        output_failed_)
      return false;
    queue(task);
    return true;
  }
  // Takes tasks[0..count) in order while slots are free, waiting up to
  // `milliseconds` for room as submit does, and wakes the workers once: returns
  // how many it took (0 if none came or an output failed).
  std::size_t submit_batch(RowTask* tasks, std::size_t count, int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!output_failed_ && submitted_ - committed_ >= slots_.size())
      progress_.wait_for(lock, std::chrono::milliseconds(milliseconds), [&] {
        return output_failed_ || submitted_ - committed_ <= slots_.size() / 2;
      });
    std::size_t taken = 0;
    for (; !output_failed_ && taken < count && submitted_ - committed_ < slots_.size(); ++taken) {
      Slot& slot = slots_[submitted_++ % slots_.size()];
      slot.task = std::move(tasks[taken]);
      slot.done = false;
    }
    if (taken > 1) work_ready_.notify_all();
    if (taken == 1) work_ready_.notify_one();
    return taken;
  }
  // Waits up to `milliseconds` for every submitted row to be committed, or an
  // output to fail.
  bool drained(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return progress_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [&] { return output_failed_ || committed_ == submitted_; });
  }
  Finished take_finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    Finished done = std::exchange(finished_, Finished());
    done.output_failed = output_failed_;
    return done;
  }
  // Runs `body` (which adds an output) holding the commit role, so that no
  // commit appends meanwhile; then commits what finished in the meantime.
  // May wait for a commit in progress: call it without the interpreter lock.
  template <class Body>
  auto with_outputs(Body&& body) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      commit_free_.wait(lock, [&] { return !committing_; });
      committing_ = true;
    }
    struct Release {
      Pipeline& pipeline;
      ~Release() { pipeline.commit(); }
    } release{*this};
    return body();
  }
  // Ends the workers; rows still queued are dropped (the conversion failed).
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    work_ready_.notify_all();
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
  }

 private:
  struct Slot {
    RowTask task;
    RowOutcome outcome;
    bool done = false;
  };

  void queue(RowTask& task) {
    Slot& slot = slots_[submitted_ % slots_.size()];
    slot.task = std::move(task);
    slot.done = false;
    ++submitted_;
    work_ready_.notify_one();
  }

  void work() {
    for (;;) {
      std::uint64_t sequence;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        work_ready_.wait(lock, [&] { return stopping_ || output_failed_ || taken_ < submitted_; });
        if (stopping_ || output_failed_) return;
        sequence = taken_++;
      }
      // The slot is this thread's alone until it is marked done.
      Slot& slot = slots_[sequence % slots_.size()];
      try {
        slot.outcome = convert_row(slot.task);
      } catch (const std::bad_alloc&) {
        // An image too big for the memory left fails alone, as a row.
        slot.outcome = RowOutcome();
        slot.outcome.failure = RowOutcome::Failure::image;
        slot.outcome.error = RowError::os(ENOMEM);
      }
      {
        std::lock_guard<std::mutex> lock(mutex_);
        slot.done = true;
        // The holder of the commit role looks at this row before giving it up.
        if (committing_) continue;
        committing_ = true;
      }
      commit();
    }
  }

  // Called holding the commit role: commits every row ready in order, then
  // gives the role up.
  void commit() {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t committed_before = committed_;
    for (;;) {
      if (output_failed_ || committed_ == submitted_) break;
      Slot& slot = slots_[committed_ % slots_.size()];
      if (!slot.done) break;
      lock.unlock();
      RowOutcome& outcome = slot.outcome;
      bool stored = true;
      if (!outcome.statistics_record.empty())
        stored = outputs_.append(slot.task.statistics_output, outcome.statistics_record);
      if (stored && !outcome.image_record.empty())
        stored = outputs_.append(slot.task.shard_output, outcome.image_record);
      lock.lock();
      if (!stored) {
        output_failed_ = true;
        work_ready_.notify_all();
      } else {
        ++finished_.count;
        if (outcome.failure != RowOutcome::Failure::none)
          finished_.failures.emplace_back(std::move(slot.task), std::move(outcome));
        slot.outcome = RowOutcome();
        slot.done = false;
        ++committed_;
      }
    }
    // once per pass, under the lock the waiters test their condition with
    if (committed_ != committed_before || output_failed_) progress_.notify_all();
    committing_ = false;
    commit_free_.notify_all();
  }

  Outputs& outputs_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable progress_;
  std::condition_variable commit_free_;
  std::uint64_t submitted_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t committed_ = 0;
  bool stopping_ = false;
  bool committing_ = false;
  bool output_failed_ = false;
  Finished finished_;
  std::vector<std::thread> threads_;
};

}  // namespace tavro::core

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
#include <thread>
#include <utility>
#include <vector>

#include "tavro/_native/file_io.hpp"
#include "tavro/_native/image_codec.hpp"
#include "tavro/_native/tfrecord.hpp"

namespace tavro::core {

// One selected row of the dataset, ready for a worker.
struct RowTask {
  long long label = 0;
  std::string path;  // as the file system takes it
  bool png = false;
  bool train = false;
  bool failed_early = false;   // the glue has already found why it fails
  long long class_label = -1;  // -1: the class is not in class_names
  int shard_output = -1;
  int statistics_output = -1;  // training rows only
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
  outcome.error = stored_image(task.path.c_str(), task.png, image);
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
  virtual void append(int output, const std::string& bytes) = 0;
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
  void append(int output, const std::string& bytes) override {
    File& file = files_[static_cast<std::size_t>(output)];
    if (int error = write_all(file.fd.get(), bytes.data(), bytes.size()); error && !error_) {
      error_ = error;
      error_path_ = file.path;
    }
    file.summary.add(bytes);
    start_writeback(file);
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
    path = error_path_;
    return error_;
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
  void append(int output, const std::string& bytes) override {
    buffers[static_cast<std::size_t>(output)] += bytes;
  }
  std::deque<std::string> buffers;
};

// Rows are submitted in row order and converted on `workers` threads, at most
// `window` at a time; each is committed (its records appended to its outputs)
// as soon as every earlier row is, so no row waits for a batch and every
// output receives its records in row order.
class Pipeline {
 public:
  // Rows committed since the last take: how many, and the failed ones in order.
  struct Finished {
    long long count = 0;
    std::vector<std::pair<RowTask, RowOutcome>> failures;
  };

  Pipeline(Outputs& outputs, int workers, std::size_t window) : outputs_(outputs), slots_(window) {
    for (int i = 0; i < workers; ++i) threads_.emplace_back([this] { work(); });
  }
  ~Pipeline() { stop(); }
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  // Takes the row if a slot is free; the task is left alone otherwise.
  bool try_submit(RowTask& task) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (submitted_ - committed_ >= slots_.size()) return false;
    queue(task);
    return true;
  }
  // Waits for a free slot; call it without the interpreter lock.
  void submit(RowTask& task) {
    std::unique_lock<std::mutex> lock(mutex_);
    progress_.wait(lock, [&] { return submitted_ - committed_ < slots_.size(); });
    queue(task);
  }
  // Waits up to `milliseconds` for every submitted row to be committed.
  bool drained(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return progress_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                              [&] { return committed_ == submitted_; });
  }
  Finished take_finished() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(finished_, Finished());
  }
  // Adding an output must not meet a commit that appends to another.
  template <class Body>
  auto with_outputs(Body&& body) {
    std::lock_guard<std::mutex> lock(commit_mutex_);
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
        work_ready_.wait(lock, [&] { return stopping_ || taken_ < submitted_; });
        if (stopping_) return;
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
      }
      commit();
    }
  }

  // Whoever finishes a row commits every row ready in order. A thread that
  // finds the commit lock taken leaves its row to the holder, who looks again
  // after letting go of the lock, so no finished row is left waiting.
  void commit() {
    for (;;) {
      if (!commit_mutex_.try_lock()) return;
      for (;;) {
        Slot* slot = ready_slot();
        if (!slot) break;
        RowOutcome& outcome = slot->outcome;
        if (!outcome.statistics_record.empty())
          outputs_.append(slot->task.statistics_output, outcome.statistics_record);
        if (!outcome.image_record.empty())
          outputs_.append(slot->task.shard_output, outcome.image_record);
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++finished_.count;
          if (outcome.failure != RowOutcome::Failure::none)
            finished_.failures.emplace_back(std::move(slot->task), std::move(outcome));
          slot->outcome = RowOutcome();
          slot->done = false;
          ++committed_;
        }
        progress_.notify_all();
      }
      commit_mutex_.unlock();
      if (!ready_slot()) return;
    }
  }

  Slot* ready_slot() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (committed_ == submitted_) return nullptr;
    Slot& slot = slots_[committed_ % slots_.size()];
    return slot.done ? &slot : nullptr;
  }

  Outputs& outputs_;
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable work_ready_;
  std::condition_variable progress_;
  std::uint64_t submitted_ = 0;
  std::uint64_t taken_ = 0;
  std::uint64_t committed_ = 0;
  bool stopping_ = false;
  Finished finished_;
  std::mutex commit_mutex_;
  std::vector<std::thread> threads_;
};

}  // namespace tavro::core

// A split's image records as a dataset: any record decoded to RGB pixels, and
// batches of them (resized, converted) made on worker threads a bounded number
// of batches ahead of the consumer. Which record fills which place of which
// batch is fixed before any thread starts, so the batches are the same for
// any number of threads. No Python here.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tavro/_native/image_decode.hpp"
#include "tavro/_native/image_resize.hpp"
#include "tavro/_native/record_index.hpp"

namespace tavro::core {

// The shards of a split, indexed: record i of the split is record i - first[k]
// of shard k, shard after shard.
class RecordSet {
 public:
  // Indexes every shard; empty on success, else the error for the shard named.
  struct OpenError {
    std::string path;
    IndexError error;
  };
  bool open(const std::vector<std::string>& paths, OpenError& failure) {
    shards_.resize(paths.size());
    first_.assign(1, 0);
    for (std::size_t k = 0; k < paths.size(); ++k) {
      shards_[k].path = paths[k];
      if (IndexError error = index_shard(shards_[k])) {
        failure = {paths[k], error};
        return false;
      }
      first_.push_back(first_.back() + shards_[k].offsets.size());
    }
    return true;
  }
  std::size_t size() const { return first_.back(); }

  // Where record i of the split lies: its shard and its place there.
  std::pair<const ShardIndex*, std::size_t> locate(std::size_t record) const {
    const auto after = std::upper_bound(first_.begin(), first_.end(), record);
    const std::size_t shard = static_cast<std::size_t>(after - first_.begin()) - 1;
    return {&shards_[shard], record - first_[shard]};
  }

 private:
  std::vector<ShardIndex> shards_;
  std::vector<std::size_t> first_;
};

// What one thread needs to read records, kept from one record to the next.
struct RecordScratch {
  std::string record;
  std::vector<unsigned char> pixels, row;
  RgbDecoder decoder;
};

// A record read and decoded: its pixels in scratch.pixels.
struct DecodedRecord {
  int height = 0, width = 0;
  long long label = 0;
};

// Reads record `index` of the split, checks it and decodes its image into
// scratch.pixels. Empty on success, else a message naming the file and record.
inline std::string decode_record(const RecordSet& records, std::size_t index,
                                 RecordScratch& scratch, DecodedRecord& decoded) {
  const auto [shard, place] = records.locate(index);
  auto where = [&](const std::string& what) {
    return shard->path + ": record " + std::to_string(place) + " (byte offset " +
           std::to_string(shard->offsets[place]) + "): " + what;
  };
  std::string_view message;
  if (std::string error = read_record(*shard, place, scratch.record, message); !error.empty())
    return where(error);
  ImageFields fields;
  if (std::string error = parse_image_fields(message, fields); !error.empty())
    return where(error);
  int height = 0, width = 0;
  if (std::string error = scratch.decoder.start(fields.image_raw, height, width); !error.empty())
    return where("cannot decode the image: " + error);
  if (fields.height != height || fields.width != width || fields.depth != 3) {
    scratch.decoder.abort();
    return where("decoded image shape differs from the stored height, width, depth (" +
                 std::to_string(height) + "x" + std::to_string(width) + "x3 against " +
                 std::to_string(fields.height) + "x" + std::to_string(fields.width) + "x" +
                 std::to_string(fields.depth) + ")");
  }
  scratch.pixels.resize(static_cast<std::size_t>(height) * width * 3);
  if (std::string error = scratch.decoder.finish(scratch.pixels.data(), scratch.row);
      !error.empty())
    return where("cannot decode the image: " + error);
  decoded = {height, width, fields.label};
  return {};
}

// How batches are made: the size images are resized to (0: kept as they
// are), the method, the crop, and the element type.
struct BatchShape {
  std::size_t batch_size = 1;
  int height = 0, width = 0;
  Interpolation interpolation = Interpolation::bilinear;
  bool crop = false;
  bool bytes = false;  // uint8 rather than float32
  std::size_t element_size() const { return bytes ? 1 : 4; }
};

// One batch under way: where its images go (resized batches are written in
// place), or each image on its own to be put together by the consumer.
struct Batch {
  std::size_t first = 0, count = 0;  // its places in the order
  unsigned char* images = nullptr;   // count * height * width * 3 elements, when resized
  long long* labels = nullptr;       // count labels
  std::vector<std::vector<unsigned char>> own;  // unresized: each image's elements
  std::vector<std::pair<int, int>> sizes;       // unresized: each image's size
  std::size_t left = 0;                         // places not yet done
  std::size_t error_place = SIZE_MAX;           // the first place that failed
  std::string error;
};

// Worker threads fill batches in the order they are handed over.
class BatchPipeline {
 public:
  BatchPipeline(const RecordSet& records, std::vector<std::uint64_t> order, BatchShape shape,
                int threads)
      : records_(records), order_(std::move(order)), shape_(shape) {
    for (int i = 0; i < std::max(1, threads); ++i) workers_.emplace_back([this] { work(); });
  }
  ~BatchPipeline() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
    }
    more_work_.notify_all();
    for (std::thread& worker : workers_) worker.join();
  }
  BatchPipeline(const BatchPipeline&) = delete;
  BatchPipeline& operator=(const BatchPipeline&) = delete;

  const BatchShape& shape() const { return shape_; }
  std::size_t records() const { return order_.size(); }

  // Hands over the batch of `count` places from `first`, with its buffers
  // (images unused when unresized), to be made on the threads.
  void submit(std::size_t first, std::size_t count, unsigned char* images, long long* labels) {
    std::lock_guard<std::mutex> lock(mutex_);
    Batch& batch = batches_.emplace_back();
    batch.first = first;
    batch.count = batch.left = count;
    batch.images = images;
    batch.labels = labels;
    if (!shape_.height) {
      batch.own.resize(count);
      batch.sizes.resize(count);
    }
    more_work_.notify_all();
  }

  // Waits for the oldest batch handed over and takes it out.
  Batch take() {
    std::unique_lock<std::mutex> lock(mutex_);
    batch_done_.wait(lock, [&] { return batches_.front().left == 0; });
    Batch batch = std::move(batches_.front());
    batches_.pop_front();
    --next_batch_;
    return batch;
  }

 private:
  void work() {
    RecordScratch scratch;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      more_work_.wait(lock, [&] { return stopping_ || next_batch_ < batches_.size(); });
      if (stopping_) return;
      // batches_ only grows at the back while a place is worked on, and the
      // front one leaves only once all its places are done: the pointer holds
      Batch* batch = &batches_[next_batch_];
      const std::size_t place = next_place_;
      if (++next_place_ == batch->count) {
        next_place_ = 0;
        ++next_batch_;
      }
      lock.unlock();
      std::string error = fill(*batch, place, scratch);
      lock.lock();
      if (!error.empty() && place < batch->error_place) {
        batch->error_place = place;
        batch->error = std::move(error);
      }
      if (--batch->left == 0) batch_done_.notify_all();
    }
  }

  std::string fill(Batch& batch, std::size_t place, RecordScratch& scratch) {
    DecodedRecord decoded;
    std::string error =
        decode_record(records_, order_[batch.first + place], scratch, decoded);
    if (!error.empty()) return error;
    batch.labels[place] = decoded.label;
    PixelView image{scratch.pixels.data(), decoded.height, decoded.width,
                    static_cast<std::size_t>(decoded.width) * 3};
    if (!shape_.height) {
      std::vector<unsigned char>& own = batch.own[place];
      const std::size_t elements = static_cast<std::size_t>(decoded.height) * decoded.width * 3;
      if (shape_.bytes) {
        own.swap(scratch.pixels);
      } else {
        own.resize(elements * 4);
        copy_image(image, reinterpret_cast<float*>(own.data()));
      }
      batch.sizes[place] = {decoded.height, decoded.width};
      return {};
    }
    if (shape_.crop) image = crop_to_aspect_ratio(image, shape_.height, shape_.width);
    const std::size_t elements = static_cast<std::size_t>(shape_.height) * shape_.width * 3;
    if (shape_.bytes)
      resize_image(image, shape_.height, shape_.width, shape_.interpolation,
                   batch.images + place * elements);
    else
      resize_image(image, shape_.height, shape_.width, shape_.interpolation,
                   reinterpret_cast<float*>(batch.images) + place * elements);
    return {};
  }

  const RecordSet& records_;
  const std::vector<std::uint64_t> order_;
  const BatchShape shape_;
  std::mutex mutex_;
  std::condition_variable more_work_, batch_done_;
  std::deque<Batch> batches_;      // handed over, not yet taken
  std::size_t next_batch_ = 0;     // in batches_: the first with places not yet begun
  std::size_t next_place_ = 0;     // in that batch
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tavro::core

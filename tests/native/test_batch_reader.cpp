// Batches made on worker threads: every place filled once, the same bytes for
// any number of threads, a damaged record reported in its own batch, and
// pipelines dropped with work still under way.
#include "tavro/_native/batch_reader.hpp"

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "check.hpp"

using namespace tavro::core;

namespace {

// Encodes a synthetic three-channel image whose pixels depend on column, row and seed, so records
// differ from one another. Sums wrap to a byte: i = 40, y = 2, seed = 1 gives 280 + 6 + 29 = 315,
// stored as 59. The encoder's calls return something true on failure, hence the negated checks.
std::string jpeg_of(int height, int width, int seed) {
  std::string out;
  codec_detail::JpegEncoder encoder(out);
  CHECK(!encoder.start(width, height, 3, 90, ""));
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (int i = 0; i < width * 3; ++i) row[i] = static_cast<unsigned char>(i * 7 + y * 3 + seed * 29);
    CHECK(!encoder.write_row(row.data()));
  }
  CHECK(!encoder.finish());
  return out;
}

// A shard of `count` image records, labelled with their place; record
// `damaged` (if any) has a byte of its data flipped.
std::string write_shard(const check::TempDir& dir, int count, int damaged = -1) {
  std::string file;
  for (int i = 0; i < count; ++i) {
    // Sizes vary from record to record and differ from the 12 x 16 that the batches ask for:
    // record 7 is 22 high and 29 wide.
    const int height = 20 + i % 5, width = 30 - i % 3;
    std::string framed;
    append_framed(framed, image_record(jpeg_of(height, width, i), height, width, 3, i));
    // The byte is flipped after framing, so the checksum stored in the frame no longer fits the
    // data.
    if (i == damaged) framed[framed.size() / 2] ^= 1;
    file += framed;
  }
  const std::string path = dir / "train-00001-of-00001.tfrecord";
  check::write_file(path, file);
  return path;
}

// A count of 4 gives 3, 2, 1, 0, an order in which place and record number are easy to tell apart.
std::vector<std::uint64_t> reversed(std::size_t count) {
  std::vector<std::uint64_t> order(count);
  for (std::size_t i = 0; i < count; ++i) order[i] = count - 1 - i;
  return order;
}

// Images and labels are laid out by place in the order, while errors holds one string per batch,
// empty when the batch succeeded.
struct Made {
  std::vector<float> images;
  std::vector<long long> labels;
  std::vector<std::string> errors;
};

// Runs a whole order through a pipeline, submitting and taking in turn. The output vectors reach
// full size before the first submit and are not resized later, because the workers write through
// raw pointers into them.
Made make(const RecordSet& records, std::vector<std::uint64_t> order, int threads,
          std::size_t batch_size, std::size_t ahead) {
  BatchShape shape;
  shape.batch_size = batch_size;
  shape.height = 12;
  shape.width = 16;
  const std::size_t image = 12 * 16 * 3, total = order.size();
  Made made;
  made.images.resize(total * image);
  made.labels.resize(total);
  BatchPipeline pipeline(records, std::move(order), shape, threads);
  std::size_t submitted = 0;
  for (std::size_t taken = 0; taken * batch_size < total; ++taken) {
    // Keeps up to ahead + 1 batches under way. With ahead = 3, batches 0 to 3 are submitted before
    // the first take and one more after each; with 0, each batch is taken before the next is
    // submitted.
    for (; submitted * batch_size < total && submitted <= taken + ahead; ++submitted) {
      const std::size_t first = submitted * batch_size;
      // The last batch may be short: 37 places in batches of 5 leave 2 for the batch that starts
      // at 35.
      pipeline.submit(first, std::min(batch_size, total - first),
                      reinterpret_cast<unsigned char*>(made.images.data() + first * image),
                      made.labels.data() + first);
    }
    Batch batch = pipeline.take();
    // Batches must come back in the order of submission, whichever worker finishes first.
    CHECK_EQ(batch.first, taken * batch_size);
    CHECK_EQ(batch.left, 0u);
    made.errors.push_back(batch.error);
  }
  return made;
}

}  // namespace

TEST(every_place_is_filled_once_and_alike_on_one_and_many_threads) {
  check::TempDir dir;
  RecordSet records;
  RecordSet::OpenError failure;
  CHECK(records.open({write_shard(dir, 37)}, failure));
  CHECK_EQ(records.size(), 37u);
  const Made one = make(records, reversed(37), 1, 5, 0);
  // One thread gives the reference result; several rounds with eight threads give different
  // schedules a chance to disturb it.
  for (int round = 0; round < 5; ++round) {
    const Made many = make(records, reversed(37), 8, 5, 3);
    CHECK(many.images == one.images);
    CHECK(many.labels == one.labels);
  }
  // Labels equal record numbers and the order is reversed, so place 0 must hold 36 and place 36
  // must hold 0.
  for (std::size_t i = 0; i < 37; ++i) CHECK_EQ(one.labels[i], static_cast<long long>(36 - i));
  for (const std::string& error : one.errors) CHECK(error.empty());
}

TEST(a_damaged_record_fails_its_own_batch_only) {
  check::TempDir dir;
  RecordSet records;
  RecordSet::OpenError failure;
  CHECK(records.open({write_shard(dir, 12, 7)}, failure));
  std::vector<std::uint64_t> order(12);
  for (std::size_t i = 0; i < 12; ++i) order[i] = i;
  // In natural order with batches of 4, record 7 is the last of places 4 to 7, so only batch 1 may
  // report an error.
  const Made made = make(records, order, 4, 4, 2);
  CHECK(made.errors[0].empty());
  CHECK(made.errors[1].find("record 7 ") != std::string::npos);
  CHECK(made.errors[1].find("corrupt record data") != std::string::npos);
  CHECK(made.errors[2].empty());
}

// Has no checks on the results: it passes if each pipeline's destructor returns in time and the
// process survives.
TEST(a_pipeline_dropped_with_work_under_way_stops) {
  check::TempDir dir;
  RecordSet records;
  RecordSet::OpenError failure;
  CHECK(records.open({write_shard(dir, 40)}, failure));
  // These buffers outlive every pipeline and are shared by all rounds, so a worker still writing
  // after its pipeline was destroyed would collide with the next round.
  std::vector<float> images(40 * 12 * 16 * 3);
  std::vector<long long> labels(40);
  BatchShape shape;
  shape.batch_size = 4;
  shape.height = 12;
  shape.width = 16;
  for (int round = 0; round < 20; ++round) {
    BatchPipeline pipeline(records, reversed(40), shape, 8);
    // All ten batches are submitted before any is taken; 576 is the number of floats in one 12 x
    // 16 x 3 image.
    for (std::size_t first = 0; first < 40; first += 4)
      pipeline.submit(first, 4, reinterpret_cast<unsigned char*>(images.data() + first * 576),
                      labels.data() + first);
    // Odd rounds drop the pipeline after taking one batch, even rounds without taking any.
    if (round % 2) pipeline.take();
  }
}

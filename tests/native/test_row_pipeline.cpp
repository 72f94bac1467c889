// The row pipeline under load: every finished row is committed in row order
// while outputs are added, and the first failed write ends the run.
#include "tavro/_native/row_pipeline.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"

using namespace tavro::core;
using Clock = std::chrono::steady_clock;

namespace {

std::string tiny_jpeg(int width, int height) {
  std::string jpeg;
  codec_detail::JpegEncoder encoder(jpeg);
  if (encoder.start(width, height, 3, 75, "")) throw check::Failure{"cannot start a JPEG"};
  std::vector<unsigned char> row(static_cast<std::size_t>(width) * 3);
  for (int y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < row.size(); ++x)
      row[x] = static_cast<unsigned char>(x * 7 + y * 13);
    if (encoder.write_row(row.data())) throw check::Failure{"cannot write a JPEG row"};
  }
  if (encoder.finish()) throw check::Failure{"cannot finish a JPEG"};
  return jpeg;
}

// Runs per worker count; TAVRO_STRESS_RUNS raises it for a longer hunt.
int stress_runs(int fallback) {
  const char* runs = std::getenv("TAVRO_STRESS_RUNS");
  return runs ? std::atoi(runs) : fallback;
}

// Submits, failing instead of waiting for good when no slot ever frees.
void submit_or_fail(Pipeline& pipeline, RowTask& task) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!pipeline.submit(task, 20))
    if (Clock::now() > deadline)
      check::fail(__FILE__, __LINE__, "no slot freed in 20 s: a row is never committed");
}

// Hands the whole batch over, failing instead of waiting for good.
void submit_batch_or_fail(Pipeline& pipeline, std::vector<RowTask>& batch) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  for (std::size_t next = 0; next < batch.size();) {
    next += pipeline.submit_batch(batch.data() + next, batch.size() - next, 20);
    if (Clock::now() > deadline)
      check::fail(__FILE__, __LINE__, "no slot freed in 20 s: a row is never committed");
  }
  batch.clear();
}

void drain_or_fail(Pipeline& pipeline) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  while (!pipeline.drained(20))
    if (Clock::now() > deadline) check::fail(__FILE__, __LINE__, "rows left uncommitted for 20 s");
}

struct Images {
  check::TempDir dir;
  std::string good = dir / "good.jpg";
  std::string missing = dir / "missing.jpg";
  std::string slow = dir / "slow.jpg";  // long enough to decode that the rows behind it wait
  Images() {
    check::write_file(good, tiny_jpeg(6, 4));
    check::write_file(slow, tiny_jpeg(700, 500));
  }
};

// Row r of a run: every seventh image is missing, and the class label varies
// so that each record differs from its neighbours.
RowTask row_task(const Images& images, long long r) {
  static const ImageSettings settings;
  RowTask task;
  task.image_settings = &settings;
  task.position = r;
  task.label = r;
  task.path = r % 7 == 5 ? images.missing : images.good;
  task.train = r % 2 == 0;
  task.class_label = r % 11 == 10 ? -1 : r % 5;
  return task;
}

// One conversion of `rows` rows into files, a new output added every third row
// while the earlier rows finish, as a run opens a class's statistics file at
// its first row. With `abandon`, the pipeline is destroyed with rows in flight;
// with `batched`, rows are handed over forty at a time.
void one_run(const Images& images, const check::TempDir& out, int workers, int rows, int run,
             bool abandon, bool batched = false,
             std::uint64_t held_bytes = Pipeline::default_held_bytes) {
  FileOutputs outputs;
  std::vector<std::string> paths;
  std::vector<std::string> expected;
  std::vector<long long> expected_failures;
  long long committed = 0;
  std::vector<long long> failures;
  std::vector<RowTask> batch;
  {
    Pipeline pipeline(outputs, workers, static_cast<std::size_t>(workers) * 4, held_bytes);
    auto add = [&] {
      paths.push_back(out / ("run" + std::to_string(run) + "-" + std::to_string(paths.size())));
      const std::string& path = paths.back();
      expected.emplace_back();
      return pipeline.with_outputs([&] { return outputs.add(path); });
    };
    const int statistics = add();
    CHECK_EQ(statistics, 0);
    for (long long r = 0; r < rows; ++r) {
      if (r % 3 == 0) CHECK_EQ(add(), static_cast<int>(paths.size()) - 1);
      RowTask task = row_task(images, r);
      task.shard_output = 1 + static_cast<int>(r % (static_cast<long long>(paths.size()) - 1));
      if (task.train) task.statistics_output = statistics;
      RowOutcome outcome = convert_row(task);
      if (outcome.failure != RowOutcome::Failure::none) expected_failures.push_back(r);
      if (task.train) expected[static_cast<std::size_t>(statistics)] += outcome.statistics_record.bytes();
      expected[static_cast<std::size_t>(task.shard_output)] += outcome.image_record.bytes();
      if (!batched) {
        submit_or_fail(pipeline, task);
      } else {
        batch.push_back(std::move(task));
        // more than a window's worth: a batch is taken in parts
        if (batch.size() == 40 || r == rows - 1) submit_batch_or_fail(pipeline, batch);
      }
      Pipeline::Finished done = pipeline.take_finished();
      committed += done.count;
      for (auto& failure : done.failures) failures.push_back(failure.first.position);
    }
    if (abandon) return;  // the pipeline ends its workers as it goes
    drain_or_fail(pipeline);
    Pipeline::Finished done = pipeline.take_finished();
    CHECK(!done.output_failed);
    committed += done.count;
    for (auto& failure : done.failures) failures.push_back(failure.first.position);
    // Closed while the workers live, as a run closes its files before it
    // ends them: once drained, the outputs are the caller's alone.
    std::string error_path;
    CHECK_EQ(outputs.close(error_path), 0);
  }
  CHECK_EQ(committed, rows);
  CHECK(failures == expected_failures);
  for (std::size_t k = 0; k < paths.size(); ++k) {
    if (check::read_file(paths[k]) != expected[k])
      check::fail(__FILE__, __LINE__, paths[k] + " does not hold its rows' records in row order");
    const FileOutputs::Summary& summary = outputs.summary(static_cast<int>(k));
    CHECK_EQ(summary.bytes, expected[k].size());
    CHECK_EQ(summary.crc32c, crc32c(expected[k]));
    std::remove(paths[k].c_str());
  }
}

// Stores records in memory until its budget of appends is spent, then fails.
class FailingOutputs : public Outputs {
 public:
  explicit FailingOutputs(int appends) : appends_left_(appends) {}
  int add() { return memory_.add(); }
  bool append(int output, const FramedRecord& record) override {
    if (appends_left_-- <= 0) {
      ++refused;
      return false;
    }
    return memory_.append(output, record);
  }
  std::atomic<int> refused{0};

 private:
  int appends_left_;  // only the committing thread appends
  MemoryOutputs memory_;
};

}  // namespace

TEST(every_finished_row_is_committed_while_outputs_are_added) {
  Images images;
  check::TempDir out;
  for (int workers : {1, 2, 8})
    for (int run = 0, runs = stress_runs(120); run < runs; ++run)
      one_run(images, out, workers, 48, run, false);
}

TEST(rows_handed_over_in_batches_are_committed_in_row_order) {
  Images images;
  check::TempDir out;
  for (int workers : {1, 2, 8})
    for (int run = 0, runs = stress_runs(60); run < runs; ++run)
      one_run(images, out, workers, 48, run, false, true);
}

// A byte or a record's worth: workers keep stopping for the records that wait
// behind a slower row (one at a time, or a few), and go on as commits let them go.
TEST(workers_that_stop_for_held_records_go_on_once_they_are_committed) {
  Images images;
  check::TempDir out;
  for (std::uint64_t held_bytes : {1, 600})
    for (int workers : {1, 2, 8})
      for (int run = 0, runs = stress_runs(120) / 2; run < runs; ++run)
        one_run(images, out, workers, 48, run, false, run % 2 == 1, held_bytes);
  // A slow row at the head of every window: the rows behind it finish, their
  // records stop the workers, and the rows after them are taken only once a
  // commit lets those records go.
  for (int workers : {2, 8}) {
    MemoryOutputs outputs;
    Pipeline pipeline(outputs, workers, static_cast<std::size_t>(workers) * 4, 1);
    const int output = pipeline.with_outputs([&] { return outputs.add(); });
    long long committed = 0;
    const int rows = 40;
    for (long long r = 0; r < rows; ++r) {
      RowTask task = row_task(images, r);
      task.path = r % 10 == 0 ? images.slow : images.good;
      task.class_label = 0;
      task.shard_output = output;
      task.train = false;
      if (!pipeline.try_submit(task)) CHECK(pipeline.submit(task, 20000));
      committed += pipeline.take_finished().count;
    }
    CHECK(pipeline.drained(20000));
    committed += pipeline.take_finished().count;
    CHECK_EQ(committed, rows);
  }
}

TEST(a_pipeline_destroyed_with_rows_in_flight_ends_its_workers) {
  Images images;
  check::TempDir out;
  for (int workers : {1, 2, 8})
    for (int run = 0; run < 20; ++run) one_run(images, out, workers, 48, run, true);
}

// Rows that come one at a time, with pauses long enough for the workers to go
// to sleep and for the caller to wait on each commit: every hand-off between
// a sleeping side and a waking one is met many times, and a lost wake-up
// leaves a row uncommitted.
TEST(rows_that_trickle_in_wake_sleeping_workers_and_a_waiting_caller) {
  Images images;
  for (int workers : {1, 2, 8}) {
    MemoryOutputs outputs;
    Pipeline pipeline(outputs, workers, static_cast<std::size_t>(workers) * 4);
    const int output = pipeline.with_outputs([&] { return outputs.add(); });
    std::vector<long long> expected_failures, failures;
    long long committed = 0;
    const int rows = stress_runs(120) * 10;
    for (long long r = 0; r < rows; ++r) {
      RowTask task = row_task(images, r);
      task.failed_early = r % 3 != 0;  // no image work: the hand-offs are all there is
      task.shard_output = output;
      task.train = false;
      if (task.failed_early || r % 7 == 5 || r % 11 == 10) expected_failures.push_back(r);
      // One wait each, so that a wake-up lost on either side fails the test.
      if (!pipeline.try_submit(task)) CHECK(pipeline.submit(task, 20000));
      if (r % 5 == 0) std::this_thread::sleep_for(std::chrono::microseconds(r % 300));
      if (r % 13 == 0) CHECK(pipeline.drained(20000));
      Pipeline::Finished done = pipeline.take_finished();
      committed += done.count;
      for (auto& failure : done.failures) failures.push_back(failure.first.position);
    }
    CHECK(pipeline.drained(20000));
    Pipeline::Finished done = pipeline.take_finished();
    committed += done.count;
    for (auto& failure : done.failures) failures.push_back(failure.first.position);
    CHECK_EQ(committed, rows);
    CHECK(failures == expected_failures);
  }
}

TEST(the_first_failed_write_ends_the_run) {
  Images images;
  for (int workers : {1, 2, 8}) {
    FailingOutputs outputs(5);
    Pipeline pipeline(outputs, workers, static_cast<std::size_t>(workers) * 4);
    const int output = pipeline.with_outputs([&] { return outputs.add(); });
    // Test rows: one record each, so the sixth row's write is refused.
    long long submitted = 0;
    bool refused = false;
    for (long long r = 0; r < 1000 && !refused; ++r) {
      RowTask task = row_task(images, r);
      task.path = images.good;
      task.class_label = 0;
      task.train = false;
      task.shard_output = output;
      const auto deadline = Clock::now() + std::chrono::seconds(20);
      while (!pipeline.submit(task, 20)) {
        if (pipeline.take_finished().output_failed) {
          refused = true;
          break;
        }
        CHECK(Clock::now() < deadline);
      }
      submitted += !refused;
    }
    CHECK(refused);
    RowTask late = row_task(images, 0);
    CHECK(!pipeline.try_submit(late));
    CHECK(pipeline.drained(20000));
    CHECK(pipeline.take_finished().output_failed);
    pipeline.stop();
    // Nothing is appended after the failure, whatever was still in flight.
    CHECK_EQ(outputs.refused.load(), 1);
    CHECK(submitted <= 5 + static_cast<long long>(workers) * 4);
  }
}

// Rows whose bytes come from an image source (an object store's, read by the
// caller) commit the records that the same files give, from every worker at once.
TEST(rows_from_held_bytes_give_the_records_of_the_same_files) {
  Images images;
  const std::string bytes = check::read_file(images.good);
  MemoryImages held;
  held.add("store/good.jpg", bytes);
  held.add("store/bad.jpg", "not an image");
  held.add_failure("store/io.jpg", EIO);
  const ImageSettings from_files;
  ImageSettings from_memory;
  from_memory.source = &held;
  const char* paths[] = {"store/good.jpg", "store/bad.jpg", "store/io.jpg", "store/absent.jpg"};
  for (int workers : {1, 2, 8}) {
    MemoryOutputs outputs;
    std::string expected;
    std::vector<long long> failed;
    {
      Pipeline pipeline(outputs, workers, static_cast<std::size_t>(workers) * 4);
      const int output = pipeline.with_outputs([&] { return outputs.add(); });
      for (long long r = 0; r < 400; ++r) {
        RowTask task = row_task(images, r);
        task.class_label = r % 5;
        task.train = false;
        task.shard_output = output;
        // every other row good, the others failing in turn
        task.path = paths[r % 2 == 0 ? 0 : 1 + (r / 2) % 3];
        task.image_settings = &from_memory;
        if (task.path == paths[0]) {
          RowTask local = task;
          local.path = images.good;
          local.image_settings = &from_files;
          expected += convert_row(local).image_record.bytes();
        }
        submit_or_fail(pipeline, task);
      }
      drain_or_fail(pipeline);
      Pipeline::Finished done = pipeline.take_finished();
      CHECK_EQ(done.count, 400);
      for (auto& [task, outcome] : done.failures) {
        CHECK(outcome.failure == RowOutcome::Failure::image);
        if (task.path == paths[1]) CHECK(outcome.error.kind == RowError::Kind::undecodable);
        if (task.path == paths[2]) CHECK(outcome.error.error == EIO);
        if (task.path == paths[3]) CHECK(outcome.error.error == ENOENT);
        failed.push_back(task.position);
      }
    }
    CHECK_EQ(failed.size(), std::size_t{200});
    CHECK(outputs.buffers[0] == expected);
  }
}

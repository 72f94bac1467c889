// The conversion core without Python: the engine's pipeline and codec on rows
// of image files, on 1 to N threads. Built and run by benchmarks/bench_core.py
// with the package's own flags, once against these sources and once against
// another revision's (the baseline); each run prints one JSON line.
//
//   bench_core LIST ROWS THREADS OUT_DIR [WINDOW]
//
// ROWS rows over the image files named in LIST (one path a line, reused in
// turn) on THREADS workers, submitted and reported as the engine does: in
// order, WINDOW rows in flight a worker (default: as many as the engine
// has), into eight shards and ten classes' statistics files.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "tavro/_native/image_codec.hpp"
#include "tavro/_native/row_core.hpp"
#include "tavro/_native/row_pipeline.hpp"

using namespace tavro::core;
using Clock = std::chrono::steady_clock;

const char* bench::program = "bench_core";

namespace {

constexpr int classes = 10;
constexpr int shards = 4;

using bench::die;
using bench::read_list;
using bench::report;

// ---------------------------------------------------------------- the core

// The window the engine gives its pipeline; revisions whose pipeline does not
// say gave it four rows a worker.
template <class P>
std::size_t engine_window(int threads) {
  if constexpr (requires { P::window_for(threads); })
    return P::window_for(threads);
  else
    return static_cast<std::size_t>(threads) * 4;
}

int convert(const std::vector<std::string>& files, long long rows, int threads, int window,
            const std::string& out) {
  MemoryBudget budget(default_memory_budget);
  ImageSettings settings;
  settings.budget = &budget;
  FileOutputs outputs;
  long long failed = 0;
  const auto start = Clock::now();
  {
    Pipeline pipeline(outputs, threads,
                      window ? static_cast<std::size_t>(threads) * window
                             : engine_window<Pipeline>(threads));
    auto add = [&](const std::string& name) {
      const int output = pipeline.with_outputs([&] { return outputs.add(out + "/" + name); });
      if (output < 0) die("cannot create " + out + "/" + name);
      return output;
    };
    std::vector<int> shard_outputs, statistics_outputs;
    for (const char* split : {"train", "test"})
      for (int k = 0; k < shards; ++k)
        shard_outputs.push_back(add(std::string(split) + std::to_string(k) + ".tfrecord"));
    for (int c = 0; c < classes; ++c)
      statistics_outputs.push_back(add("statistics" + std::to_string(c) + ".tfrecord"));
    auto take = [&] {
      Pipeline::Finished done = pipeline.take_finished();
      failed += static_cast<long long>(done.failures.size());
      if (done.output_failed) die("a write failed");
    };
    for (long long r = 0; r < rows; ++r) {
      const std::string& file = files[static_cast<std::size_t>(r) % files.size()];
      RowTask task;
      task.position = r;
      task.label = r;
      // The path as the engine builds it from root, class and name.
      const std::size_t slash = file.rfind('/');
      task.path = image_path(file.substr(0, slash), "", file.substr(slash + 1));
      task.png = image_kind(task.path) == ImageKind::png;
      task.train = r % 5 != 4;
      task.class_label = static_cast<long long>(static_cast<std::size_t>(r) % files.size()) % classes;
      task.shard_output =
          shard_outputs[static_cast<std::size_t>((task.train ? 0 : shards) + shard_of(r, -1, shards))];
      if (task.train) task.statistics_output = statistics_outputs[static_cast<std::size_t>(task.class_label)];
      task.image_settings = &settings;
      if (!pipeline.try_submit(task)) {
        while (!pipeline.submit(task, 100)) take();
        take();
      } else if (r % 64 == 0) {
        take();
      }
    }
    while (!pipeline.drained(100)) take();
    take();
    std::string path;
    if (int error = outputs.close(path)) die("cannot write " + path + ": " + std::strerror(error));
  }
  const std::chrono::duration<double> took = Clock::now() - start;
  report("convert", rows, threads, took.count(), failed);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: bench_core LIST ROWS THREADS OUT_DIR [WINDOW]\n");
    return 2;
  }
  // The engine's window unless told otherwise.
  const int window = argc == 6 ? std::atoi(argv[5]) : 0;
  return convert(read_list(argv[1]), std::atoll(argv[2]), std::atoi(argv[3]), window,
                 argv[4]);
}

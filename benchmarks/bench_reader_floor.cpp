// The floor under SplitReader.batches: the same JPEGs only read, decoded and
// resized, through the reader's own decoder and resize code, on T threads
// taking images in a shuffled order. No record framing, checksums, Example
// parsing, batch assembly or handing over: each thread resizes into a buffer
// of its own. Built and run by benchmarks/bench_reader.py.
//
//   bench_reader_floor pack PACK SHARD...
//       (untimed) the image bytes of every record of the shards, one after
//       another in PACK, and their offsets in PACK.index
//   bench_reader_floor run PACK HEIGHT WIDTH THREADS EPOCHS
//       EPOCHS epochs over PACK, each image read with pread, decoded to RGB
//       and resized to HEIGHT x WIDTH float32 (bilinear); one JSON line an epoch
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "tavro/_native/batch_reader.hpp"

using namespace tavro::core;
using Clock = std::chrono::steady_clock;

const char* bench::program = "bench_reader_floor";

namespace {

using bench::die;

int pack(const std::string& out, const std::vector<std::string>& shards) {
  RecordSet records;
  RecordSet::OpenError failure;
  if (!records.open(shards, failure)) die("cannot index " + failure.path);
  std::ofstream data(out, std::ios::binary), index(out + ".index");
  std::string buffer;
  std::uint64_t at = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const auto [shard, place] = records.locate(i);
    std::string_view message;
    ImageFields fields;
    if (!read_record(*shard, place, buffer, message).empty() ||
        !parse_image_fields(message, fields).empty())
      die("cannot read record " + std::to_string(i));
    data.write(fields.image_raw.data(), static_cast<std::streamsize>(fields.image_raw.size()));
    index << at << ' ' << fields.image_raw.size() << '\n';
    at += fields.image_raw.size();
  }
  if (!data || !index) die("cannot write " + out);
  return 0;
}

int run(const std::string& path, int height, int width, int threads, int epochs) {
  std::vector<std::pair<std::uint64_t, std::size_t>> images;
  {
    std::ifstream index(path + ".index");
    std::uint64_t offset;
    std::size_t size;
    while (index >> offset >> size) images.emplace_back(offset, size);
  }
  if (images.empty()) die("no images in " + path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("cannot open " + path);
  std::vector<std::uint32_t> order(images.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
  std::mt19937_64 random(0);
  const std::size_t elements = static_cast<std::size_t>(height) * width * 3;
  for (int epoch = 0; epoch < epochs; ++epoch) {
    std::shuffle(order.begin(), order.end(), random);
    std::atomic<std::size_t> next{0};
    std::atomic<long long> failed{0};
    const auto started = Clock::now();
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        RgbDecoder decoder;
        std::unique_ptr<char[]> bytes;
        std::size_t capacity = 0;
        std::vector<unsigned char> pixels, row;
        std::vector<float> out(elements);
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < order.size();) {
          const auto [offset, size] = images[order[i]];
          if (size > capacity) bytes.reset(new char[capacity = size * 2]);
          if (::pread(fd, bytes.get(), size, static_cast<off_t>(offset)) !=
              static_cast<ssize_t>(size)) {
            ++failed;
            continue;
          }
          int h = 0, w = 0;
          if (!decoder.start(std::string_view(bytes.get(), size), h, w).empty()) {
            ++failed;
            continue;
          }
          pixels.resize(static_cast<std::size_t>(h) * w * 3);
          if (!decoder.finish(pixels.data(), row).empty()) {
            ++failed;
            continue;
          }
          resize_image(PixelView{pixels.data(), h, w, static_cast<std::size_t>(w) * 3}, height,
                       width, Interpolation::bilinear, out.data());
        }
      });
    for (std::thread& worker : workers) worker.join();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    bench::report("read-decode-resize", static_cast<long long>(images.size()), threads, seconds,
                  failed.load());
    std::fflush(stdout);
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "pack" && argc > 3) return pack(argv[2], std::vector<std::string>(argv + 3, argv + argc));
  if (mode == "run" && argc == 7)
    return run(argv[2], std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
               std::atoi(argv[6]));
  die("usage: bench_reader_floor pack PACK SHARD... | run PACK HEIGHT WIDTH THREADS EPOCHS");
}

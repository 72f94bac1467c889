// The physical floor under a conversion: the least work each level of it
// needs, on T threads with no order between rows, each thread writing a file
// of its own. Built and run by benchmarks/bench_core.py; each run prints one
// JSON line.
//
//   bench_floor LEVEL LIST ROWS THREADS OUT_DIR
//
// ROWS rows over the JPEG files named in LIST (one path a line, reused in
// turn). LEVEL is one of
//   read-crc-write   read the file, frame it as an image record (CRC-32C) and
//                    write it with one gather write, its bytes never copied
//   header           read the file and parse the JPEG header
//   entropy          read, header, and entropy-decode every scan into DCT
//                    coefficients (what checks a JPEG as a decoder would)
//   entropy-framing  entropy, then frame and write as read-crc-write
//   decode           read and fully decode to RGB pixels
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "tavro/_native/image_codec.hpp"
#include "tavro/_native/tfrecord.hpp"

using namespace tavro::core;
using Clock = std::chrono::steady_clock;

const char* bench::program = "bench_floor";

namespace {

using bench::die;
using bench::read_list;
using bench::report;

// ---------------------------------------------------------------- the floor

// A full decode to RGB rows, as a reader of the records does.
bool decode_rgb(const std::string& bytes, std::vector<unsigned char>& pixels) {
  struct Errors {
    jpeg_error_mgr manager;
    std::jmp_buf jump;
  } errors;
  jpeg_decompress_struct info;
  info.err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = [](j_common_ptr common) {
    std::longjmp(reinterpret_cast<Errors*>(common->err)->jump, 1);
  };
  if (setjmp(errors.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, reinterpret_cast<const unsigned char*>(bytes.data()),
               static_cast<unsigned long>(bytes.size()));
  jpeg_read_header(&info, TRUE);
  info.out_color_space = JCS_RGB;
  jpeg_start_decompress(&info);
  const std::size_t stride = static_cast<std::size_t>(info.output_width) * 3;
  pixels.resize(stride * info.output_height);
  while (info.output_scanline < info.output_height) {
    JSAMPROW row = pixels.data() + stride * info.output_scanline;
    jpeg_read_scanlines(&info, &row, 1);
  }
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

enum class Level { read_crc_write, header, entropy, entropy_framing, decode };

bool one_row(Level level, const std::string& path, int fd, std::vector<unsigned char>& pixels) {
  std::string bytes;
  if (read_regular_file(path.c_str(), bytes)) return false;
  long long height = 0, width = 0;
  if (level == Level::header || level == Level::entropy || level == Level::entropy_framing) {
    codec_detail::JpegDecoder decoder(bytes);
    if (decoder.read_header()) return false;
    height = static_cast<long long>(decoder.height());
    width = static_cast<long long>(decoder.width());
    if (level != Level::header && decoder.read_scans()) return false;
  }
  if (level == Level::decode) return decode_rgb(bytes, pixels);
  if (level == Level::read_crc_write || level == Level::entropy_framing) {
    const FramedRecord record = framed_image_record(std::move(bytes), height, width, 3, 0);
    iovec pieces[3] = {{const_cast<char*>(record.head.data()), record.head.size()},
                       {const_cast<char*>(record.body.data()), record.body.size()},
                       {const_cast<char*>(record.tail.data()), record.tail.size()}};
    if (write_all(fd, pieces, 3)) die("a write failed");
  }
  return true;
}

int floor(const char* level_name, const std::vector<std::string>& files, long long rows,
          int threads, const std::string& out) {
  const std::string name = level_name;
  Level level;
  if (name == "read-crc-write") level = Level::read_crc_write;
  else if (name == "header") level = Level::header;
  else if (name == "entropy") level = Level::entropy;
  else if (name == "entropy-framing") level = Level::entropy_framing;
  else if (name == "decode") level = Level::decode;
  else die("no floor level " + name);
  std::vector<FileDescriptor> outputs;
  for (int t = 0; t < threads; ++t) {
    const std::string path = out + "/floor" + std::to_string(t) + ".tfrecord";
    outputs.emplace_back(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!outputs.back()) die("cannot create " + path);
  }
  std::atomic<long long> next{0}, failed{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      std::vector<unsigned char> pixels;
      for (long long r; (r = next.fetch_add(1)) < rows;)
        if (!one_row(level, files[static_cast<std::size_t>(r) % files.size()], outputs[t].get(), pixels))
          failed.fetch_add(1);
    });
  for (std::thread& worker : workers) worker.join();
  for (FileDescriptor& fd : outputs)
    if (fd.close()) die("a close failed");
  const std::chrono::duration<double> took = Clock::now() - start;
  report(level_name, rows, threads, took.count(), failed.load());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: bench_floor LEVEL LIST ROWS THREADS OUT_DIR\n");
    return 2;
  }
  return floor(argv[1], read_list(argv[2]), std::atoll(argv[3]), std::atoi(argv[4]), argv[5]);
}

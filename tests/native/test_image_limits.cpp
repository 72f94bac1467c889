// The bounds on one row's image: the file size limit, checked before a byte
// is read; file bytes held against the memory budget; the scan limit; and
// the cancel flag that stops a slow decode.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "tavro/_native/image_codec.hpp"

using namespace tavro::core;

namespace {

// Packs values into bytes, most significant bit first, the way JPEG scan data is laid out. A
// partly filled byte waits in value_ until count_ reaches eight, so codes of differing lengths may
// cross byte borders.
class BitWriter {
 public:
  void write(unsigned bits, int length) {
    for (int shift = length - 1; shift >= 0; --shift) {
      value_ = value_ << 1 | (bits >> shift & 1);
      if (++count_ == 8) {
        out_ += static_cast<char>(value_);
        // JPEG scan data must follow each 0xFF byte with a zero, or a decoder would take it for
        // the start of a marker.
        if (value_ == 0xFF) out_ += '\0';
        value_ = count_ = 0;
      }
    }
  }
  std::string finish() {
    // The last byte is padded with one bits: with 3 bits waiting, it writes 31 in 5 bits. This
    // goes through write, so a padded byte of 0xFF gets its zero too.
    if (count_) write((1u << (8 - count_)) - 1, 8 - count_);
    return out_;
  }

 private:
  std::string out_;
  unsigned value_ = 0;
  int count_ = 0;
};

std::string segment(int marker, const std::string& body) {
  // A segment's length counts its own two bytes but not the marker, and has 16 bits, so a body may
  // hold at most 65533 bytes.
  const std::size_t length = body.size() + 2;
  return std::string{'\xFF', static_cast<char>(marker), static_cast<char>(length >> 8),
                     static_cast<char>(length & 0xFF)} +
         body;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int value : values) out += static_cast<char>(value);
  return out;
}

// A grey progressive JPEG of `scans` scans over the whole image (a DC scan, a
// first AC scan, then refinement scans), each coded in a few bytes as runs of
// empty blocks, each costing the decoder a pass over every block.
std::string scan_bomb(int width, int height, int scans) {
  // Sides are rounded up to whole 8x8 blocks: 64x48 gives 8 * 6 = 48 blocks, 4000x4000 gives
  // 250000.
  const long blocks = static_cast<long>((width + 7) / 8) * ((height + 7) / 8);
  BitWriter dc;
  // The DC table below has a single code, one zero bit, meaning no change from the block before,
  // so each block costs one bit.
  for (long i = 0; i < blocks; ++i) dc.write(0, 1);
  BitWriter runs;
  for (long left = blocks; left > 0;) {
    // A run of empty blocks has at most 14 extra bits, hence the cap of 16384 + 16383 = 32767.
    // 250000 blocks take eight runs.
    const long run = left < 32767 ? left : 32767;
    int r = 0;
    while ((2L << r) <= run) ++r;
    // The 4-bit code is r itself, because the AC table below lists its fifteen 4-bit codes in
    // order of r. For 48 blocks r is 5, and the extra bits hold 48 - 32 = 16 in 5 bits.
    runs.write(static_cast<unsigned>(r), 4);
    runs.write(static_cast<unsigned>(run - (1L << r)), r);
    left -= run;
  }
  const std::string run_data = runs.finish();
  auto scan = [](int ss, int se, int ah, int al, const std::string& coded) {
    // Names one component and its tables, then the band of coefficients ss to se and the bit
    // positions ah and al. The coded bits follow outside the segment's length.
    return segment(0xDA, bytes({1, 1, 0x00, ss, se, ah << 4 | al})) + coded;
  };
  std::string out = bytes({0xFF, 0xD8});
  out += segment(0xDB, std::string(1, '\0') + std::string(64, '\1'));
  out += segment(0xC2,
                 bytes({8, height >> 8, height & 0xFF, width >> 8, width & 0xFF, 1, 1, 0x11, 0}));
  std::string dc_table = bytes({0x00, 1});
  dc_table += std::string(15, '\0') + std::string(1, '\0');
  out += segment(0xC4, dc_table);
  // Sixteen counts follow the table's class and number, one per code length: fifteen codes of 4
  // bits and none of any other length.
  std::string ac_table = bytes({0x10, 0, 0, 0, 15}) + std::string(12, '\0');
  for (int r = 0; r < 15; ++r) ac_table += static_cast<char>(r << 4);
  out += segment(0xC4, ac_table);
  out += scan(0, 0, 0, 0, dc.finish());
  out += scan(1, 63, 0, 1, run_data);
  // The first AC scan's bits serve again, since no coefficient ever became nonzero and so no
  // correction bits are due.
  const std::string refine = scan(1, 63, 1, 0, run_data);
  // Counting starts at 2 for the DC and first AC scans already written, so a value of `scans`
  // below 2 still gives two.
  for (int i = 2; i < scans; ++i) out += refine;
  return out + bytes({0xFF, 0xD9});
}

std::uint64_t grey_coefficient_bytes(int width, int height) {
  // Each block holds 64 coefficients of two bytes, 128 in all: 64x48 needs 48 * 128 = 6144 bytes.
  return static_cast<std::uint64_t>((width + 7) / 8) * ((height + 7) / 8) * 128;
}

}  // namespace

TEST(scan_limit_refuses_the_scan_past_it) {
  ImageSettings settings;
  long long height = 0, width = 0;
  // The default limit is inclusive: 500 scans pass and 501 are refused. An error that tests false
  // means success.
  CHECK(!jpeg_shape(scan_bomb(64, 48, 500), settings, height, width));
  CHECK_EQ(height, 48);
  CHECK_EQ(width, 64);
  RowError error = jpeg_shape(scan_bomb(64, 48, 501), settings, height, width);
  CHECK(error.kind == RowError::Kind::too_many_scans);
  CHECK_EQ(error.detail, std::string("more than 500 scans (--max-jpeg-scans)"));
  settings.max_scans = 3;
  CHECK(!jpeg_shape(scan_bomb(64, 48, 3), settings, height, width));
  CHECK(jpeg_shape(scan_bomb(64, 48, 4), settings, height, width).kind ==
        RowError::Kind::too_many_scans);
  // Zero lifts the limit, so four times the default count passes.
  settings.max_scans = 0;
  CHECK(!jpeg_shape(scan_bomb(64, 48, 2000), settings, height, width));
}

TEST(file_bytes_and_coefficients_count_against_the_budget) {
  check::TempDir dir;
  const std::string path = dir / "a.jpg";
  const std::string content = scan_bomb(64, 48, 3);
  check::write_file(path, content);
  MemoryBudget budget(1 << 30);
  ImageSettings settings;
  settings.budget = &budget;
  StoredImage image;
  CHECK(!stored_image(path.c_str(), false, settings, image));
  CHECK(image.bytes == content);
  // The peak is the sum of both, so the file's bytes are still held while the coefficients are
  // counted.
  CHECK_EQ(budget.peak(), content.size() + grey_coefficient_bytes(64, 48));
  // A budget smaller than one row lets it in alone; nothing stays held.
  MemoryBudget small(16);
  settings.budget = &small;
  CHECK(!stored_image(path.c_str(), false, settings, image));
  CHECK_EQ(small.peak(), content.size() + grey_coefficient_bytes(64, 48));
  CHECK(small.try_acquire(16));
  small.release(16);
}

TEST(file_over_the_size_limit_is_refused_before_it_is_read) {
  check::TempDir dir;
  const std::string path = dir / "huge.jpg";
  {
    // sparse: no disk taken, and reading it would take seconds and 3 GiB
    FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    CHECK(bool(fd));
    CHECK_EQ(::ftruncate(fd.get(), 3LL << 30), 0);
  }
  MemoryBudget budget(1 << 20);
  ImageSettings settings;
  settings.budget = &budget;
  StoredImage image;
  RowError error = stored_image(path.c_str(), false, settings, image);
  CHECK(error.kind == RowError::Kind::file_too_large);
  CHECK_EQ(error.detail,
           std::string("3221225472 bytes, over the limit of 2146435072 (--max-image-bytes; "
                       "a record must stay under 2 GiB to be read back)"));
  // A peak of zero shows the refusal came before anything was taken from the budget.
  CHECK_EQ(budget.peak(), 0u);

  const std::string small = dir / "small.jpg";
  const std::string content = scan_bomb(16, 16, 3);
  check::write_file(small, content);
  // The limit is inclusive too: a file of exactly that size passes, and one byte less of limit
  // refuses it.
  settings.max_file_bytes = content.size();
  CHECK(!stored_image(small.c_str(), false, settings, image));
  settings.max_file_bytes = content.size() - 1;
  CHECK(stored_image(small.c_str(), false, settings, image).kind == RowError::Kind::file_too_large);
  // bytes from a source are judged by their size too
  MemoryImages source;
  source.add("a.jpg", content);
  settings.source = &source;
  CHECK(stored_image("a.jpg", false, settings, image).kind == RowError::Kind::file_too_large);
  // Zero means no limit here as well.
  settings.max_file_bytes = 0;
  CHECK(!stored_image("a.jpg", false, settings, image));
}

TEST(cancel_stops_a_slow_decode_within_a_row_of_blocks) {
  // Thousands of passes over a 4000x4000 image: about a minute uncancelled.
  const std::string bomb = scan_bomb(4000, 4000, 3000);
  std::atomic<bool> cancel{false};
  MemoryBudget budget(1 << 30);
  ImageSettings settings;
  // The default limit would refuse 3000 scans on its own, and the cancel would never be put to the
  // test.
  settings.max_scans = 0;
  settings.cancel = &cancel;
  settings.budget = &budget;
  RowError error;
  std::chrono::steady_clock::time_point asked;
  std::thread decoder([&] {
    long long height = 0, width = 0;
    error = jpeg_shape(bomb, settings, height, width);
  });
  // Gives the decoder time to get well into its passes, so that the flag is met in mid-decode.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  asked = std::chrono::steady_clock::now();
  cancel.store(true);
  // The join must come before error is read, as the other thread writes it without a lock.
  decoder.join();
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - asked;
  CHECK(error.kind == RowError::Kind::cancelled);
  CHECK(took.count() < 2.0);
  CHECK(budget.try_acquire(1 << 30));  // the decoder's lease went with it
  budget.release(1 << 30);
}

// Many decoders share one flag set at a random moment, round after round:
// each ends decoded or cancelled, and every one ends.
TEST(cancel_stress_under_many_decoders) {
  const std::string bomb = scan_bomb(256, 256, 400);
  const std::string small = scan_bomb(32, 32, 3);
  MemoryBudget budget(4 << 20);
  for (int round = 0; round < 12; ++round) {
    // A new flag each round, as a set one would cancel the next round from the start. It outlives
    // its threads because they are joined inside the round.
    std::atomic<bool> cancel{false};
    ImageSettings settings;
    settings.cancel = &cancel;
    settings.budget = &budget;
    std::atomic<int> decoded{0}, cancelled_count{0}, other{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
      threads.emplace_back([&, t] {
        for (int i = 0; i < 4; ++i) {
          long long height = 0, width = 0;
          // Odd sums of t and i take the long image, so each thread does two of each kind.
          RowError error = jpeg_shape((t + i) % 2 ? bomb : small, settings, height, width);
          if (!error)
            ++decoded;
          else if (error.kind == RowError::Kind::cancelled)
            ++cancelled_count;
          else
            ++other;
        }
      });
    // The delay grows from 0 to 7700 microseconds over the rounds, moving the cancel from before
    // most decoding to later in it.
    std::this_thread::sleep_for(std::chrono::microseconds(round * 700));
    cancel.store(true);
    for (std::thread& thread : threads) thread.join();
    CHECK_EQ(other.load(), 0);
    // Six threads of four images each give 24 outcomes.
    CHECK_EQ(decoded.load() + cancelled_count.load(), 24);
  }
  // The whole budget can be taken only if no decode, finished or cancelled, left a part of it
  // held.
  CHECK(budget.try_acquire(4 << 20));
  budget.release(4 << 20);
}

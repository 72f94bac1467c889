// PNG rows read at once against libpng reading them a row at a time: for
// every image and every damage done to it, the same JPEG bytes or the same
// error, through one worker's scratch reused from image to image (its encoder
// too, after failures part way) against a new one for each image.
#include <png.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "check.hpp"
#include "tavro/_native/image_codec.hpp"

using namespace tavro::core;

// A check that says which case failed.
#define CHECK_CASE(condition, what)                                                  \
  ((condition) ? void()                                                              \
               : ::check::fail(__FILE__, __LINE__,                                   \
                               std::string("CHECK(" #condition ") failed: ") + (what)))

namespace {

struct Shape {
  int width, height, colour_type, bit_depth;
  bool interlace = false;
  bool transparency = false;
  int filters = PNG_ALL_FILTERS;  // what the writer may choose from
  int level = 6;
  int window_bits = 15;
  std::size_t chunk_size = 8192;  // of each IDAT chunk
};

void append(png_structp png, png_bytep data, png_size_t length) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), length);
}
void flush(png_structp) {}

int channels_of(int colour_type) {
  switch (colour_type) {
    case PNG_COLOR_TYPE_GRAY: return 1;
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
    default: return 1;  // palette indices
  }
}

// A photo-like image (a gradient with noise) written by libpng.
std::string write_png(const Shape& shape, unsigned seed) {
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    throw check::Failure{"libpng cannot write the test image"};
  }
  png_set_write_fn(png, &out, append, flush);
  png_set_IHDR(png, info, shape.width, shape.height, shape.bit_depth, shape.colour_type,
               shape.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (shape.colour_type == PNG_COLOR_TYPE_PALETTE) {
    png_color palette[16];
    for (int i = 0; i < 16; ++i)
      palette[i] = {static_cast<png_byte>(i * 16), static_cast<png_byte>(255 - i * 9),
                    static_cast<png_byte>(i * 5)};
    png_set_PLTE(png, info, palette, 16);
  }
  if (shape.transparency) {
    png_color_16 colour{};
    colour.gray = colour.red = 3;
    png_set_tRNS(png, info, nullptr, 0, &colour);
  }
  png_set_filter(png, 0, shape.filters);
  png_set_compression_level(png, shape.level);
  png_set_compression_window_bits(png, shape.window_bits);
  png_set_compression_buffer_size(png, shape.chunk_size);
  png_write_info(png, info);
  std::mt19937 random(seed);
  const int samples = channels_of(shape.colour_type);
  const std::size_t stride =
      (static_cast<std::size_t>(shape.width) * samples * shape.bit_depth + 7) / 8;
  std::vector<png_byte> pixels(stride * shape.height);
  for (int y = 0; y < shape.height; ++y)
    for (std::size_t i = 0; i < stride; ++i) {
      int value = static_cast<int>(i * 255 / stride + y * 3) + static_cast<int>(random() % 25) - 12;
      if (shape.colour_type == PNG_COLOR_TYPE_PALETTE) value = static_cast<int>(random() % 16);
      pixels[y * stride + i] = static_cast<png_byte>(value);
    }
  std::vector<png_bytep> rows(shape.height);
  for (int y = 0; y < shape.height; ++y) rows[y] = pixels.data() + y * stride;
  png_write_image(png, rows.data());
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  return out;
}

std::uint32_t get32(const std::string& bytes, std::size_t at) {
  return png_rows::big_endian(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
}
void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}
std::string chunk(const char* type, const std::string& data) {
  std::string out(8, '\0');
  put32(out, 0, static_cast<std::uint32_t>(data.size()));
  std::memcpy(&out[4], type, 4);
  out += data;
  const std::string typed = type + data;
  std::string crc(4, '\0');
  put32(crc, 0, static_cast<std::uint32_t>(
                    crc32(0, reinterpret_cast<const Bytef*>(typed.data()), typed.size())));
  return out + crc;
}

// The file's chunks before its IDAT chunks, their data joined, and the rest.
struct Parts {
  std::string head, data, tail;
  std::size_t first_idat;  // where the first IDAT chunk starts in the file
};
Parts parts(const std::string& png) {
  Parts out;
  std::size_t at = 8;
  bool seen = false;
  for (; at + 12 <= png.size();) {
    const std::uint32_t length = get32(png, at);
    const bool idat = png.compare(at + 4, 4, "IDAT") == 0;
    if (idat && !seen) out.first_idat = at;
    if (idat) out.data += png.substr(at + 8, length);
    if (!idat && !seen) out.head.append(png, at, 12 + length);
    if (!idat && seen) out.tail.append(png, at, 12 + length);
    seen = seen || idat;
    at += 12 + length;
  }
  out.head.insert(0, png.substr(0, 8));
  return out;
}

// The file with its image data replaced, in chunks of `piece` bytes.
std::string rebuilt(const Parts& parts, const std::string& data, std::size_t piece) {
  std::string out = parts.head;
  for (std::size_t at = 0; at < data.size() || at == 0; at += piece)
    out += chunk("IDAT", data.substr(at, piece));
  return out + parts.tail;
}

std::string deflated(const std::string& raw, int level) {
  uLongf size = compressBound(raw.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
            raw.size(), level);
  out.resize(size);
  return out;
}
std::string inflated(const std::string& data, std::size_t size) {
  std::string out(size, '\0');
  uLongf got = size;
  if (uncompress(reinterpret_cast<Bytef*>(out.data()), &got, reinterpret_cast<const Bytef*>(data.data()),
                 data.size()) != Z_OK)
    throw check::Failure{"the test image's data does not inflate"};
  return out;
}

// The ways image data gets damaged, with and without its chunk's CRC made good.
std::vector<std::string> damaged(const std::string& png, const Shape& shape, std::mt19937& random) {
  std::vector<std::string> out{png};
  const Parts p = parts(png);
  const std::size_t data_at = p.first_idat + 8;
  auto pick = [&](std::size_t n) { return n ? static_cast<std::size_t>(random() % n) : 0; };
  for (int k = 0; k < 6; ++k) {
    std::string data = p.data;
    data[pick(data.size())] ^= static_cast<char>(1 << pick(8));
    out.push_back(rebuilt(p, data, 1 << 20));  // CRC made good: zlib meets the damage
    std::string bad = png;
    bad[data_at + pick(p.data.size())] ^= 1;  // the chunk's CRC no longer matches
    out.push_back(bad);
  }
  {
    // sound data whose chunk's CRC is wrong
    std::string bad = png;
    bad[data_at + get32(png, p.first_idat) + pick(4)] ^= 0x10;
    out.push_back(bad);
  }
  for (int k = 0; k < 4; ++k) out.push_back(png.substr(0, data_at + pick(png.size() - data_at)));
  out.push_back(png.substr(0, png.size() - p.tail.size()));  // no IEND
  // the stream's header: each window size, its check bits made good
  for (int bits = 0; bits < 9; ++bits) {
    std::string data = p.data;
    data[0] = static_cast<char>(bits << 4 | 8);
    const unsigned header = static_cast<unsigned char>(data[0]) << 8 | (static_cast<unsigned char>(data[1]) & 0xE0);
    data[1] = static_cast<char>((static_cast<unsigned char>(data[1]) & 0xE0) | (31 - header % 31) % 31);
    out.push_back(rebuilt(p, data, 1 << 20));
  }
  // stream and chunks that end apart: bytes after the stream, the check cut short
  out.push_back(rebuilt(p, p.data + std::string("\0\0\0", 3), 1 << 20));
  out.push_back(rebuilt(p, p.data.substr(0, p.data.size() - 1), 1 << 20));
  out.push_back(rebuilt(p, p.data.substr(0, p.data.size() - 5), 1 << 20));
  // the same stream in other chunks: one byte each, a few, and an empty one between
  out.push_back(rebuilt(p, p.data, 1));
  out.push_back(rebuilt(p, p.data, 1 + pick(p.data.size())));
  {
    std::string split = rebuilt(p, p.data, 1 + pick(p.data.size()));
    const std::size_t second = p.head.size() + 12 + get32(split, p.head.size());
    if (second < split.size() - p.tail.size()) split.insert(second, chunk("IDAT", ""));
    out.push_back(split);
    out.push_back(rebuilt(p, p.data, 0x40000000));
  }
  // a chunk other than IDAT among them; a length beyond the file
  {
    std::string data_chunks = rebuilt(p, p.data, 1 + p.data.size() / 2).substr(p.head.size());
    const std::size_t second = 12 + get32(data_chunks, 0);
    out.push_back(p.head + data_chunks.substr(0, second) + chunk("tEXt", "a\0b") +
                  data_chunks.substr(second));
    std::string longer = png;
    put32(longer, p.first_idat, static_cast<std::uint32_t>(png.size()));
    out.push_back(longer);
  }
  // other rows: filter bytes of every kind, and ones that name no filter
  if (!shape.interlace && shape.bit_depth == 8) {
    const std::size_t stride = static_cast<std::size_t>(shape.width) * channels_of(shape.colour_type) + 1;
    const std::string raw = inflated(p.data, stride * shape.height);
    for (int k = 0; k < 4; ++k) {
      std::string rows = raw;
      for (int y = 0; y < shape.height; ++y) rows[y * stride] = static_cast<char>(pick(5));
      out.push_back(rebuilt(p, deflated(rows, static_cast<int>(pick(10))), 1 << 20));
      rows[pick(static_cast<std::size_t>(shape.height)) * stride] = static_cast<char>(5 + pick(251));
      out.push_back(rebuilt(p, deflated(rows, 9), 1 << 20));
    }
    // more rows than the image has, and fewer
    out.push_back(rebuilt(p, deflated(raw + raw.substr(0, stride), 6), 1 << 20));
    out.push_back(rebuilt(p, deflated(raw.substr(0, raw.size() - 1), 6), 1 << 20));
  }
  return out;
}

struct Outcome {
  RowError error;
  std::string jpeg;
  long long height = 0, width = 0;
};

Outcome converted(const std::string& png, RowScratch& scratch) {
  Outcome out;
  BudgetLease lease;
  out.error = png_to_jpeg(png, ImageSettings(), out.jpeg, out.height, out.width, lease, scratch);
  if (out.error) out.jpeg.clear();
  return out;
}

std::vector<Shape> shapes() {
  std::vector<Shape> out;
  for (int colour : {PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                     PNG_COLOR_TYPE_RGB_ALPHA})
    for (int filters : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG,
                        PNG_FILTER_PAETH, PNG_ALL_FILTERS})
      out.push_back({13 + colour, 7 + filters % 11, colour, 8, false, false, filters});
  out.push_back({32, 32, PNG_COLOR_TYPE_RGB, 8});
  out.push_back({1, 1, PNG_COLOR_TYPE_RGB, 8});
  out.push_back({1, 40, PNG_COLOR_TYPE_RGB_ALPHA, 8});
  out.push_back({300, 2, PNG_COLOR_TYPE_GRAY, 8});
  out.push_back({32, 32, PNG_COLOR_TYPE_RGB, 8, false, false, PNG_ALL_FILTERS, 0});  // stored blocks
  out.push_back({32, 32, PNG_COLOR_TYPE_RGB, 8, false, false, PNG_ALL_FILTERS, 9, 9});
  out.push_back({64, 64, PNG_COLOR_TYPE_RGB, 8, false, false, PNG_ALL_FILTERS, 1, 10, 100});
  out.push_back({200, 120, PNG_COLOR_TYPE_RGB, 8, false, false, PNG_ALL_FILTERS, 6, 15, 1000});
  out.push_back({400, 300, PNG_COLOR_TYPE_RGB, 8});  // too large to read at once
  out.push_back({20, 10, PNG_COLOR_TYPE_RGB, 8, true});
  out.push_back({20, 10, PNG_COLOR_TYPE_RGB, 8, false, true});
  out.push_back({20, 10, PNG_COLOR_TYPE_GRAY, 8, false, true});
  out.push_back({20, 10, PNG_COLOR_TYPE_RGB, 16});
  out.push_back({20, 10, PNG_COLOR_TYPE_GRAY, 4});
  out.push_back({20, 10, PNG_COLOR_TYPE_PALETTE, 8});
  return out;
}

}  // namespace

TEST(rows_read_at_once_are_what_libpng_reads_row_by_row) {
  std::mt19937 random(2024);
  RowScratch reused;  // one worker's, across every case
  int cases = 0, refused = 0;
  for (const Shape& shape : shapes()) {
    const std::string png = write_png(shape, static_cast<unsigned>(random()));
    for (const std::string& content : damaged(png, shape, random)) {
      ++cases;
      RowScratch fresh;
      fresh.rows_at_once = false;
      const Outcome expected = converted(content, fresh);
      const Outcome got = converted(content, reused);
      const std::string where = "case " + std::to_string(cases) + " of " +
                                std::to_string(shape.width) + "x" + std::to_string(shape.height) +
                                " colour type " + std::to_string(shape.colour_type);
      CHECK_CASE(got.error.kind == expected.error.kind, where + ": " + got.error.detail + " / " +
                                                           expected.error.detail);
      CHECK_CASE(got.error.detail == expected.error.detail, where);
      CHECK_CASE(got.jpeg == expected.jpeg, where);
      CHECK_CASE(got.height == expected.height && got.width == expected.width, where);
      refused += expected.error ? 1 : 0;
    }
  }
  // both outcomes are well represented
  CHECK(refused > cases / 5);
  CHECK(cases - refused > cases / 5);
}

TEST(small_plain_images_are_read_at_once) {
  std::mt19937 random(7);
  for (const Shape& shape : shapes()) {
    const std::string png = write_png(shape, static_cast<unsigned>(random()));
    codec_detail::PngDecoder decoder(png);
    CHECK(!decoder.start(ImageSettings()));
    png_rows::Inflater inflater;
    ByteBuffer joined, rows;
    const std::size_t bytes =
        (static_cast<std::size_t>(shape.width) * channels_of(shape.colour_type) + 1) * shape.height;
    // a stream whose window is short of the image is libpng's to read
    const bool plain = shape.bit_depth == 8 && !shape.interlace && !shape.transparency &&
                       shape.colour_type != PNG_COLOR_TYPE_PALETTE && bytes <= png_rows::most_bytes &&
                       (shape.window_bits == 15 || bytes <= std::size_t{1} << shape.window_bits);
    CHECK_CASE(decoder.read_at_once(inflater, joined, rows) == plain,
              std::to_string(shape.width) + "x" + std::to_string(shape.height) + " colour type " +
                  std::to_string(shape.colour_type));
  }
}

// Paeth rows undone a pixel at a time in vector lanes against the byte loop,
// on samples near the ends of the range and on equal ones, where the
// distances tie and the order of the choice shows.
template <std::size_t bpp>
void paeth_rows_agree(std::mt19937& random) {
  const unsigned char near_ends[] = {0, 1, 2, 126, 127, 128, 129, 253, 254, 255};
  for (int round = 0; round < 20000; ++round) {
    const std::size_t stride = bpp * (1 + random() % 40);
    const bool ties = round % 2 == 0;
    auto sample = [&] {
      return static_cast<unsigned char>(ties ? near_ends[random() % 10] : random());
    };
    std::vector<unsigned char> prior(stride), row(stride);
    for (unsigned char& value : prior) value = round % 7 == 0 ? 0 : sample();
    for (unsigned char& value : row) value = sample();
    std::vector<unsigned char> scalar = row;
    CHECK(png_rows::unfilter_row<bpp>(4, row.data(), prior.data(), stride, true));
    CHECK(png_rows::unfilter_row<bpp>(4, scalar.data(), prior.data(), stride, false));
    CHECK_CASE(row == scalar, std::to_string(bpp) + " bytes a pixel, round " + std::to_string(round));
  }
}

TEST(paeth_rows_undone_in_vector_lanes_are_the_byte_loops_rows) {
  std::mt19937 random(11);
  paeth_rows_agree<3>(random);
  paeth_rows_agree<4>(random);
}

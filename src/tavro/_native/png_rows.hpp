// The rows of a small PNG read at once: its IDAT chunks inflated in one call
// and unfiltered. libpng reads an image a row at a time, inflating a row's
// worth per call, which for narrow rows keeps zlib off its fast path and
// costs a small image more than everything else done with it. This reads the
// same chunks to the same rows, and takes an image only when its reading
// cannot differ from libpng's: every chunk it reads whole and sound, the
// stream ending exactly where they do with exactly the image's bytes, every
// filter known. Anything else is left to libpng, which then reads the image
// as if this had never looked. No Python here.
#pragma once

#include <zlib.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tavro::core {

// Bytes that keep their room from one image to the next, grown without being
// zero-filled first.
class ByteBuffer {
 public:
  unsigned char* data() { return data_.get(); }
  std::size_t capacity() const { return capacity_; }
  // Room for at least `size` bytes, the first `keep` kept. Throws
  // std::bad_alloc.
  void reserve(std::size_t size, std::size_t keep = 0) {
    if (size <= capacity_) return;
    const std::size_t grown = std::max(size, capacity_ * 2);
    std::unique_ptr<unsigned char[]> bigger(new unsigned char[grown]);
    if (keep) std::memcpy(bigger.get(), data_.get(), keep);
    data_ = std::move(bigger);
    capacity_ = grown;
  }
  // Lets go of room past `most` bytes, so that one large image does not pin
  // its memory for the rest of a run.
  void trim(std::size_t most) {
    if (capacity_ <= most) return;
    data_.reset();
    capacity_ = 0;
  }

 private:
  std::unique_ptr<unsigned char[]> data_;
  std::size_t capacity_ = 0;
};

namespace png_rows {

// The largest image (filter bytes included) read at once: beyond it rows are
// wide enough for zlib's fast path anyway, and the whole image held at once
// would cost memory that reading row by row does not.
constexpr std::size_t most_bytes = 256 << 10;

// A zlib stream kept from one image to the next.
class Inflater {
 public:
  Inflater() = default;
  ~Inflater() {
    if (ready_) inflateEnd(&stream_);
  }
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;

  // Inflates all of `in` into exactly `size` bytes at `out`: false unless the
  // stream ends with the last byte of `in`, having made exactly `size` bytes.
  bool whole(const unsigned char* in, std::size_t in_size, unsigned char* out, std::size_t size) {
    if (in_size > UINT32_MAX || size > UINT32_MAX) return false;
    if (!ready_) {
      stream_ = z_stream{};
      if (inflateInit2(&stream_, 15) != Z_OK) return false;
      ready_ = true;
    } else if (inflateReset(&stream_) != Z_OK) {
      return false;
    }
    stream_.next_in = const_cast<unsigned char*>(in);
    stream_.avail_in = static_cast<uInt>(in_size);
    stream_.next_out = out;
    stream_.avail_out = static_cast<uInt>(size);
    return inflate(&stream_, Z_FINISH) == Z_STREAM_END && stream_.avail_in == 0 &&
           stream_.avail_out == 0;
  }

 private:
  z_stream stream_{};
  bool ready_ = false;
};

inline std::uint32_t big_endian(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
         static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
}

#if defined(__SSE2__)
// The Paeth filter undone a pixel at a time, its 3 or 4 bytes side by side in
// 16-bit lanes: the scalar loop's choice, ties and all, without its chain of
// branches per byte (Paeth rows are close to half of a photo-like PNG's).
template <std::size_t bpp>
void unpaeth_pixels(unsigned char* row, const unsigned char* prior, std::size_t stride) {
  static_assert(bpp == 3 || bpp == 4);
  const __m128i zero = _mm_setzero_si128();
  const __m128i low_byte = _mm_set1_epi16(0xFF);
  // the bytes put together in a register: a copy through memory of 3 would
  // be read back as 4, which stalls the load
  auto load = [&](const unsigned char* at) {
    std::uint32_t bytes = 0;
    for (std::size_t k = 0; k < bpp; ++k) bytes |= static_cast<std::uint32_t>(at[k]) << (8 * k);
    return _mm_unpacklo_epi8(_mm_cvtsi32_si128(static_cast<int>(bytes)), zero);
  };
  auto absolute = [&](__m128i value) { return _mm_max_epi16(value, _mm_sub_epi16(zero, value)); };
  auto pick = [](__m128i mask, __m128i yes, __m128i no) {
    return _mm_or_si128(_mm_and_si128(mask, yes), _mm_andnot_si128(mask, no));
  };
  // zero left and upper left make the first pixel take the upper one
  __m128i left = zero, up_left = zero;
  for (std::size_t at = 0; at + bpp <= stride; at += bpp) {
    const __m128i up = load(prior + at);
    const __m128i to_left = absolute(_mm_sub_epi16(up, up_left));
    const __m128i to_up = absolute(_mm_sub_epi16(left, up_left));
    const __m128i to_corner =
        absolute(_mm_sub_epi16(_mm_add_epi16(up, left), _mm_add_epi16(up_left, up_left)));
    const __m128i least = _mm_min_epi16(to_corner, _mm_min_epi16(to_left, to_up));
    const __m128i best = pick(_mm_cmpeq_epi16(least, to_left), left,
                              pick(_mm_cmpeq_epi16(least, to_up), up, up_left));
    left = _mm_and_si128(_mm_add_epi16(load(row + at), best), low_byte);
    const auto bytes = static_cast<std::uint32_t>(_mm_cvtsi128_si32(_mm_packus_epi16(left, left)));
    for (std::size_t k = 0; k < bpp; ++k) row[at + k] = static_cast<unsigned char>(bytes >> (8 * k));
    up_left = up;
  }
}
#endif

// Undoes the filter of one row of `stride` bytes against the unfiltered row
// above (`prior`, zeros above the first row), pixels of `bpp` bytes: false
// for a filter byte that names no filter. Written for the compiler to keep
// the Paeth choice free of branches; `vector` false keeps to the scalar loops
// (tests compare the two).
template <std::size_t bpp>
bool unfilter_row(unsigned char filter, unsigned char* row, const unsigned char* prior,
                  std::size_t stride, [[maybe_unused]] bool vector = true) {
  switch (filter) {
    case 0:
      return true;
    case 1:
      for (std::size_t i = bpp; i < stride; ++i) row[i] = static_cast<unsigned char>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (std::size_t i = 0; i < stride; ++i) row[i] = static_cast<unsigned char>(row[i] + prior[i]);
      return true;
    case 3:
      for (std::size_t i = 0; i < bpp && i < stride; ++i)
        row[i] = static_cast<unsigned char>(row[i] + (prior[i] >> 1));
      for (std::size_t i = bpp; i < stride; ++i)
        row[i] = static_cast<unsigned char>(row[i] + ((row[i - bpp] + prior[i]) >> 1));
      return true;
    case 4:
#if defined(__SSE2__)
      if constexpr (bpp == 3 || bpp == 4) {
        if (vector) {
          unpaeth_pixels<bpp>(row, prior, stride);
          return true;
        }
      }
#endif
      // left and upper left are zero for the first pixel: the upper byte wins
      for (std::size_t i = 0; i < bpp && i < stride; ++i)
        row[i] = static_cast<unsigned char>(row[i] + prior[i]);
      // a pixel at a time, its bytes side by side for the compiler
      for (std::size_t at = bpp; at + bpp <= stride; at += bpp) {
        for (std::size_t k = 0; k < bpp; ++k) {
          const std::size_t i = at + k;
          const int left = row[i - bpp], up = prior[i], up_left = prior[i - bpp];
          // the estimate is left + up - up_left; its distance from each
          const int up_step = up - up_left, left_step = left - up_left;
          const int to_left = up_step < 0 ? -up_step : up_step;
          const int to_up = left_step < 0 ? -left_step : left_step;
          const int both = up_step + left_step;
          const int to_corner = both < 0 ? -both : both;
          int best = left, distance = to_left;
          if (to_up < distance) best = up, distance = to_up;
          if (to_corner < distance) best = up_left;
          row[i] = static_cast<unsigned char>(row[i] + best);
        }
      }
      return true;
    default:
      return false;
  }
}

template <std::size_t bpp>
bool unfilter_rows(unsigned char* rows, std::size_t height, std::size_t stride,
                   const unsigned char* zeros) {
  const unsigned char* prior = zeros;
  for (std::size_t y = 0; y < height; ++y) {
    unsigned char* row = rows + y * (stride + 1) + 1;
    if (!unfilter_row<bpp>(row[-1], row, prior, stride)) return false;
    prior = row;
  }
  return true;
}

// Undoes the filters of `height` rows of `stride` bytes, each after its
// filter byte, in place, pixels of `pixel_bytes` (1 to 4) bytes: false at a
// filter byte that names no filter. `zeros` holds `stride` zero bytes.
inline bool unfilter(unsigned char* rows, std::size_t height, std::size_t stride, int pixel_bytes,
                     const unsigned char* zeros) {
  switch (pixel_bytes) {
    case 1: return unfilter_rows<1>(rows, height, stride, zeros);
    case 2: return unfilter_rows<2>(rows, height, stride, zeros);
    case 3: return unfilter_rows<3>(rows, height, stride, zeros);
    case 4: return unfilter_rows<4>(rows, height, stride, zeros);
    default: return false;
  }
}

// The bytes of an IDAT chunk that libpng reckons a stream of `height` rows
// of `row_bytes` (filter byte included) may take: the image's bytes and what
// zlib and deflate add to them.
inline std::uint64_t chunk_limit(std::uint64_t height, std::uint64_t row_bytes) {
  const std::uint64_t image = height * row_bytes;
  const std::uint64_t per_row = std::min<std::uint64_t>(row_bytes, 32566);
  return std::min<std::uint64_t>(image + 6 + 5 * (image / per_row + 1), 0x7fffffff);
}

// The rows of a non-interlaced image of 8-bit samples, `channels` to a
// pixel, whose first IDAT chunk's data starts at `data_at` of the file's
// `size` bytes: each row its filter byte then its samples, unfiltered, in
// `rows`. False when they cannot be read so (see above); `joined` holds the
// data of several IDAT chunks laid end to end.
inline bool read(const unsigned char* file, std::size_t size, std::size_t data_at,
                 std::uint32_t width, std::uint32_t height, int channels, Inflater& inflater,
                 ByteBuffer& joined, ByteBuffer& rows) {
  const std::uint64_t stride = static_cast<std::uint64_t>(width) * static_cast<unsigned>(channels);
  const std::uint64_t total = (stride + 1) * height;
  if (width == 0 || height == 0 || total > most_bytes) return false;
  // libpng has read the first chunk's length and type; the rest is ours.
  if (data_at < 8 || data_at > size || std::memcmp(file + data_at - 4, "IDAT", 4) != 0) return false;
  // libpng refuses no IDAT chunk of this length or less (it lets through
  // far longer ones: a stream this reads is never longer).
  const std::uint64_t limit = chunk_limit(height, stride + 1);
  // The chunks' data: where it lies when one chunk holds it all, else joined.
  const unsigned char* data = nullptr;
  std::size_t data_size = 0, pieces = 0, at = data_at - 8;
  const std::size_t first = at;
  for (; at <= size && size - at >= 12 && std::memcmp(file + at + 4, "IDAT", 4) == 0;) {
    const unsigned char* chunk = file + at;
    const std::uint64_t length = big_endian(chunk);
    if (length > limit || length > size - at - 12) return false;
    const auto bytes = static_cast<std::size_t>(length);
    if (crc32(crc32(0, nullptr, 0), chunk + 4, static_cast<uInt>(bytes + 4)) !=
        big_endian(chunk + 8 + bytes))
      return false;
    if (bytes && pieces++ == 0) data = chunk + 8;
    data_size += bytes;
    // no stream of the image's bytes is this long
    if (data_size > limit) return false;
    at += 12 + bytes;
  }
  if (pieces > 1) {
    joined.reserve(data_size);
    std::size_t put = 0;
    for (std::size_t from = first; from < at;) {
      const std::size_t bytes = big_endian(file + from);
      std::memcpy(joined.data() + put, file + from + 8, bytes);
      put += bytes;
      from += 12 + bytes;
    }
    data = joined.data();
  }
  if (pieces == 0) return false;
  // libpng inflates with the window the stream's header declares, which
  // reaches back over the whole image only at 32 KiB or when the image fits
  // in it: otherwise a distance it refuses could be taken here.
  if (data_size < 2 || (data[0] & 0x0F) != 8) return false;
  const int window_bits = (data[0] >> 4) + 8;
  if (window_bits > 15 || (window_bits < 15 && total > (std::uint64_t{1} << window_bits)))
    return false;
  // the rows, then a row of zeros to stand above the first
  rows.reserve(static_cast<std::size_t>(total + stride));
  if (!inflater.whole(data, data_size, rows.data(), static_cast<std::size_t>(total))) return false;
  unsigned char* zeros = rows.data() + total;
  std::memset(zeros, 0, static_cast<std::size_t>(stride));
  return unfilter(rows.data(), height, static_cast<std::size_t>(stride), channels, zeros);
}

}  // namespace png_rows
}  // namespace tavro::core

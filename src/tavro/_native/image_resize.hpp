// Resizing RGB images as TensorFlow's tf.image.resize does (no antialiasing,
// half-pixel centres): the same float arithmetic in the same order, so that a
// batch matches image_dataset's to rounding. No Python here.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <vector>

namespace tavro::core {

// Turns a borrowed view of RGB bytes into a packed output array, with no padding between rows.
// crop_to_aspect_ratio only narrows the view, so its result can go to resize_image or copy_image
// without pixels moving. For bilinear and area, resize_image first works out per-axis tables of
// source indices and weights, then walks the output row by row; nearest uses plain index lookups.
// The pixels behind a view must outlive it.
enum class Interpolation { bilinear, area, nearest };

// A view of (height, width, 3) uint8 pixels whose rows lie `stride` bytes apart.
struct PixelView {
  // Not owned; it points at the view's top left pixel, which after a crop lies inside the original
  // buffer.
  const unsigned char* data;
  int height, width;
  std::size_t stride;
};

// The largest centred box of the target's aspect ratio, as image_dataset cuts it.
inline PixelView crop_to_aspect_ratio(PixelView image, int target_height, int target_width) {
  // 64-bit, so the products of side and target below can't overflow an int.
  const long long height = image.height, width = image.width;
  // At most one side shrinks noticeably. A 100 high, 200 wide image with a 50x50 target gives
  // height min(100, 200) = 100 and width min(200, 100) = 100, with left = 50. The floor of 1 keeps
  // a pixel when the ratios are extreme; target sides must not be zero.
  const long long crop_height =
      std::min(height, std::max(1LL, width * target_height / target_width));
  const long long crop_width =
      std::min(width, std::max(1LL, height * target_width / target_height));
  const long long top = (height - crop_height) / 2, left = (width - crop_width) / 2;
  // The stride stays that of the full image, since rows are still that far apart in memory.
  return {image.data + top * image.stride + left * 3, static_cast<int>(crop_height),
          static_cast<int>(crop_width), image.stride};
}

namespace resize_detail {

inline float scale_of(int in, int out) { return static_cast<float>(in) / static_cast<float>(out); }

// Clamps to 0..size - 1, so size must be at least 1.
inline long long bound(long long index, long long size) {
  return std::min(size - 1, std::max(0LL, index));
}

struct Lerp {
  long long lower, upper;
  float lerp;
};

// With in = 2 and out = 4, i = 0 gives position -0.25: lower and upper both clamp to 0, so the
// lerp of 0.75 has no effect. i = 1 gives 0.25: cells 0 and 1, lerp 0.25.
inline std::vector<Lerp> bilinear_weights(int in, int out) {
  std::vector<Lerp> weights(static_cast<std::size_t>(out));
  const float scale = scale_of(in, out);
  for (int i = 0; i < out; ++i) {
    const float position = (static_cast<float>(i) + 0.5f) * scale - 0.5f;
    const float floor = std::floor(position);
    weights[i] = {std::max(static_cast<long long>(floor), 0LL),
                  std::min(static_cast<long long>(std::ceil(position)),
                           static_cast<long long>(in) - 1),
                  position - floor};
  }
  return weights;
}

// The input cells under an output cell: the first and last one's share.
struct Span {
  long long start, end;
  float start_scale, end_minus_one_scale;
};

// Length of cell [v, v + 1) that lies within [from, to). When the cell sticks out at both ends,
// the overlap is the whole output cell, hence scale.
inline float cell_share(long long v, float from, float to, float scale) {
  return static_cast<float>(v) < from
             ? (static_cast<float>(v + 1) > to ? scale : static_cast<float>(v + 1) - from)
             : (static_cast<float>(v + 1) > to ? to - static_cast<float>(v) : 1.0f);
}

// For in = 3, out = 2 the scale is 1.5: output 0 covers cells 0 and 1 with shares 1 and 0.5,
// output 1 covers cells 1 and 2 with shares 0.5 and 1. `end` is exclusive, and rounding may push
// it past the input, so readers clamp indices with bound.
inline std::vector<Span> area_spans(int in, int out) {
  std::vector<Span> spans(static_cast<std::size_t>(out));
  const float scale = scale_of(in, out);
  for (int i = 0; i < out; ++i) {
    const float from = static_cast<float>(i) * scale, to = static_cast<float>(i + 1) * scale;
    const long long start = static_cast<long long>(std::floor(from));
    const long long end = static_cast<long long>(std::ceil(to));
    spans[i] = {start, end, cell_share(start, from, to, scale),
                cell_share(end - 1, from, to, scale)};
  }
  return spans;
}

template <class Out>
inline void store(Out* out, float value) {
  if constexpr (std::is_same_v<Out, float>) {
    *out = value;
  } else {
    *out = static_cast<Out>(std::lrint(std::clamp(value, 0.0f, 255.0f)));
  }
}

}  // namespace resize_detail

// Resizes `image` to (height, width, 3) into `out` (float, or uint8 rounded).
template <class Out>
void resize_image(PixelView image, int height, int width, Interpolation method, Out* out) {
  using namespace resize_detail;
  if (method == Interpolation::bilinear) {
    // Rows interpolated across first, each input row once, then blended:
    // the same operations in the same order as corner by corner.
    const auto ys = bilinear_weights(image.height, height);
    const auto xs = bilinear_weights(image.width, width);
    const std::size_t row_size = static_cast<std::size_t>(width) * 3;
    std::vector<float> rows(row_size * 2);
    // Input row held in each half of `rows`; -1 matches no row.
    long long held[2] = {-1, -1};
    auto across = [&](long long input_row, long long keep) -> const float* {
      for (int k = 0; k < 2; ++k)
        if (held[k] == input_row) return rows.data() + k * row_size;
      // Evicts the slot that doesn't hold `keep`. Otherwise fetching the bottom row could
      // overwrite the one `top` already points at.
      const int k = held[0] == keep ? 1 : 0;
      held[k] = input_row;
      float* target = rows.data() + k * row_size;
      const unsigned char* row = image.data + input_row * image.stride;
      for (int x = 0; x < width; ++x) {
        const long long left = xs[x].lower * 3, right = xs[x].upper * 3;
        const float x_lerp = xs[x].lerp;
        for (int c = 0; c < 3; ++c) {
          const float from = row[left + c], to = row[right + c];
          target[x * 3 + c] = from + (to - from) * x_lerp;
        }
      }
      return target;
    };
    for (int y = 0; y < height; ++y) {
      const float* top = across(ys[y].lower, ys[y].upper);
      const float* bottom = across(ys[y].upper, ys[y].lower);
      const float y_lerp = ys[y].lerp;
      for (std::size_t i = 0; i < row_size; ++i)
        store(out + i, top[i] + (bottom[i] - top[i]) * y_lerp);
      out += row_size;
    }
  } else if (method == Interpolation::nearest) {
    const float y_scale = scale_of(image.height, height), x_scale = scale_of(image.width, width);
    // Byte offsets, already times 3. Shrinking 4 columns to 2 picks columns 1 and 3.
    std::vector<long long> columns(static_cast<std::size_t>(width));
    for (int x = 0; x < width; ++x)
      columns[x] = bound(static_cast<long long>(
                             std::floor((static_cast<float>(x) + 0.5f) * x_scale)),
                         image.width) * 3;
    for (int y = 0; y < height; ++y) {
      const unsigned char* row =
          image.data +
          bound(static_cast<long long>(std::floor((static_cast<float>(y) + 0.5f) * y_scale)),
                image.height) * image.stride;
      for (int x = 0; x < width; ++x)
        for (int c = 0; c < 3; ++c) store(out++, static_cast<float>(row[columns[x] + c]));
    }
  } else {
    const float y_scale = scale_of(image.height, height), x_scale = scale_of(image.width, width);
    const auto ys = area_spans(image.height, height);
    const auto xs = area_spans(image.width, width);
    // Divides the weighted sum by the area of an output cell, making it a mean.
    const float scale = static_cast<float>(1.0 / (y_scale * x_scale));
    std::vector<const unsigned char*> rows;
    std::vector<float> row_shares;
    for (int y = 0; y < height; ++y) {
      const float from = static_cast<float>(y) * y_scale, to = static_cast<float>(y + 1) * y_scale;
      rows.clear();
      row_shares.clear();
      for (long long i = ys[y].start; i < ys[y].end; ++i) {
        row_shares.push_back(cell_share(i, from, to, y_scale));
        rows.push_back(image.data + bound(i, image.height) * image.stride);
      }
      for (int x = 0; x < width; ++x) {
        const Span& span = xs[x];
        float sum[3] = {0, 0, 0};
        for (std::size_t i = 0; i < rows.size(); ++i) {
          const unsigned char* pixel = rows[i] + bound(span.start, image.width) * 3;
          float row_sum[3];
          for (int c = 0; c < 3; ++c) row_sum[c] = static_cast<float>(pixel[c]) * span.start_scale;
          // With a single cell, start_scale already covers the whole overlap; adding the last cell
          // would count it twice.
          if (span.start + 1 != span.end) {
            for (long long v = span.start + 1; v < span.end - 1; ++v) {
              pixel = rows[i] + bound(v, image.width) * 3;
              for (int c = 0; c < 3; ++c) row_sum[c] += static_cast<float>(pixel[c]);
            }
            pixel = rows[i] + bound(span.end - 1, image.width) * 3;
            for (int c = 0; c < 3; ++c)
              row_sum[c] += static_cast<float>(pixel[c]) * span.end_minus_one_scale;
          }
          for (int c = 0; c < 3; ++c) sum[c] += row_sum[c] * row_shares[i];
        }
        for (int c = 0; c < 3; ++c) store(out++, sum[c] * scale);
      }
    }
  }
}

// Pixels as they are, to float or uint8.
template <class Out>
void copy_image(PixelView image, Out* out) {
  // Goes row by row because a cropped view has bytes between its rows that must be skipped.
  for (int y = 0; y < image.height; ++y) {
    const unsigned char* row = image.data + y * image.stride;
    for (std::size_t i = 0; i < static_cast<std::size_t>(image.width) * 3; ++i)
      *out++ = static_cast<Out>(row[i]);
  }
}

}  // namespace tavro::core

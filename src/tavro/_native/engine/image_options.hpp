// How a run decodes images, and the shuffle seed, as the engine's functions
// take them by name.
#pragma once

#include "tavro/_native/support.hpp"
// Python.h first (through support.hpp): it sets feature macros.
#include <cstdint>
#include <optional>

#include "tavro/_native/arguments.hpp"
#include "tavro/_native/conversion.hpp"
#include "tavro/_native/image_codec.hpp"
#include "tavro/_native/image_root.hpp"
#include "tavro/_native/memory_budget.hpp"
#include "tavro/_native/row_core.hpp"

namespace tavro::engine {

using namespace tavro::native;
namespace core = tavro::core;

// How a run decodes images: the JPEG quality of re-encoded PNGs, the bytes of
// decoded data in flight over all workers, the pixel limit, the file size
// limit and the scan limit (None: none).
struct ImageOptions {
  int jpeg_quality;
  unsigned long long memory_budget;
  unsigned long long max_pixels;
  const core::ImageSource* source = nullptr;  // none: the images are local files
  bool follow_outside_links = false;  // read images that lie outside dataset_path too
  unsigned long long max_file_bytes = core::default_max_file_bytes;
  int max_scans = core::default_max_scans;
};

// The image options of a call to a function whose def line is `table`.
template <const auto& table>
ImageOptions image_options(Frame& f) {
  ImageOptions options;
  options.jpeg_quality =
      static_cast<int>(whole_number(f.arg(table["jpeg_quality"]), "jpeg_quality", 1, 100, 75));
  options.memory_budget = whole_number(f.arg(table["memory_budget"]), "memory_budget", 1,
                                       1ULL << 62, core::default_memory_budget);
  options.max_pixels =
      whole_number(f.arg(table["max_image_pixels"]), "max_image_pixels", 1, 1ULL << 62, 0);
  options.max_file_bytes =
      whole_number(f.arg(table["max_image_bytes"]), "max_image_bytes", 1, 1ULL << 62, 0);
  options.max_scans = static_cast<int>(
      whole_number(f.arg(table["max_jpeg_scans"]), "max_jpeg_scans", 1, 1 << 30, 0));
  options.follow_outside_links = required(f.arg(table["follow_outside_links"]).is_true()) != 0;
  return options;
}

// The image limits a completion record names: None for none.
inline Object limit_value(unsigned long long limit) {
  return limit ? steal(PyLong_FromUnsignedLongLong(limit)) : none();
}

// None keeps the rows in file order; an int seeds their shuffle.
inline std::optional<std::uint64_t> shuffle_seed_of(Handle value) {
  if (value.is_none()) return std::nullopt;
  return whole_number(value, "shuffle_seed", 0, UINT64_MAX, 0);
}

}  // namespace tavro::engine

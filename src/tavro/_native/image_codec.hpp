// Image bytes for the conversion: JPEG validity and shape, PNG re-encoded as
// JPEG, both bounded by a pixel limit and a shared memory budget. No Python
// here. Both libraries report fatal errors by longjmp, so every function that
// calls into them sets its jump point first and creates no C++ object after it.
#pragma once

#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jerror.h>
#include <jpeglib.h>
#include <png.h>

#include "tavro/_native/file_io.hpp"
#include "tavro/_native/memory_budget.hpp"

namespace tavro::core {

// The bytes a row stores and the shape read from them: (height, width, 3).
struct StoredImage {
  std::string bytes;
  long long height = 0;
  long long width = 0;
  long long depth = 0;
};

// TensorFlow's JPEG decoder refuses an image whose decoded rows, three bytes
// a pixel, reach 2**29 bytes: such a record could never be read back.
constexpr unsigned long long max_decoded_bytes = 1ULL << 29;

inline bool too_large(unsigned long long width, unsigned long long height) {
  return width * 3 * height >= max_decoded_bytes;
}

inline RowError too_large_error(unsigned long long width, unsigned long long height) {
  return RowError::of(RowError::Kind::too_large,
                      std::to_string(width) + "x" + std::to_string(height) +
                          " pixels; TensorFlow decodes JPEG images of fewer than " +
                          std::to_string(max_decoded_bytes) + " bytes (width x height x 3)");
}

// A decompression bomb declares a huge image in a small file: refused from
// its header, above this many pixels by default (Pillow's own limit).
constexpr unsigned long long default_max_pixels = 89478485;

// How rows decode their images: the pixel limit (0: none), the quality a PNG
// is re-encoded at, the budget the decoded data is held against (none: no
// bound), and where the bytes come from (none: the local file system).
struct ImageSettings {
  unsigned long long max_pixels = default_max_pixels;
  int jpeg_quality = 75;
  MemoryBudget* budget = nullptr;
  const ImageSource* source = nullptr;
};

inline RowError limit_error(const ImageSettings& settings, unsigned long long width,
                            unsigned long long height) {
  if (too_large(width, height)) return too_large_error(width, height);
  if (settings.max_pixels && width * height > settings.max_pixels)
    return RowError::of(RowError::Kind::too_many_pixels,
                        std::to_string(width) + "x" + std::to_string(height) +
                            " pixels, over the limit of " + std::to_string(settings.max_pixels) +
                            " (a decompression bomb?)");
  return {};
}

namespace codec_detail {

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  bool truncated;
};

inline void jpeg_fail(j_common_ptr info) {
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  std::longjmp(errors->jump, 1);
}

// Nothing is printed; warnings are no failure.
inline void jpeg_quiet(j_common_ptr, int) {}

// TensorFlow's decoder refuses data that ends before the image does, which
// libjpeg reports as a mere warning once it has made up an end marker; every
// other warning TensorFlow lets pass.
inline void jpeg_fail_on_end(j_common_ptr info, int level) {
  if (level >= 0 || info->err->msg_code != JWRN_JPEG_EOF) return;
  auto* errors = reinterpret_cast<JpegErrors*>(info->err);
  (*info->err->format_message)(info, errors->message);
  errors->truncated = true;
  std::longjmp(errors->jump, 1);
}

inline void install(JpegErrors& errors, jpeg_common_struct* info) {
  info->err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  errors.manager.emit_message = jpeg_quiet;
  errors.message[0] = '\0';
  errors.truncated = false;
}

// Appends the compressed bytes to a std::string.
struct StringDestination {
  jpeg_destination_mgr manager;
  std::string* out;
  std::size_t used;  // bytes of *out that hold output
  static constexpr std::size_t chunk = 65536;

  static bool grow(j_compress_ptr info) {
    auto* self = reinterpret_cast<StringDestination*>(info->dest);
    try {
      self->out->resize(self->used + chunk);
    } catch (const std::bad_alloc&) {
      return false;
    }
    self->manager.next_output_byte = reinterpret_cast<JOCTET*>(self->out->data() + self->used);
    self->manager.free_in_buffer = chunk;
    return true;
  }
  static void init(j_compress_ptr info) {
    if (!grow(info)) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
  }
  static boolean empty(j_compress_ptr info) {
    auto* self = reinterpret_cast<StringDestination*>(info->dest);
    self->used += chunk;
    if (!grow(info)) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
    return TRUE;
  }
  static void term(j_compress_ptr info) {
    auto* self = reinterpret_cast<StringDestination*>(info->dest);
    self->out->resize(self->used + chunk - self->manager.free_in_buffer);
  }
};

class JpegEncoder {
 public:
  explicit JpegEncoder(std::string& out) {
    install(errors_, reinterpret_cast<jpeg_common_struct*>(&info_));
    destination_.manager.init_destination = StringDestination::init;
    destination_.manager.empty_output_buffer = StringDestination::empty;
    destination_.manager.term_destination = StringDestination::term;
    destination_.out = &out;
    destination_.used = 0;
  }
  ~JpegEncoder() {
    if (created_) jpeg_destroy_compress(&info_);
  }
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  // The encoder's defaults (4:2:0, quality 75 unless asked otherwise), as an
  // image library saves a JPEG; a comment goes in a COM marker.
  RowError start(JDIMENSION width, JDIMENSION height, int components, int quality,
                 const std::string& comment) {
    if (setjmp(errors_.jump)) return failed();
    jpeg_create_compress(&info_);
    created_ = true;
    info_.dest = &destination_.manager;
    info_.image_width = width;
    info_.image_height = height;
    info_.input_components = components;
    info_.in_color_space = components == 1 ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&info_);
    // As an image library asks for a quality: baseline tables whatever it is.
    if (quality != 75) jpeg_set_quality(&info_, quality, TRUE);
    jpeg_start_compress(&info_, TRUE);
    if (!comment.empty())
      jpeg_write_marker(&info_, JPEG_COM, reinterpret_cast<const JOCTET*>(comment.data()),
                        static_cast<unsigned>(comment.size()));
    return {};
  }
  RowError write_row(JSAMPROW row) {
    if (setjmp(errors_.jump)) return failed();
    jpeg_write_scanlines(&info_, &row, 1);
    return {};
  }
  RowError finish() {
    if (setjmp(errors_.jump)) return failed();
    jpeg_finish_compress(&info_);
    return {};
  }

 private:
  RowError failed() { return RowError::of(RowError::Kind::encode, errors_.message); }

  jpeg_compress_struct info_{};
  JpegErrors errors_{};
  StringDestination destination_{};
  bool created_ = false;
};

// Reads a JPEG as far as TensorFlow's decoder does to accept it: the header,
// then every scan's entropy-coded data into DCT coefficients (the inverse DCT
// and colour conversion cannot fail, so they are skipped).
class JpegDecoder {
 public:
  explicit JpegDecoder(const std::string& bytes) : bytes_(bytes) {
    install(errors_, reinterpret_cast<jpeg_common_struct*>(&info_));
    errors_.manager.emit_message = jpeg_fail_on_end;
  }
  ~JpegDecoder() {
    if (created_) jpeg_destroy_decompress(&info_);
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  RowError read_header() {
    if (setjmp(errors_.jump)) return failed();
    jpeg_create_decompress(&info_);
    created_ = true;
    jpeg_mem_src(&info_, reinterpret_cast<const unsigned char*>(bytes_.data()),
                 static_cast<unsigned long>(bytes_.size()));
    jpeg_read_header(&info_, TRUE);
    // TensorFlow asks for RGB (CMYK from CMYK or YCCK), which libjpeg makes
    // from every colour space but the unknown one of 2 or 5+ components.
    if (info_.jpeg_color_space == JCS_UNKNOWN)
      return RowError::of(RowError::Kind::undecodable, "Unsupported color conversion request");
    return {};
  }
  unsigned long long width() const { return info_.image_width; }
  unsigned long long height() const { return info_.image_height; }
  // The coefficient arrays that reading the scans fills, as libjpeg sizes them.
  unsigned long long coefficient_bytes() const {
    unsigned long long bytes = 0;
    for (int i = 0; i < info_.num_components; ++i) {
      const jpeg_component_info& component = info_.comp_info[i];
      bytes += round_up(component.width_in_blocks, component.h_samp_factor) *
               round_up(component.height_in_blocks, component.v_samp_factor) * sizeof(JBLOCK);
    }
    return bytes;
  }
  RowError read_scans() {
    if (setjmp(errors_.jump)) return failed();
    jpeg_read_coefficients(&info_);
    jpeg_finish_decompress(&info_);
    return {};
  }

 private:
  static unsigned long long round_up(unsigned long long count, int multiple) {
    return (count + multiple - 1) / multiple * multiple;
  }
  RowError failed() {
    return RowError::of(errors_.truncated ? RowError::Kind::truncated : RowError::Kind::undecodable,
                        errors_.message);
  }

  const std::string& bytes_;
  jpeg_decompress_struct info_{};
  JpegErrors errors_{};
  bool created_ = false;
};

struct PngErrors {
  std::jmp_buf jump;
  char message[200];
  const unsigned char* data;
  std::size_t size;
  std::size_t offset;
};

inline void png_fail(png_structp png, png_const_charp message) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  std::snprintf(errors->message, sizeof errors->message, "%s", message);
  png_longjmp(png, 1);
}
inline void png_quiet(png_structp, png_const_charp) {}

inline void png_read_memory(png_structp png, png_bytep out, png_size_t length) {
  auto* source = static_cast<PngErrors*>(png_get_io_ptr(png));
  if (length > source->size - source->offset) png_error(png, "PNG data end too early");
  std::memcpy(out, source->data + source->offset, length);
  source->offset += length;
}

// Pillow keeps a PNG text chunk named "comment" and writes it into the JPEG:
// UTF-8 of the text (tEXt and zTXt are Latin-1).
inline std::string comment_of(png_structp png, png_infop info) {
  png_textp texts = nullptr;
  int count = png_get_text(png, info, &texts, nullptr);
  std::string comment;
  for (int i = 0; i < count; ++i) {
    if (std::strcmp(texts[i].key, "comment") != 0) continue;
    comment.clear();
    const bool latin1 = texts[i].compression <= PNG_TEXT_COMPRESSION_zTXt;
    const std::size_t length = latin1 ? texts[i].text_length : texts[i].itxt_length;
    for (std::size_t k = 0; k < length; ++k) {
      auto byte = static_cast<unsigned char>(texts[i].text[k]);
      if (latin1 && byte >= 0x80) {
        comment += static_cast<char>(0xC0 | (byte >> 6));
        comment += static_cast<char>(0x80 | (byte & 0x3F));
      } else {
        comment += static_cast<char>(byte);
      }
    }
  }
  return comment;
}

class PngDecoder {
 public:
  explicit PngDecoder(const std::string& bytes) {
    errors_.data = reinterpret_cast<const unsigned char*>(bytes.data());
    errors_.size = bytes.size();
    errors_.offset = 0;
    errors_.message[0] = '\0';
  }
  ~PngDecoder() {
    if (png_) png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr);
  }
  PngDecoder(const PngDecoder&) = delete;
  PngDecoder& operator=(const PngDecoder&) = delete;

  png_uint_32 width = 0, height = 0;
  int components = 0;  // of the decoded rows: 1 (grey) or 3 (RGB)
  int passes = 1;
  std::string comment;

  // Reads the header and sets the decoding the way Pillow opens the file and
  // the conversion mends its mode: 16-bit samples keep their high byte; grey
  // of any depth stays grey; palette, alpha and grey with alpha become RGB.
  RowError start(const ImageSettings& settings) {
    if (errors_.size < 8 || png_sig_cmp(errors_.data, 0, 8) != 0)
      return RowError::of(RowError::Kind::undecodable, "not a PNG file");
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &errors_, png_fail, png_quiet);
    if (!png_) throw std::bad_alloc();
    info_ = png_create_info_struct(png_);
    if (!info_) throw std::bad_alloc();
    if (setjmp(png_jmpbuf(png_))) return failed();
    png_set_read_fn(png_, &errors_, png_read_memory);
    // No limit of the library's own beyond the size check below.
    png_set_user_limits(png_, 0x7fffffff, 0x7fffffff);
    png_read_info(png_, info_);
    width = png_get_image_width(png_, info_);
    height = png_get_image_height(png_, info_);
    if (RowError error = limit_error(settings, width, height)) return error;
    const int colour = png_get_color_type(png_, info_);
    png_set_strip_16(png_);
    png_set_packing(png_);
    if (colour == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png_);
    if (colour == PNG_COLOR_TYPE_GRAY) png_set_expand_gray_1_2_4_to_8(png_);
    if (colour == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(png_);
    png_set_strip_alpha(png_);
    passes = png_set_interlace_handling(png_);
    png_read_update_info(png_, info_);
    components = png_get_channels(png_, info_);
    comment = comment_of(png_, info_);
    return {};
  }
  RowError read_row(png_bytep row) {
    if (setjmp(png_jmpbuf(png_))) return failed();
    png_read_row(png_, row, nullptr);
    return {};
  }
  RowError read_image(png_bytepp rows) {
    if (setjmp(png_jmpbuf(png_))) return failed();
    png_read_image(png_, rows);
    return {};
  }

 private:
  RowError failed() { return RowError::of(RowError::Kind::undecodable, errors_.message); }

  PngErrors errors_{};
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace codec_detail

// Checks a JPEG as TensorFlow's decode_jpeg judges it and takes its shape
// from the header (EXIF orientation ignored): a fatal library error makes it
// undecodable, data that ends early truncated, other warnings nothing. Images
// over the limits are refused from the header, before any decoding.
inline RowError jpeg_shape(const std::string& bytes, const ImageSettings& settings,
                           long long& height, long long& width) {
  BudgetLease lease;  // let go after the decoder has freed its memory
  codec_detail::JpegDecoder decoder(bytes);
  if (RowError error = decoder.read_header()) return error;
  if (RowError error = limit_error(settings, decoder.width(), decoder.height())) return error;
  lease = BudgetLease(settings.budget, decoder.coefficient_bytes());
  if (RowError error = decoder.read_scans()) return error;
  height = static_cast<long long>(decoder.height());
  width = static_cast<long long>(decoder.width());
  return {};
}

// The PNG as the JPEG an image library writes for it by default, with the
// JPEG's height and width (those of the PNG).
inline RowError png_to_jpeg(const std::string& png_bytes, const ImageSettings& settings,
                            std::string& jpeg, long long& height, long long& width) {
  BudgetLease lease;  // let go after the decoder and encoder have freed their memory
  codec_detail::PngDecoder decoder(png_bytes);
  if (RowError error = decoder.start(settings)) return error;
  // The encoder takes its comment as a marker of at most 65533 bytes.
  if (decoder.comment.size() > 65533)
    return RowError::of(RowError::Kind::encode, "Comment is too long");
  jpeg.clear();
  codec_detail::JpegEncoder encoder(jpeg);
  const std::size_t stride = static_cast<std::size_t>(decoder.width) * decoder.components;
  // Interlaced rows are all held at once; the encoder holds a band of 16 rows.
  const std::uint64_t held = stride * (decoder.passes == 1 ? 1ULL : decoder.height) +
                             static_cast<std::uint64_t>(decoder.width) * 3 * 16;
  lease = BudgetLease(settings.budget, held);
  if (RowError error = encoder.start(decoder.width, decoder.height, decoder.components,
                                     settings.jpeg_quality, decoder.comment))
    return error;
  if (decoder.passes == 1) {
    std::vector<png_byte> row(stride);
    for (png_uint_32 y = 0; y < decoder.height; ++y) {
      if (RowError error = decoder.read_row(row.data())) return error;
      if (RowError error = encoder.write_row(row.data())) return error;
    }
  } else {
    // An interlaced image arrives in passes over the whole picture.
    std::vector<png_byte> pixels(stride * decoder.height);
    std::vector<png_bytep> rows(decoder.height);
    for (png_uint_32 y = 0; y < decoder.height; ++y) rows[y] = pixels.data() + stride * y;
    if (RowError error = decoder.read_image(rows.data())) return error;
    for (png_uint_32 y = 0; y < decoder.height; ++y)
      if (RowError error = encoder.write_row(rows[y])) return error;
  }
  height = decoder.height;
  width = decoder.width;
  return encoder.finish();
}

// The stored bytes and shape of an image: a JPEG as read, a PNG re-encoded.
// A JPEG we wrote ourselves needs no second decode to know its shape.
inline RowError stored_image(const char* path, bool png, const ImageSettings& settings,
                             StoredImage& out) {
  std::string content;
  if (RowError error = settings.source ? settings.source->read(path, content)
                                       : read_regular_file(path, content))
    return error;
  out.depth = 3;
  if (png) return png_to_jpeg(content, settings, out.bytes, out.height, out.width);
  out.bytes = std::move(content);
  return jpeg_shape(out.bytes, settings, out.height, out.width);
}

}  // namespace tavro::core

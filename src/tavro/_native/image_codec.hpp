// Image bytes for the conversion: JPEG validity and shape, PNG re-encoded as
// JPEG, both bounded by a pixel limit and a shared memory budget. No Python
// here. Both libraries report fatal errors by longjmp, so every function that
// calls into them sets its jump point first and creates no C++ object after it.
#pragma once

#include <algorithm>
#include <atomic>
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
#include "tavro/_native/png_rows.hpp"

namespace tavro::core {

// The bytes a row stores and the shape read from them: (height, width, 3).
struct StoredImage {
  std::string bytes;
  long long height = 0;
  long long width = 0;
  long long depth = 0;
};

// TensorFlow's JPEG decoder refuses an image of 2**29 samples or more, its
// height times its width times the components of the JPEG itself (1 grey, 3
// colour, 4 CMYK), whatever channels it is asked for: such a record could
// never be read back.
constexpr unsigned long long max_decoded_samples = 1ULL << 29;

inline bool too_large(unsigned long long width, unsigned long long height, int components) {
  return width * height * static_cast<unsigned long long>(components) >= max_decoded_samples;
}

inline RowError too_large_error(unsigned long long width, unsigned long long height,
                                int components) {
  return RowError::of(RowError::Kind::too_large,
                      std::to_string(width) + "x" + std::to_string(height) + " pixels of " +
                          std::to_string(components) +
                          (components == 1 ? " component" : " components") +
                          "; TensorFlow decodes JPEG images of fewer than " +
                          std::to_string(max_decoded_samples) +
                          " samples (width x height x components)");
}

// The most pixels of any image TensorFlow decodes (a grey one, of 2**29 - 1
// samples): the default limit drops no image a trainer could read, and a
// decompression bomb beyond it is refused from its header.
constexpr unsigned long long default_max_pixels = max_decoded_samples - 1;

// Protobuf parses no message of 2 GiB or more, so an image file whose record
// could not be read back is refused from its size; the margin leaves room for
// the record's other fields.
constexpr unsigned long long default_max_file_bytes = (1ULL << 31) - (1ULL << 20);

// Each scan of a progressive JPEG costs a pass over the whole image, again at
// every epoch: more than this many is refused, as the TurboJPEG API does.
constexpr int default_max_scans = 500;

// How rows decode their images: the pixel limit (0: none), the quality a PNG
// is re-encoded at, the budget the file bytes and decoded data are held
// against (none: no bound), where the bytes come from (none: the local file
// system), the file size limit (0: none), the scan limit (0: none), and a flag
// that, once set, makes a decode in progress stop.
struct ImageSettings {
  unsigned long long max_pixels = default_max_pixels;
  int jpeg_quality = 75;
  MemoryBudget* budget = nullptr;
  const ImageSource* source = nullptr;
  unsigned long long max_file_bytes = default_max_file_bytes;
  int max_scans = default_max_scans;
  const std::atomic<bool>* cancel = nullptr;
};

inline bool cancelled(const ImageSettings& settings) {
  return settings.cancel && settings.cancel->load(std::memory_order_relaxed);
}

inline RowError cancelled_error() {
  return RowError::of(RowError::Kind::cancelled, "the conversion was interrupted");
}

inline RowError limit_error(const ImageSettings& settings, unsigned long long width,
                            unsigned long long height, int components) {
  if (too_large(width, height, components)) return too_large_error(width, height, components);
  if (settings.max_pixels && width * height > settings.max_pixels)
    return RowError::of(RowError::Kind::too_many_pixels,
                        std::to_string(width) + "x" + std::to_string(height) +
                            " pixels, over the limit of " + std::to_string(settings.max_pixels) +
                            " (--max-image-pixels; a decompression bomb?)");
  return {};
}

inline RowError file_size_error(const ImageSettings& settings, std::uint64_t size) {
  if (settings.max_file_bytes && size > settings.max_file_bytes)
    return RowError::of(RowError::Kind::file_too_large,
                        std::to_string(size) + " bytes, over the limit of " +
                            std::to_string(settings.max_file_bytes) +
                            " (--max-image-bytes; a record must stay under 2 GiB to be read back)");
  return {};
}

namespace codec_detail {

struct JpegErrors {
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
  RowError::Kind kind;  // of a failure: undecodable unless said otherwise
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
  errors->kind = RowError::Kind::truncated;
  std::longjmp(errors->jump, 1);
}

inline void install(JpegErrors& errors, jpeg_common_struct* info) {
  info->err = jpeg_std_error(&errors.manager);
  errors.manager.error_exit = jpeg_fail;
  errors.manager.emit_message = jpeg_quiet;
  errors.message[0] = '\0';
  errors.kind = RowError::Kind::undecodable;
}

// Gathers the compressed bytes in a buffer that the encoder keeps from one
// image to the next.
struct BufferDestination {
  jpeg_destination_mgr manager;
  ByteBuffer* buffer;
  static constexpr std::size_t first_size = 16384;

  static bool grow(j_compress_ptr info, std::size_t used) {
    auto* self = reinterpret_cast<BufferDestination*>(info->dest);
    try {
      self->buffer->reserve(std::max(first_size, used * 2), used);
    } catch (const std::bad_alloc&) {
      return false;
    }
    self->manager.next_output_byte = self->buffer->data() + used;
    self->manager.free_in_buffer = self->buffer->capacity() - used;
    return true;
  }
  static void init(j_compress_ptr info) {
    auto* self = reinterpret_cast<BufferDestination*>(info->dest);
    if (self->buffer->capacity() >= first_size) {
      self->manager.next_output_byte = self->buffer->data();
      self->manager.free_in_buffer = self->buffer->capacity();
    } else if (!grow(info, 0)) {
      ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
    }
  }
  // Called with the whole buffer full.
  static boolean empty(j_compress_ptr info) {
    auto* self = reinterpret_cast<BufferDestination*>(info->dest);
    if (!grow(info, self->buffer->capacity())) ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
    return TRUE;
  }
  static void term(j_compress_ptr) {}
  std::size_t size() const {
    return static_cast<std::size_t>(manager.next_output_byte - buffer->data());
  }
};

// A JPEG encoder that may be used for one image after another: each is
// encoded from the same defaults, to the same bytes as by a new encoder.
class JpegEncoder {
 public:
  // The bytes of each image finished go where write_to last said.
  JpegEncoder() {
    install(errors_, reinterpret_cast<jpeg_common_struct*>(&info_));
    destination_.manager.init_destination = BufferDestination::init;
    destination_.manager.empty_output_buffer = BufferDestination::empty;
    destination_.manager.term_destination = BufferDestination::term;
    destination_.buffer = &buffer_;
  }
  explicit JpegEncoder(std::string& out) : JpegEncoder() { out_ = &out; }
  ~JpegEncoder() { discard(); }
  JpegEncoder(const JpegEncoder&) = delete;
  JpegEncoder& operator=(const JpegEncoder&) = delete;

  void write_to(std::string& out) { out_ = &out; }

  // The encoder's defaults (4:2:0, quality 75 unless asked otherwise), as an
  // image library saves a JPEG; a comment goes in a COM marker.
  RowError start(JDIMENSION width, JDIMENSION height, int components, int quality,
                 const std::string& comment) {
    if (setjmp(errors_.jump)) return failed();
    if (!created_) {
      jpeg_create_compress(&info_);
      created_ = true;
    } else if (started_) {
      jpeg_abort_compress(&info_);  // the last image was given up part way
    }
    started_ = true;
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
    started_ = false;
    out_->assign(reinterpret_cast<const char*>(buffer_.data()), destination_.size());
    // a large image's room is not kept for the small ones after it
    buffer_.trim(kept_bytes);
    return {};
  }

 private:
  static constexpr std::size_t kept_bytes = 1 << 20;

  // After a failure libjpeg's state is past mending: the next image starts
  // from a new one.
  RowError failed() {
    RowError error = RowError::of(RowError::Kind::encode, errors_.message);
    discard();
    return error;
  }
  void discard() {
    if (created_) jpeg_destroy_compress(&info_);
    created_ = started_ = false;
    buffer_.trim(kept_bytes);
  }

  jpeg_compress_struct info_{};
  JpegErrors errors_{};
  BufferDestination destination_{};
  ByteBuffer buffer_;
  std::string* out_ = nullptr;
  bool created_ = false;
  bool started_ = false;  // an image begun and not finished
};

// Reads a JPEG as far as TensorFlow's decoder does to accept it: the header,
// then every scan's entropy-coded data into DCT coefficients (the inverse DCT
// and colour conversion cannot fail, so they are skipped).
class JpegDecoder {
 public:
  explicit JpegDecoder(const std::string& bytes, const ImageSettings& settings = defaults())
      : bytes_(bytes), settings_(settings) {
    install(errors_, reinterpret_cast<jpeg_common_struct*>(&info_));
    errors_.manager.emit_message = jpeg_fail_on_end;
    progress_.manager.progress_monitor = watch;
    progress_.decoder = this;
  }
  ~JpegDecoder() {
    if (created_) jpeg_destroy_decompress(&info_);
  }
  JpegDecoder(const JpegDecoder&) = delete;
  JpegDecoder& operator=(const JpegDecoder&) = delete;

  RowError read_header() {
    // TensorFlow takes data for a JPEG only if a marker follows the start of
    // image at once; libjpeg would skip stray bytes there (and words any other
    // start itself).
    auto byte = [&](std::size_t at) { return static_cast<unsigned char>(bytes_[at]); };
    if (bytes_.size() >= 2 && byte(0) == 0xFF && byte(1) == 0xD8 &&
        (bytes_.size() < 3 || byte(2) != 0xFF))
      return RowError::of(RowError::Kind::undecodable,
                          "Not a JPEG file: no marker right after the start of image");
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
    // Its upsampler, set up when decoding starts, makes full-size samples
    // only of components whose factors divide the largest ones.
    for (int i = 0; i < info_.num_components; ++i) {
      const jpeg_component_info& component = info_.comp_info[i];
      if (info_.max_h_samp_factor % component.h_samp_factor ||
          info_.max_v_samp_factor % component.v_samp_factor)
        return RowError::of(RowError::Kind::undecodable, "Fractional sampling not implemented yet");
    }
    return {};
  }
  unsigned long long width() const { return info_.image_width; }
  unsigned long long height() const { return info_.image_height; }
  int components() const { return info_.num_components; }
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
    info_.progress = &progress_.manager;
    jpeg_read_coefficients(&info_);
    jpeg_finish_decompress(&info_);
    return {};
  }

 private:
  struct Progress {
    jpeg_progress_mgr manager;
    JpegDecoder* decoder;
  };

  static const ImageSettings& defaults() {
    static const ImageSettings settings;
    return settings;
  }

  // Called by libjpeg before each row of blocks it reads, in every scan: a
  // scan past the limit, or a run interrupted, stops the decode there.
  static void watch(j_common_ptr info) {
    JpegDecoder& self = *reinterpret_cast<Progress*>(info->progress)->decoder;
    if (self.must_stop()) std::longjmp(self.errors_.jump, 1);
  }
  // Whether to stop, with why in errors_ (no C++ object lives across the jump).
  bool must_stop() {
    RowError error;
    if (cancelled(settings_))
      error = cancelled_error();
    else if (settings_.max_scans && info_.input_scan_number > settings_.max_scans)
      error = RowError::of(RowError::Kind::too_many_scans,
                           "more than " + std::to_string(settings_.max_scans) +
                               " scans (--max-jpeg-scans)");
    if (!error) return false;
    std::snprintf(errors_.message, sizeof errors_.message, "%s", error.detail.c_str());
    errors_.kind = error.kind;
    return true;
  }
  static unsigned long long round_up(unsigned long long count, int multiple) {
    return (count + multiple - 1) / multiple * multiple;
  }
  RowError failed() { return RowError::of(errors_.kind, errors_.message); }

  const std::string& bytes_;
  const ImageSettings& settings_;
  jpeg_decompress_struct info_{};
  JpegErrors errors_{};
  Progress progress_{};
  bool created_ = false;
};

struct PngErrors {
  std::jmp_buf jump;
  char message[200];
  const unsigned char* data;
  std::size_t size;
  std::size_t offset;
  const std::atomic<bool>* cancel;
  bool cancelled;
};

inline void png_fail(png_structp png, png_const_charp message) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  std::snprintf(errors->message, sizeof errors->message, "%s", message);
  png_longjmp(png, 1);
}
inline void png_quiet(png_structp, png_const_charp) {}

// Called after each row read, in every pass of an interlaced image.
inline void stop_if_cancelled(png_structp png, png_uint_32, int) {
  auto* errors = static_cast<PngErrors*>(png_get_error_ptr(png));
  if (!errors->cancel->load(std::memory_order_relaxed)) return;
  errors->cancelled = true;
  png_error(png, "the conversion was interrupted");
}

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
    errors_.cancel = nullptr;
    errors_.cancelled = false;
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
    const int colour = png_get_color_type(png_, info_);
    // the components of the JPEG it becomes
    const int stored = colour == PNG_COLOR_TYPE_GRAY ? 1 : 3;
    if (RowError error = limit_error(settings, width, height, stored)) return error;
    if (settings.cancel) {
      errors_.cancel = settings.cancel;
      png_set_read_status_fn(png_, stop_if_cancelled);
    }
    // as the file has it: the update below rewrites the header's fields
    at_once_channels_ = rows_at_once_channels(colour, png_get_bit_depth(png_, info_),
                                              png_get_interlace_type(png_, info_),
                                              png_get_valid(png_, info_, PNG_INFO_tRNS));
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

  // The samples a pixel has in the file, for an image whose rows can be read
  // at once (8-bit, not interlaced, no palette, no transparency chunk, whose
  // rows need no more than dropping alpha or repeating grey); 0 otherwise.
  int at_once_channels() const { return at_once_channels_; }
  // The bytes the rows take when read at once; 0 when they are not.
  std::size_t at_once_bytes() const {
    const int channels = at_once_channels();
    const std::uint64_t bytes = (static_cast<std::uint64_t>(width) * channels + 1) * height;
    return channels && bytes <= png_rows::most_bytes ? static_cast<std::size_t>(bytes) : 0;
  }
  // Reads every row at once, after start: into `rows`, each its filter byte
  // then the file's samples. False, with nothing read, when libpng must read
  // them (read_row as ever).
  bool read_at_once(png_rows::Inflater& inflater, ByteBuffer& joined, ByteBuffer& rows) {
    const int channels = at_once_channels();
    return channels && png_rows::read(errors_.data, errors_.size, errors_.offset, width, height,
                                      channels, inflater, joined, rows);
  }

 private:
  RowError failed() {
    return RowError::of(errors_.cancelled ? RowError::Kind::cancelled : RowError::Kind::undecodable,
                        errors_.message);
  }
  static int rows_at_once_channels(int colour, int depth, int interlace, png_uint_32 transparency) {
    if (depth != 8 || interlace != PNG_INTERLACE_NONE || transparency) return 0;
    switch (colour) {
      case PNG_COLOR_TYPE_GRAY: return 1;
      case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
      case PNG_COLOR_TYPE_RGB: return 3;
      case PNG_COLOR_TYPE_RGB_ALPHA: return 4;
      default: return 0;
    }
  }

  PngErrors errors_{};
  int at_once_channels_ = 0;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace codec_detail

// Checks a JPEG as TensorFlow's decode_jpeg judges it and takes its shape
// from the header (EXIF orientation ignored): a fatal library error makes it
// undecodable, data that ends early truncated, other warnings nothing. Images
// over the limits are refused from the header, before any decoding. The
// decoder's memory is added to `lease`, and let go after the decoder has gone.
inline RowError jpeg_shape(const std::string& bytes, const ImageSettings& settings,
                           long long& height, long long& width, BudgetLease& lease) {
  codec_detail::JpegDecoder decoder(bytes, settings);
  if (RowError error = decoder.read_header()) return error;
  if (RowError error =
          limit_error(settings, decoder.width(), decoder.height(), decoder.components()))
    return error;
  lease.grow(decoder.coefficient_bytes());
  if (RowError error = decoder.read_scans()) return error;
  height = static_cast<long long>(decoder.height());
  width = static_cast<long long>(decoder.width());
  return {};
}

inline RowError jpeg_shape(const std::string& bytes, const ImageSettings& settings,
                           long long& height, long long& width) {
  BudgetLease lease(settings.budget);
  return jpeg_shape(bytes, settings, height, width, lease);
}

// What a worker keeps from one row to the next, so that a row of a small
// image allocates and sets up little: buffers that keep their room (up to a
// bound) and a JPEG encoder. One thread at a time.
struct RowScratch {
  std::string file;  // a PNG file's bytes
  ByteBuffer joined, rows;
  png_rows::Inflater inflater;
  codec_detail::JpegEncoder encoder;
  std::vector<png_byte> row;
  // false: libpng reads every PNG a row at a time, as it does any PNG the
  // rows of which cannot be read at once
  bool rows_at_once = true;

  // Lets go of room that a large image left.
  void trim() {
    constexpr std::size_t kept = 1 << 20;
    if (file.capacity() > kept) std::string().swap(file);
    if (row.capacity() > kept) std::vector<png_byte>().swap(row);
    joined.trim(kept);
  }
};

// The PNG as the JPEG an image library writes for it by default, with the
// JPEG's height and width (those of the PNG). The decoding's memory is added
// to `lease`.
inline RowError png_to_jpeg(const std::string& png_bytes, const ImageSettings& settings,
                            std::string& jpeg, long long& height, long long& width,
                            BudgetLease& lease, RowScratch& scratch) {
  codec_detail::PngDecoder decoder(png_bytes);
  if (RowError error = decoder.start(settings)) return error;
  // The encoder takes its comment as a marker of at most 65533 bytes.
  if (decoder.comment.size() > 65533)
    return RowError::of(RowError::Kind::encode, "Comment is too long");
  jpeg.clear();
  codec_detail::JpegEncoder& encoder = scratch.encoder;
  encoder.write_to(jpeg);
  const std::size_t stride = static_cast<std::size_t>(decoder.width) * decoder.components;
  const std::size_t at_once = scratch.rows_at_once ? decoder.at_once_bytes() : 0;
  // Interlaced rows are all held at once, and so are rows read at once; the
  // encoder holds a band of 16 rows.
  const std::uint64_t held = (at_once ? at_once : stride * (decoder.passes == 1 ? 1ULL : decoder.height)) +
                             static_cast<std::uint64_t>(decoder.width) * 3 * 16;
  lease.grow(held);
  if (RowError error = encoder.start(decoder.width, decoder.height, decoder.components,
                                     settings.jpeg_quality, decoder.comment))
    return error;
  if (at_once && decoder.read_at_once(scratch.inflater, scratch.joined, scratch.rows)) {
    const int channels = decoder.at_once_channels();
    const std::size_t file_stride = static_cast<std::size_t>(decoder.width) * channels + 1;
    scratch.row.resize(stride);
    for (png_uint_32 y = 0; y < decoder.height; ++y) {
      if (cancelled(settings)) return cancelled_error();
      png_bytep samples = scratch.rows.data() + file_stride * y + 1;
      // as libpng's changes make them: alpha dropped, grey repeated
      if (channels == 4) {
        for (png_uint_32 x = 0; x < decoder.width; ++x)
          std::memcpy(&scratch.row[3 * x], samples + 4 * x, 3);
        samples = scratch.row.data();
      } else if (channels == 2) {
        for (png_uint_32 x = 0; x < decoder.width; ++x)
          std::memset(&scratch.row[3 * x], samples[2 * x], 3);
        samples = scratch.row.data();
      }
      if (RowError error = encoder.write_row(samples)) return error;
    }
  } else if (decoder.passes == 1) {
    std::vector<png_byte>& row = scratch.row;
    row.resize(stride);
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
    for (png_uint_32 y = 0; y < decoder.height; ++y) {
      if (cancelled(settings)) return cancelled_error();
      if (RowError error = encoder.write_row(rows[y])) return error;
    }
  }
  height = decoder.height;
  width = decoder.width;
  return encoder.finish();
}

inline RowError png_to_jpeg(const std::string& png_bytes, const ImageSettings& settings,
                            std::string& jpeg, long long& height, long long& width,
                            BudgetLease& lease) {
  RowScratch scratch;
  return png_to_jpeg(png_bytes, settings, jpeg, height, width, lease, scratch);
}

inline RowError png_to_jpeg(const std::string& png_bytes, const ImageSettings& settings,
                            std::string& jpeg, long long& height, long long& width) {
  BudgetLease lease(settings.budget);
  return png_to_jpeg(png_bytes, settings, jpeg, height, width, lease);
}

namespace codec_detail {

// Refuses a file over the size limit and holds its bytes in the budget
// before they are read.
struct FileAdmission {
  const ImageSettings& settings;
  BudgetLease& lease;
  std::uint64_t held = 0;

  static RowError check(void* context, std::uint64_t size) {
    auto& self = *static_cast<FileAdmission*>(context);
    if (RowError error = file_size_error(self.settings, size)) return error;
    if (size > self.held) {
      self.lease.grow(size - self.held);
      self.held = size;
    }
    return {};
  }
};

}  // namespace codec_detail

// The stored bytes and shape of an image: a JPEG as read, a PNG re-encoded.
// A JPEG we wrote ourselves needs no second decode to know its shape. The
// file's bytes count against the budget from before they are read until the
// row's image is done, with what decoding it takes. A PNG's bytes are read
// into the scratch's buffer, a JPEG's into the string that the record keeps.
inline RowError stored_image(const char* path, bool png, const ImageSettings& settings,
                             StoredImage& out, RowScratch& scratch) {
  BudgetLease lease(settings.budget);  // let go after the content and decoders are gone
  std::string read;
  std::string& content = png ? scratch.file : read;
  struct Trim {
    RowScratch& scratch;
    ~Trim() { scratch.trim(); }
  } trim{scratch};
  codec_detail::FileAdmission admission{settings, lease};
  if (settings.source) {
    if (RowError error = settings.source->read(path, content, codec_detail::FileAdmission::check,
                                               &admission))
      return error;
    // bytes a source held already were judged by nobody yet
    if (RowError error = codec_detail::FileAdmission::check(&admission, content.size()))
      return error;
  } else {
    if (RowError error = read_regular_file(path, content, codec_detail::FileAdmission::check,
                                           &admission))
      return error;
  }
  if (cancelled(settings)) return cancelled_error();
  out.depth = 3;
  if (png) return png_to_jpeg(content, settings, out.bytes, out.height, out.width, lease, scratch);
  out.bytes = std::move(content);
  return jpeg_shape(out.bytes, settings, out.height, out.width, lease);
}

inline RowError stored_image(const char* path, bool png, const ImageSettings& settings,
                             StoredImage& out) {
  RowScratch scratch;
  return stored_image(path, png, settings, out, scratch);
}

}  // namespace tavro::core

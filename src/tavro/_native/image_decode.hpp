// JPEG to RGB pixels exactly as TensorFlow's decode_jpeg(channels=3) gives
// them: its default fast integer inverse DCT and fancy upsampling, CMYK and
// YCCK through libjpeg's CMYK output and TensorFlow's own conversion to RGB.
// No Python here. libjpeg reports errors by longjmp: no C++ object is made
// between the jump point and the library calls.
#pragma once

#include <csetjmp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/_native/image_codec.hpp"

namespace tavro::core {

// One decompressor, reused image after image by one thread.
class RgbDecoder {
 public:
  RgbDecoder() {
    codec_detail::install(errors_, reinterpret_cast<jpeg_common_struct*>(&info_));
    errors_.manager.emit_message = codec_detail::jpeg_fail_on_end;
    if (setjmp(errors_.jump)) return;  // only out of memory; decode() then fails
    jpeg_create_decompress(&info_);
    created_ = true;
  }
  ~RgbDecoder() {
    if (created_) jpeg_destroy_decompress(&info_);
  }
  RgbDecoder(const RgbDecoder&) = delete;
  RgbDecoder& operator=(const RgbDecoder&) = delete;

  // Reads the header: the image's size. Empty on success, else the reason.
  std::string start(std::string_view bytes, int& height, int& width) {
    if (!created_) return "cannot create a JPEG decoder";
    errors_.kind = RowError::Kind::undecodable;
    errors_.message[0] = '\0';
    if (setjmp(errors_.jump)) return failed();
    jpeg_mem_src(&info_, reinterpret_cast<const unsigned char*>(bytes.data()),
                 static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&info_, TRUE);
    if (info_.jpeg_color_space == JCS_UNKNOWN) {
      jpeg_abort_decompress(&info_);
      return "Unsupported color conversion request";
    }
    const bool cmyk = info_.jpeg_color_space == JCS_CMYK || info_.jpeg_color_space == JCS_YCCK;
    info_.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
    info_.dct_method = JDCT_IFAST;
    info_.do_fancy_upsampling = TRUE;
    info_.scale_num = info_.scale_denom = 1;
    jpeg_calc_output_dimensions(&info_);
    height = static_cast<int>(info_.output_height);
    width = static_cast<int>(info_.output_width);
    if (too_large(info_.output_width, info_.output_height, 3)) {
      jpeg_abort_decompress(&info_);
      return too_large_error(info_.output_width, info_.output_height, 3).detail;
    }
    return {};
  }

  // Decodes the started image into `out`, (height, width, 3) row after row;
  // `row` is scratch for CMYK rows.
  std::string finish(unsigned char* out, std::vector<unsigned char>& row) {
    if (setjmp(errors_.jump)) return failed();
    const bool cmyk = info_.out_color_space == JCS_CMYK;
    if (cmyk) row.resize(static_cast<std::size_t>(info_.output_width) * 4);
    jpeg_start_decompress(&info_);
    const std::size_t stride = static_cast<std::size_t>(info_.output_width) * 3;
    while (info_.output_scanline < info_.output_height) {
      unsigned char* line = out + stride * info_.output_scanline;
      JSAMPROW target = cmyk ? row.data() : line;
      if (jpeg_read_scanlines(&info_, &target, 1) != 1) break;
      if (cmyk) cmyk_to_rgb(row.data(), line, info_.output_width, info_.saw_Adobe_marker);
    }
    jpeg_finish_decompress(&info_);
    return {};
  }

  void abort() {
    if (created_) jpeg_abort_decompress(&info_);
  }

 private:
  // TensorFlow's conversion: inverted CMYK when an Adobe marker says so.
  static void cmyk_to_rgb(const unsigned char* cmyk, unsigned char* rgb, unsigned width,
                          bool adobe) {
    for (unsigned i = 0; i < width; ++i, cmyk += 4, rgb += 3) {
      const int c = cmyk[0], m = cmyk[1], y = cmyk[2], k = cmyk[3];
      if (adobe) {
        rgb[0] = static_cast<unsigned char>(k * c / 255);
        rgb[1] = static_cast<unsigned char>(k * m / 255);
        rgb[2] = static_cast<unsigned char>(k * y / 255);
      } else {
        rgb[0] = static_cast<unsigned char>((255 - k) * (255 - c) / 255);
        rgb[1] = static_cast<unsigned char>((255 - k) * (255 - m) / 255);
        rgb[2] = static_cast<unsigned char>((255 - k) * (255 - y) / 255);
      }
    }
  }
  std::string failed() {
    jpeg_abort_decompress(&info_);
    return errors_.message[0] ? errors_.message : "cannot decode the JPEG data";
  }

  jpeg_decompress_struct info_{};
  codec_detail::JpegErrors errors_{};
  bool created_ = false;
};

}  // namespace tavro::core

// The conversion's records as bytes: tf.train.Example messages serialized as
// a deterministic serializer writes them (map entries sorted by key), and
// TFRecord framing with masked CRC-32C. No Python here.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tavro/_native/file_io.hpp"

namespace tavro::core {

namespace record_detail {

constexpr std::array<std::uint32_t, 256> crc32c_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0x82F63B78u & (0u - (crc & 1u)));
    table[i] = crc;
  }
  return table;
}
inline constexpr auto table = crc32c_table();

inline std::uint32_t crc32c_portable(std::uint32_t crc, const unsigned char* data, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) inline std::uint32_t crc32c_sse42(std::uint32_t crc,
                                                                    const unsigned char* data,
                                                                    std::size_t n) {
  std::uint64_t wide = crc;
  for (; n >= 8; n -= 8, data += 8) {
    std::uint64_t word;
    std::memcpy(&word, data, 8);
    wide = __builtin_ia32_crc32di(wide, word);
  }
  crc = static_cast<std::uint32_t>(wide);
  for (; n; --n, ++data) crc = __builtin_ia32_crc32qi(crc, *data);
  return crc;
}
#endif

}  // namespace record_detail

// The CRC-32C of `bytes` following bytes whose CRC-32C is `crc` (0 to start).
inline std::uint32_t crc32c_extend(std::uint32_t crc, std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  crc = ~crc;
#if defined(__x86_64__)
  static const bool hardware = __builtin_cpu_supports("sse4.2");
  if (hardware) return ~record_detail::crc32c_sse42(crc, data, bytes.size());
#endif
  return ~record_detail::crc32c_portable(crc, data, bytes.size());
}

inline std::uint32_t crc32c(std::string_view bytes) { return crc32c_extend(0, bytes); }

namespace record_detail {

// a * b modulo the CRC-32C polynomial, bits reflected (x^0 is the top bit).
constexpr std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (std::uint32_t bit = 1u << 31; a; bit >>= 1) {
    if (a & bit) {
      product ^= b;
      a ^= bit;  // ends the loop at a's last bit
    }
    b = b & 1 ? (b >> 1) ^ 0x82F63B78u : b >> 1;
  }
  return product;
}

// x^(8 * 2^k) modulo the polynomial, for every k.
constexpr std::array<std::uint32_t, 64> byte_shifts() {
  std::array<std::uint32_t, 64> powers{};
  powers[0] = 1u << 23;  // x^8
  for (std::size_t k = 1; k < powers.size(); ++k) powers[k] = multiply(powers[k - 1], powers[k - 1]);
  return powers;
}
inline constexpr auto shifts = byte_shifts();

// x^(8 * bytes) modulo the polynomial.
inline std::uint32_t shift_of(std::uint64_t bytes) {
  std::uint32_t power = 1u << 31;  // x^0
  for (std::size_t k = 0; bytes; bytes >>= 1, ++k)
    if (bytes & 1) power = multiply(shifts[k], power);
  return power;
}

}  // namespace record_detail

// The CRC-32C of A followed by B from the CRC-32C of each and B's length, so
// that a file's checksum grows record by record without reading them again.
inline std::uint32_t crc32c_combine(std::uint32_t crc_a, std::uint32_t crc_b,
                                    std::uint64_t size_b) {
  return record_detail::multiply(record_detail::shift_of(size_b), crc_a) ^ crc_b;
}

inline std::uint32_t masked_crc(std::string_view bytes) {
  std::uint32_t crc = crc32c(bytes);
  return ((crc >> 15) | (crc << 17)) + 0xA282EAD8u;
}

inline void put_fixed(std::string& out, std::uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// One TFRecord entry: length, its masked CRC, the data, the data's masked CRC.
inline void append_framed(std::string& out, std::string_view record) {
  std::string length;
  put_fixed(length, record.size(), 8);
  out += length;
  put_fixed(out, masked_crc(length), 4);
  out += record;
  put_fixed(out, masked_crc(record), 4);
}

// Bytes from which combining two CRCs costs less than reading the bytes.
constexpr std::size_t combine_above = 8192;

// A framed record in three pieces, so that an image's bytes are framed as they
// were read, never copied into a message: `head` holds the length, its CRC and
// the message up to its last field's value, `body` that value, `tail` the
// message's CRC.
struct FramedRecord {
  std::string head, body, tail;
  std::uint32_t crc32c = 0;  // of the three pieces one after another

  bool empty() const { return head.empty(); }
  std::size_t size() const { return head.size() + body.size() + tail.size(); }
  std::string bytes() const { return head + body + tail; }
};

// Frames a message whose last `body.size()` bytes are `body`, given the
// message's bytes before them.
inline FramedRecord framed_record(std::string message_head, std::string body = {}) {
  FramedRecord record;
  std::string length;
  put_fixed(length, message_head.size() + body.size(), 8);
  record.head.reserve(12 + message_head.size());
  record.head = length;
  put_fixed(record.head, masked_crc(length), 4);
  record.head += message_head;
  const std::uint32_t message_crc = crc32c_extend(crc32c(message_head), body);
  put_fixed(record.tail, ((message_crc >> 15) | (message_crc << 17)) + 0xA282EAD8u, 4);
  // Reading a small body again costs less than combining; a large one is read once.
  const std::uint32_t head_and_body =
      body.size() < combine_above
          ? crc32c_extend(crc32c(record.head), body)
          : crc32c_combine(crc32c(record.head), crc32c(body), body.size());
  record.crc32c = crc32c_extend(head_and_body, record.tail);
  record.body = std::move(body);
  return record;
}

inline std::uint64_t get_fixed(const unsigned char* bytes, int count) {
  std::uint64_t value = 0;
  for (int i = count - 1; i >= 0; --i) value = value << 8 | bytes[i];
  return value;
}

// Where the framing of a TFRecord file breaks, if it does.
struct FramingError {
  std::uint64_t offset = 0;  // of the record's header
  std::string what;          // empty: the framing holds
  explicit operator bool() const { return !what.empty(); }
};

// Walks the framing of `size` bytes read through `read(offset, 12 bytes out)`:
// each length is checked against its CRC and against the bytes left, so that a
// crafted length is refused here before a reader tries to allocate it. The
// records' own CRCs are left to the reader. `records` counts whole records.
template <class ReadHeader>
FramingError walk_framing(std::uint64_t size, ReadHeader&& read, long long& records) {
  records = 0;
  for (std::uint64_t offset = 0; offset < size;) {
    if (size - offset < 12) return {offset, "truncated record header"};
    unsigned char header[12];
    if (!read(offset, header)) return {offset, "cannot read record header"};
    const std::uint64_t length = get_fixed(header, 8);
    const std::string_view length_bytes(reinterpret_cast<const char*>(header), 8);
    if (masked_crc(length_bytes) != get_fixed(header + 8, 4))
      return {offset, "corrupt record length (its checksum does not match)"};
    if (length > size - offset - 12 || size - offset - 12 - length < 4)
      return {offset, "record length " + std::to_string(length) + " runs past the end of the file"};
    offset += 16 + length;
    ++records;
  }
  return {};
}

// ---------------------------------------------------------------- protobuf wire format

inline void put_varint(std::string& out, std::uint64_t value) {
  while (value >= 0x80) {
    out += static_cast<char>((value & 0x7F) | 0x80);
    value >>= 7;
  }
  out += static_cast<char>(value);
}

// A length-delimited field (wire type 2) with the given number.
inline void put_bytes_field(std::string& out, int field, std::string_view bytes) {
  put_varint(out, static_cast<std::uint64_t>(field) << 3 | 2);
  put_varint(out, bytes.size());
  out += bytes;
}

// Feature.bytes_list = 1, float_list = 2, int64_list = 3; each list holds
// its values in field 1, numbers packed.
inline std::string bytes_feature(std::string_view value) {
  std::string list, feature;
  put_bytes_field(list, 1, value);
  put_bytes_field(feature, 1, list);
  return feature;
}
inline std::string int64_feature(long long value) {
  std::string packed, list, feature;
  put_varint(packed, static_cast<std::uint64_t>(value));
  put_bytes_field(list, 1, packed);
  put_bytes_field(feature, 3, list);
  return feature;
}
inline std::string float_feature(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  std::string packed, list, feature;
  put_fixed(packed, bits, 4);
  put_bytes_field(list, 1, packed);
  put_bytes_field(feature, 2, list);
  return feature;
}

inline std::size_t varint_size(std::uint64_t value) {
  std::size_t size = 1;
  for (; value >= 0x80; value >>= 7) ++size;
  return size;
}

// Example.features = 1; Features.feature = 1, a map whose entries hold the
// key in field 1 and the Feature in field 2. Entries must come sorted by key.
class ExampleBuilder {
 public:
  ExampleBuilder& add(std::string_view key, const std::string& feature) {
    std::string entry;
    put_bytes_field(entry, 1, key);
    put_bytes_field(entry, 2, feature);
    put_bytes_field(features_, 1, entry);
    return *this;
  }
  const std::string& features() const { return features_; }
  std::string serialized() const {
    std::string example;
    put_bytes_field(example, 1, features_);
    return example;
  }

 private:
  std::string features_;
};

namespace record_detail {

// A map entry of an int64 or float feature, appended as ExampleBuilder::add
// appends it with int64_feature or float_feature, from sizes reckoned
// beforehand rather than from nested messages built one by one: the
// conversion makes several for every row.
inline void append_number_entry(std::string& out, std::string_view key, bool is_float,
                                 std::uint64_t value) {
  const std::size_t packed = is_float ? 4 : varint_size(value);
  const std::size_t list = 1 + varint_size(packed) + packed;
  const std::size_t feature = 1 + varint_size(list) + list;
  const std::size_t entry = 1 + varint_size(key.size()) + key.size() + 1 + varint_size(feature) + feature;
  out += static_cast<char>(1 << 3 | 2);  // Features.feature
  put_varint(out, entry);
  out += static_cast<char>(1 << 3 | 2);  // the entry's key
  put_varint(out, key.size());
  out += key;
  out += static_cast<char>(2 << 3 | 2);  // the entry's Feature
  put_varint(out, feature);
  out += static_cast<char>((is_float ? 2 : 3) << 3 | 2);  // Feature.float_list or int64_list
  put_varint(out, list);
  out += static_cast<char>(1 << 3 | 2);  // the list's values, packed
  put_varint(out, packed);
  if (is_float)
    put_fixed(out, value, 4);
  else
    put_varint(out, value);
}

inline void append_int64_entry(std::string& out, std::string_view key, long long value) {
  append_number_entry(out, key, false, static_cast<std::uint64_t>(value));
}

inline void append_float_entry(std::string& out, std::string_view key, float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  append_number_entry(out, key, true, bits);
}

}  // namespace record_detail

// The image record; keys in byte order: "image/..." sort before "image_...".
inline std::string image_record(std::string_view image_raw, long long height, long long width,
                                long long depth, long long label) {
  return ExampleBuilder()
      .add("image/depth", int64_feature(depth))
      .add("image/height", int64_feature(height))
      .add("image/width", int64_feature(width))
      .add("image_label", int64_feature(label))
      .add("image_raw", bytes_feature(image_raw))
      .serialized();
}

// The image record framed around the image's bytes, which it takes over: the
// same bytes as append_framed(out, image_record(...)). "image_raw" sorts last,
// so the bytes end the message and everything before them is known from
// their size alone.
inline FramedRecord framed_image_record(std::string image_raw, long long height, long long width,
                                        long long depth, long long label) {
  std::string others;
  others.reserve(128);
  record_detail::append_int64_entry(others, "image/depth", depth);
  record_detail::append_int64_entry(others, "image/height", height);
  record_detail::append_int64_entry(others, "image/width", width);
  record_detail::append_int64_entry(others, "image_label", label);
  const std::string_view key = "image_raw";
  const std::uint64_t raw = image_raw.size();
  // Each enclosing field: its tag, its length, then what the inner one holds.
  const std::uint64_t list = 1 + varint_size(raw) + raw;
  const std::uint64_t feature = 1 + varint_size(list) + list;
  const std::uint64_t entry = 1 + varint_size(key.size()) + key.size() + 1 +
                              varint_size(feature) + feature;
  const std::uint64_t features = others.size() + 1 + varint_size(entry) + entry;
  std::string head;
  head.reserve(others.size() + 48);
  put_varint(head, 1 << 3 | 2);  // Example.features
  put_varint(head, features);
  head += others;
  put_varint(head, 1 << 3 | 2);  // Features.feature, the map entry
  put_varint(head, entry);
  put_bytes_field(head, 1, key);
  put_varint(head, 2 << 3 | 2);  // the entry's Feature
  put_varint(head, feature);
  put_varint(head, 1 << 3 | 2);  // Feature.bytes_list
  put_varint(head, list);
  put_varint(head, 1 << 3 | 2);  // BytesList.value
  put_varint(head, raw);
  return framed_record(std::move(head), std::move(image_raw));
}

// The statistics record: height and width as floats.
inline std::string statistics_record(long long height, long long width) {
  std::string features;
  record_detail::append_float_entry(features, "image/height", static_cast<float>(height));
  record_detail::append_float_entry(features, "image/width", static_cast<float>(width));
  std::string example;
  example.reserve(features.size() + 4);
  put_bytes_field(example, 1, features);
  return example;
}

// ---------------------------------------------------------------- files of records

// The records of a TFRecord file, counted by walking its framing; errno in
// `error` when the file cannot be read.
inline FramingError scan_record_file(const char* path, long long& records, int& error) {
  error = 0;
  FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  struct stat status{};
  if (!fd || ::fstat(fd.get(), &status) != 0) {
    error = errno;
    return {};
  }
  if (!S_ISREG(status.st_mode)) {
    error = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return {};
  }
  return walk_framing(
      static_cast<std::uint64_t>(status.st_size),
      [&](std::uint64_t offset, unsigned char* header) {
        return ::pread(fd.get(), header, 12, static_cast<off_t>(offset)) == 12;
      },
      records);
}

// The CRC-32C of a whole file, or errno.
inline int file_crc32c(const char* path, std::uint32_t& crc) {
  FileDescriptor fd(::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return errno;
  crc = 0;
  std::string chunk(1 << 20, '\0');
  for (;;) {
    ssize_t count = ::read(fd.get(), chunk.data(), chunk.size());
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return errno;
    if (count == 0) return 0;
    crc = crc32c_extend(crc, std::string_view(chunk.data(), static_cast<std::size_t>(count)));
  }
}

}  // namespace tavro::core

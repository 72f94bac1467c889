// Random access to the image records of a split's shards: each shard's record
// offsets, found once by walking its framing, then any record read with both
// of its checksums checked and its tf.train.Example fields picked out. No
// Python here.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tavro/_native/file_io.hpp"
#include "tavro/_native/tfrecord.hpp"

namespace tavro::core {

// The fields of an image record a reader needs.
struct ImageFields {
  std::string_view image_raw;  // into the record's bytes
  long long height = 0, width = 0, depth = 0, label = 0;
};

namespace index_detail {

// Reads protobuf wire format from a byte range; every read is bounds-checked.
class WireReader {
 public:
  explicit WireReader(std::string_view bytes) : at_(bytes.data()), end_(bytes.data() + bytes.size()) {}
  bool done() const { return at_ == end_; }
  bool varint(std::uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (at_ == end_) return false;
      const auto byte = static_cast<unsigned char>(*at_++);
      value |= static_cast<std::uint64_t>(byte & 0x7F) << shift;
      if (!(byte & 0x80)) return true;
    }
    return false;
  }
  bool bytes(std::string_view& value) {
    std::uint64_t size;
    if (!varint(size) || size > static_cast<std::uint64_t>(end_ - at_)) return false;
    value = std::string_view(at_, static_cast<std::size_t>(size));
    at_ += size;
    return true;
  }
  // Skips a field's value of the given wire type (groups are not ours to meet).
  bool skip(int wire_type) {
    std::uint64_t ignored;
    std::string_view ignored_bytes;
    switch (wire_type) {
      case 0: return varint(ignored);
      case 1: return advance(8);
      case 2: return bytes(ignored_bytes);
      case 5: return advance(4);
      default: return false;
    }
  }

 private:
  bool advance(std::size_t count) {
    if (count > static_cast<std::size_t>(end_ - at_)) return false;
    at_ += count;
    return true;
  }
  const char* at_;
  const char* end_;
};

enum class Kind { none, bytes, int64, other };

// A Feature message: its one value, bytes or int64, as tf.io.FixedLenFeature([])
// wants it; false when it holds another kind or not exactly one value.
inline bool single_value(std::string_view feature, Kind want, std::string_view& bytes,
                         long long& number) {
  WireReader reader(feature);
  int values = 0;
  bool right_kind = false;
  while (!reader.done()) {
    std::uint64_t tag;
    if (!reader.varint(tag)) return false;
    const int field = static_cast<int>(tag >> 3), wire = static_cast<int>(tag & 7);
    if (wire != 2) {
      if (!reader.skip(wire)) return false;
      continue;
    }
    std::string_view list;
    if (!reader.bytes(list)) return false;
    const Kind kind = field == 1 ? Kind::bytes : field == 3 ? Kind::int64 : Kind::other;
    // a oneof: the last list seen is the one that holds
    right_kind = kind == want;
    values = 0;
    if (!right_kind) continue;
    WireReader items(list);
    while (!items.done()) {
      std::uint64_t item_tag;
      if (!items.varint(item_tag)) return false;
      if (item_tag >> 3 != 1) {
        if (!items.skip(static_cast<int>(item_tag & 7))) return false;
        continue;
      }
      if (want == Kind::bytes && (item_tag & 7) == 2) {
        if (!items.bytes(bytes)) return false;
        ++values;
      } else if (want == Kind::int64 && (item_tag & 7) == 0) {
        std::uint64_t value;
        if (!items.varint(value)) return false;
        number = static_cast<long long>(value);
        ++values;
      } else if (want == Kind::int64 && (item_tag & 7) == 2) {  // packed
        std::string_view packed;
        if (!items.bytes(packed)) return false;
        WireReader numbers(packed);
        while (!numbers.done()) {
          std::uint64_t value;
          if (!numbers.varint(value)) return false;
          number = static_cast<long long>(value);
          ++values;
        }
      } else if (!items.skip(static_cast<int>(item_tag & 7))) {
        return false;
      }
    }
  }
  return right_kind && values == 1;
}

}  // namespace index_detail

// Picks the image record's fields out of a serialized tf.train.Example, in
// whatever order its map entries come (create_tfrecords does not sort them).
// Empty on success, else what is wrong.
inline std::string parse_image_fields(std::string_view example, ImageFields& fields) {
  using index_detail::Kind;
  using index_detail::WireReader;
  struct Wanted {
    std::string_view key;
    Kind kind;
    long long* number;
    bool found;
  } wanted[] = {{"image_raw", Kind::bytes, nullptr, false},
                {"image/height", Kind::int64, &fields.height, false},
                {"image/width", Kind::int64, &fields.width, false},
                {"image/depth", Kind::int64, &fields.depth, false},
                {"image_label", Kind::int64, &fields.label, false}};
  const std::string malformed = "not a tf.train.Example";
  WireReader message(example);
  while (!message.done()) {
    std::uint64_t tag;
    if (!message.varint(tag)) return malformed;
    if (tag != (1 << 3 | 2)) {
      if (!message.skip(static_cast<int>(tag & 7))) return malformed;
      continue;
    }
    std::string_view features;
    if (!message.bytes(features)) return malformed;
    WireReader entries(features);
    while (!entries.done()) {
      if (!entries.varint(tag)) return malformed;
      if (tag != (1 << 3 | 2)) {
        if (!entries.skip(static_cast<int>(tag & 7))) return malformed;
        continue;
      }
      std::string_view entry, key, feature;
      if (!entries.bytes(entry)) return malformed;
      WireReader fields_of_entry(entry);
      while (!fields_of_entry.done()) {
        std::uint64_t entry_tag;
        if (!fields_of_entry.varint(entry_tag)) return malformed;
        if (entry_tag == (1 << 3 | 2)) {
          if (!fields_of_entry.bytes(key)) return malformed;
        } else if (entry_tag == (2 << 3 | 2)) {
          if (!fields_of_entry.bytes(feature)) return malformed;
        } else if (!fields_of_entry.skip(static_cast<int>(entry_tag & 7))) {
          return malformed;
        }
      }
      for (Wanted& field : wanted) {
        if (field.key != key) continue;
        long long ignored = 0;
        if (!index_detail::single_value(feature, field.kind, fields.image_raw,
                                        field.number ? *field.number : ignored))
          return "feature " + std::string(key) + " does not hold one " +
                 (field.kind == Kind::bytes ? "bytes value" : "int64 value");
        field.found = true;
      }
    }
  }
  for (const Wanted& field : wanted)
    if (!field.found) return "the record has no feature " + std::string(field.key);
  return {};
}

// One shard: its open file and the offset of each record's header.
struct ShardIndex {
  std::string path;
  FileDescriptor fd;
  std::vector<std::uint64_t> offsets;
  std::uint64_t size = 0;
};

// Why a shard cannot be indexed: errno, or a framing break.
struct IndexError {
  int error = 0;
  FramingError framing;
  explicit operator bool() const { return error || framing; }
};

// Opens a shard and walks its framing, noting where each record starts.
inline IndexError index_shard(ShardIndex& shard) {
  shard.fd = FileDescriptor(::open(shard.path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  struct stat status{};
  if (!shard.fd || ::fstat(shard.fd.get(), &status) != 0) return {errno, {}};
  if (!S_ISREG(status.st_mode)) return {S_ISDIR(status.st_mode) ? EISDIR : EINVAL, {}};
  shard.size = static_cast<std::uint64_t>(status.st_size);
  shard.offsets.clear();
  long long records = 0;
  const int fd = shard.fd.get();
  FramingError broken = walk_framing(
      shard.size,
      [&](std::uint64_t offset, unsigned char* header) {
        shard.offsets.push_back(offset);
        return ::pread(fd, header, 12, static_cast<off_t>(offset)) == 12;
      },
      records);
  shard.offsets.resize(static_cast<std::size_t>(records));
  return {0, broken};
}

// Reads record `record` of a shard into `buffer` and checks both checksums;
// `message` then views the serialized Example. Empty on success.
inline std::string read_record(const ShardIndex& shard, std::size_t record, std::string& buffer,
                               std::string_view& message) {
  const std::uint64_t offset = shard.offsets[record];
  const std::uint64_t end =
      record + 1 < shard.offsets.size() ? shard.offsets[record + 1] : shard.size;
  if (end < offset + 16) return "record shorter than its framing";
  buffer.resize(static_cast<std::size_t>(end - offset));
  std::size_t done = 0;
  while (done < buffer.size()) {
    const ssize_t count = ::pread(shard.fd.get(), buffer.data() + done, buffer.size() - done,
                                  static_cast<off_t>(offset + done));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::system_category().message(errno);
    if (count == 0) return "the file ends inside the record (changed since it was opened?)";
    done += static_cast<std::size_t>(count);
  }
  const auto* bytes = reinterpret_cast<const unsigned char*>(buffer.data());
  const std::uint64_t length = get_fixed(bytes, 8);
  if (masked_crc(std::string_view(buffer.data(), 8)) != get_fixed(bytes + 8, 4) ||
      length != buffer.size() - 16)
    return "corrupt record length (its checksum does not match)";
  message = std::string_view(buffer.data() + 12, static_cast<std::size_t>(length));
  if (masked_crc(message) != get_fixed(bytes + 12 + length, 4))
    return "corrupt record data (its checksum does not match)";
  return {};
}

}  // namespace tavro::core

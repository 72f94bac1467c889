// Rows staged for the workers of a pipeline, and the scratch file through
// which a shuffled run takes them in its seeded order. No Python here.
//
// A staged row, its fields one after another:
//   label   varint of the zigzagged label
//   flags   one byte: 1 train, 2 placed, 4 class name missing, 8 image name missing
//   place   varint, when placed: the row's place among its split's shuffled rows
//   names   class name, then image name: a varint length and that many UTF-8
//           bytes, or for a missing (empty) cell the 8 bytes of its float value
// Rows follow each other with nothing between them; a block is a byte range of
// whole rows.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "tavro/_native/file_io.hpp"
#include "tavro/_native/tfrecord.hpp"

namespace tavro::core {

namespace staged {

enum Flag : unsigned char { train = 1, placed = 2, class_missing = 4, image_missing = 8 };

inline bool take_varint(std::string_view& in, std::uint64_t& value) {
  value = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (in.empty()) return false;
    const auto byte = static_cast<unsigned char>(in.front());
    in.remove_prefix(1);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) return true;
  }
  return false;
}

inline std::uint64_t zigzag(long long value) {
  return (static_cast<std::uint64_t>(value) << 1) ^ static_cast<std::uint64_t>(value >> 63);
}

inline long long unzigzag(std::uint64_t value) {
  return static_cast<long long>((value >> 1) ^ (0 - (value & 1)));
}

}  // namespace staged

// A name of a staged row: UTF-8 text, or the float of a missing cell.
struct StagedName {
  bool missing = false;
  std::string_view text;
  double value = 0;
};

// One staged row; its names point into the bytes it was read from.
struct StagedRow {
  long long label = 0;
  bool train = false;
  long long place = -1;  // none
  StagedName class_name, image_name;
};

inline void put_name(std::string& out, const StagedName& name) {
  if (name.missing) {
    char bytes[sizeof(double)];
    std::memcpy(bytes, &name.value, sizeof bytes);
    out.append(bytes, sizeof bytes);
  } else {
    put_varint(out, name.text.size());
    out.append(name.text);
  }
}

// Appends a row to `out`.
inline void put_row(std::string& out, const StagedRow& row) {
  put_varint(out, staged::zigzag(row.label));
  unsigned char flags = 0;
  if (row.train) flags |= staged::train;
  if (row.place >= 0) flags |= staged::placed;
  if (row.class_name.missing) flags |= staged::class_missing;
  if (row.image_name.missing) flags |= staged::image_missing;
  out.push_back(static_cast<char>(flags));
  if (row.place >= 0) put_varint(out, static_cast<std::uint64_t>(row.place));
  put_name(out, row.class_name);
  put_name(out, row.image_name);
}

inline bool take_name(std::string_view& in, bool missing, StagedName& name) {
  name.missing = missing;
  if (missing) {
    if (in.size() < sizeof(double)) return false;
    std::memcpy(&name.value, in.data(), sizeof(double));
    in.remove_prefix(sizeof(double));
    return true;
  }
  std::uint64_t size;
  if (!staged::take_varint(in, size) || size > in.size()) return false;
  name.text = in.substr(0, size);
  in.remove_prefix(size);
  return true;
}

// Takes the first row off `in`; false when the bytes hold no whole row.
inline bool take_row(std::string_view& in, StagedRow& row) {
  std::uint64_t label, place = 0;
  if (!staged::take_varint(in, label) || in.empty()) return false;
  const auto flags = static_cast<unsigned char>(in.front());
  in.remove_prefix(1);
  if (flags & ~0x0fu) return false;
  if ((flags & staged::placed) && (!staged::take_varint(in, place) || place >> 63)) return false;
  row.label = staged::unzigzag(label);
  row.train = flags & staged::train;
  row.place = flags & staged::placed ? static_cast<long long>(place) : -1;
  return take_name(in, flags & staged::class_missing, row.class_name) &&
         take_name(in, flags & staged::image_missing, row.image_name);
}

// The split of an unplaced row's bytes: 1 training, 0 test, -1 for bytes
// that hold no unplaced row.
inline int staged_split(std::string_view row) {
  std::uint64_t label;
  if (!staged::take_varint(row, label) || row.empty()) return -1;
  const auto flags = static_cast<unsigned char>(row.front());
  if (flags & (staged::placed | ~0x0fu)) return -1;
  return flags & staged::train ? 1 : 0;
}

// Appends an unplaced row (staged_split >= 0) again, with its place: its bytes
// are kept, its flags get the placed bit and the place follows them.
inline void put_placed(std::string& out, std::string_view row, long long place) {
  std::string_view rest = row;
  std::uint64_t label;
  staged::take_varint(rest, label);
  out.append(row.substr(0, row.size() - rest.size()));
  out.push_back(static_cast<char>(static_cast<unsigned char>(rest.front()) | staged::placed));
  put_varint(out, static_cast<std::uint64_t>(place));
  out.append(rest.substr(1));
}

// Where a row lies in a scratch file, in one word: its offset in the low 40
// bits (a terabyte), its size in the high 24.
struct ScratchSpan {
  static constexpr int offset_bits = 40;
  static constexpr std::uint64_t max_offset = (std::uint64_t{1} << offset_bits) - 1;
  static constexpr std::uint64_t max_size = (std::uint64_t{1} << (64 - offset_bits)) - 1;

  static std::uint64_t pack(std::uint64_t offset, std::uint64_t size) {
    return offset | size << offset_bits;
  }
  static std::uint64_t offset(std::uint64_t span) { return span & max_offset; }
  static std::uint64_t size(std::uint64_t span) { return span >> offset_bits; }
};

// An unnamed file in a directory, gone with its descriptor: appended to
// through a buffer, then read back at any offset.
class ScratchFile {
 public:
  // errno is left set when the file cannot be made (fd() is then false).
  explicit ScratchFile(const std::string& directory) {
    fd_ = FileDescriptor(::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd_) return;
    // a file system without unnamed files: a named one, unlinked at once
    std::string path = directory + "/tavro-scratch-XXXXXX";
    fd_ = FileDescriptor(::mkostemp(path.data(), O_CLOEXEC));
    if (fd_) ::unlink(path.c_str());
  }

  explicit operator bool() const { return static_cast<bool>(fd_); }
  std::uint64_t size() const { return size_; }

  // Appends `data`; returns an errno value, 0 on success.
  int append(std::string_view data) {
    buffer_.append(data);
    size_ += data.size();
    return buffer_.size() >= flush_size ? flush() : 0;
  }

  // Writes what the buffer holds; returns an errno value, 0 on success.
  int flush() {
    const int error = write_all(fd_.get(), buffer_.data(), buffer_.size());
    buffer_.clear();
    return error;
  }

  // Reads `size` bytes at `offset` into `out` (after a flush); returns an errno
  // value, 0 on success; EIO when the file ends before them.
  int read_at(std::uint64_t offset, std::size_t size, std::string& out) const {
    out.resize(size);
    for (std::size_t got = 0; got < size;) {
      const ssize_t count = ::pread(fd_.get(), out.data() + got, size - got,
                                    static_cast<off_t>(offset + got));
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) return errno;
      if (count == 0) return EIO;
      got += static_cast<std::size_t>(count);
    }
    return 0;
  }

 private:
  static constexpr std::size_t flush_size = 1 << 20;
  FileDescriptor fd_;
  std::string buffer_;
  std::uint64_t size_ = 0;
};

}  // namespace tavro::core

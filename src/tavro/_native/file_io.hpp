// Plain file reading for the conversion: no Python here.
#pragma once

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace tavro::core {

// Why a row's image gives no record. `kind` none means success.
struct RowError {
  enum class Kind {
    none, os, not_regular, undecodable, truncated, too_large, too_many_pixels, encode,
    outside, file_too_large, too_many_scans, cancelled
  };
  Kind kind = Kind::none;
  int error = 0;       // errno, for Kind::os
  std::string detail;  // the library's words, or the kind of file met

  explicit operator bool() const { return kind != Kind::none; }
  static RowError os(int error) { return {Kind::os, error, {}}; }
  static RowError of(Kind kind, std::string detail) { return {kind, 0, std::move(detail)}; }
};

// Owns one file descriptor; closes it on every path.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Closes now, reporting the error that a plain destructor would swallow.
  int close() {
    int fd = std::exchange(fd_, -1);
    return fd >= 0 && ::close(fd) != 0 ? errno : 0;
  }

 private:
  int fd_ = -1;
};

inline const char* file_type_name(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  if (S_ISSOCK(mode)) return "a socket";
  return "not a regular file";
}

// Judges a file from its size before it is read (and again once read, as it
// may have grown): an error refuses it.
using SizeCheck = RowError (*)(void* context, std::uint64_t size);

// The whole content of a regular file, from its open (-1: the open's errno).
// Anything else is refused before a byte is read: a device such as /dev/zero
// would never end.
inline RowError read_opened_file(int opened, std::string& content, SizeCheck check = nullptr,
                                 void* context = nullptr) {
  FileDescriptor fd(opened);
  if (!fd) return RowError::os(errno);
  struct stat status{};
  if (::fstat(fd.get(), &status) != 0) return RowError::os(errno);
  if (S_ISDIR(status.st_mode)) return RowError::os(EISDIR);
  if (!S_ISREG(status.st_mode))
    return RowError::of(RowError::Kind::not_regular, file_type_name(status.st_mode));
  if (check)
    if (RowError error = check(context, static_cast<std::uint64_t>(status.st_size))) return error;
  // The size is a hint: a file that changes meanwhile is read to its end.
  content.resize(static_cast<std::size_t>(status.st_size) + 1);
  std::size_t got = 0;
  for (;;) {
    if (got == content.size()) content.resize(got * 2 + 65536);
    ssize_t count = ::read(fd.get(), content.data() + got, content.size() - got);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return RowError::os(errno);
    if (count == 0) break;
    got += static_cast<std::size_t>(count);
    // A read that stops short at the size the file had is at its end: the
    // read that would say so costs a system call a row.
    if (got == static_cast<std::size_t>(status.st_size) && got < content.size()) break;
  }
  content.resize(got);
  if (int error = fd.close()) return RowError::os(error);
  if (check && got > static_cast<std::uint64_t>(status.st_size)) return check(context, got);
  return {};
}

// How every image is opened; O_NONBLOCK keeps the open of a FIFO from
// waiting for a writer (-1 from the open is read_opened_file's to report).
constexpr int image_open_flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;

inline RowError read_regular_file(const char* path, std::string& content,
                                  SizeCheck check = nullptr, void* context = nullptr) {
  return read_opened_file(::open(path, image_open_flags), content, check, context);
}

// Where a row's image bytes come from when not from the local file system:
// bytes read by the caller (from an object store), looked up by the row's
// image path. Read from the workers at once, so it must not change meanwhile.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  // The bytes of the image at `path`, or why there are none; a source that
  // reads a file judges its size by `check` before reading it.
  virtual RowError read(std::string_view path, std::string& content, SizeCheck check,
                        void* context) const = 0;
};

// Images held in memory by their owner, each as its bytes or the errno its
// read failed with. A path it does not hold is a missing file.
class MemoryImages : public ImageSource {
 public:
  // `bytes` must outlive every read.
  void add(std::string path, std::string_view bytes) { images_[std::move(path)] = {bytes, 0}; }
  void add_failure(std::string path, int error) { images_[std::move(path)] = {{}, error}; }
  RowError read(std::string_view path, std::string& content, SizeCheck,
                void*) const override {
    auto found = images_.find(std::string(path));
    if (found == images_.end()) return RowError::os(ENOENT);
    if (found->second.error) return RowError::os(found->second.error);
    content.assign(found->second.bytes);
    return {};
  }

 private:
  struct Image {
    std::string_view bytes;
    int error;
  };
  std::unordered_map<std::string, Image> images_;
};

// Writes all of `data` to a descriptor, resuming after interruptions.
inline int write_all(int fd, const char* data, std::size_t size) {
  for (std::size_t done = 0; done < size;) {
    ssize_t count = ::write(fd, data + done, size - done);
    if (count >= 0)
      done += static_cast<std::size_t>(count);
    else if (errno != EINTR)
      return errno;
  }
  return 0;
}

// Writes all of the pieces to a descriptor in as few calls as it takes,
// resuming after interruptions and short writes. The pieces are consumed.
inline int write_all(int fd, iovec* pieces, int count) {
  while (count > 0) {
    ssize_t done = ::writev(fd, pieces, count > IOV_MAX ? IOV_MAX : count);
    if (done < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    auto left = static_cast<std::size_t>(done);
    for (; count > 0 && left >= pieces->iov_len; ++pieces, --count) left -= pieces->iov_len;
    if (count > 0) {
      pieces->iov_base = static_cast<char*>(pieces->iov_base) + left;
      pieces->iov_len -= left;
    }
  }
  return 0;
}

}  // namespace tavro::core

// Reading images from inside one folder only: no Python here.
#pragma once

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tavro/_native/file_io.hpp"

namespace tavro::core {

// The images of a folder, each path being the folder's path followed by a
// relative part (as image_path joins them). The relative part is opened
// beneath the folder's descriptor, so that no link takes a read out of it:
// a link that leads inside is followed, as `index` follows it. Where the
// kernel cannot open beneath a folder, the real path is compared with the
// folder's instead.
class ImageRoot : public ImageSource {
 public:
  // Opens the folder once; one that cannot be opened fails every row with its
  // errno, as each row's own open would.
  void open(std::string root) {
    root_ = std::move(root);
    const char* folder = root_.empty() ? "." : root_.c_str();
    fd_ = FileDescriptor(::open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC));
    char* real = fd_ ? ::realpath(folder, nullptr) : nullptr;
    if (!real) {
      error_ = errno;
      return;
    }
    real_root_ = real;
    std::free(real);
    if (real_root_ != "/") real_root_ += '/';
    int probe = beneath(".", O_PATH | O_CLOEXEC);
    if (probe >= 0)
      ::close(probe);
    else  // no openat2, or a sandbox that refuses it
      beneath_ = false;
  }

  RowError read(std::string_view path, std::string& content, SizeCheck check = nullptr,
                void* context = nullptr) const override {
    if (error_) return RowError::os(error_);
    bool left = false;
    const int fd = open_image(path, left);
    if (left) return outside("a link leads out of dataset_path");
    return read_opened_file(fd, content, check, context);
  }

  static RowError outside(std::string detail) {
    return RowError::of(RowError::Kind::outside, std::move(detail));
  }

 private:
  int beneath(const char* relative, int flags) const {
    open_how how{};
    how.flags = static_cast<unsigned long long>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int tries = 0;; ++tries) {
      const int fd = static_cast<int>(::syscall(SYS_openat2, fd_.get(), relative, &how, sizeof how));
      // a rename elsewhere meanwhile makes the kernel ask for another try
      if (fd >= 0 || errno != EAGAIN || tries == 16) return fd;
    }
  }

  // The descriptor of the image at `path`, or -1 with errno set; `left` when
  // the path leads out of the folder.
  int open_image(std::string_view path, bool& left) const {
    std::string relative;
    if (root_.empty()) {
      relative = path;
    } else if (path.substr(0, root_.size()) == root_) {
      relative = path.substr(root_.size());
      if (root_.back() != '/') {
        if (relative.empty() || relative.front() != '/') return left = true, -1;
        relative.erase(0, 1);
      }
    } else {
      return left = true, -1;
    }
    if (relative.empty()) relative = ".";
    const bool use_beneath = beneath_;
    if (use_beneath) {
      const int fd = beneath(relative.c_str(), image_open_flags);
      if (fd >= 0 || errno != EXDEV) return fd;
    }
    // An absolute link may still lead inside: its real path decides.
    std::string full(path);
    char* real = ::realpath(full.c_str(), nullptr);
    if (!real) return -1;
    std::string resolved(real);
    std::free(real);
    if (resolved.compare(0, real_root_.size(), real_root_) != 0) return left = true, -1;
    if (!use_beneath) return ::open(resolved.c_str(), image_open_flags);
    // without links now; one planted meanwhile is refused again
    const int fd = beneath(resolved.c_str() + real_root_.size(), image_open_flags);
    if (fd < 0 && errno == EXDEV) left = true;
    return fd;
  }

  std::string root_;
  std::string real_root_;  // ends with "/"
  FileDescriptor fd_;
  int error_ = 0;
  bool beneath_ = true;
};

}  // namespace tavro::core

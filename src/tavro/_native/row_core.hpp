// The row contract in plain C++: where a row's image lies, what its name says
// it holds, and which shard the row goes to. Both converters take these from
// here, so that the engine and create_tfrecords cannot disagree on a row.
#pragma once

#include <string>
#include <string_view>

namespace tavro::core {

// os.path.join's POSIX rule, on file-system bytes: a component that starts
// with "/" starts the path again; a "/" goes between two parts unless the
// first is empty or already ends with one.
inline void join_path(std::string& path, std::string_view component) {
  if (!component.empty() && component.front() == '/') {
    path.assign(component);
  } else {
    if (!path.empty() && path.back() != '/') path += '/';
    path.append(component);
  }
}

// dataset_path/class_name/image_name, as os.path.join gives it.
inline std::string image_path(std::string_view root, std::string_view class_name,
                              std::string_view image_name) {
  std::string path(root);
  join_path(path, class_name);
  join_path(path, image_name);
  return path;
}

// Whether a row's names lead out of the image root by their letters alone: an
// absolute name starts the path again, and a ".." component climbs out of
// the folder it names (links are the open's to refuse).
inline bool leaves_root(std::string_view class_name, std::string_view image_name) {
  for (std::string_view name : {class_name, image_name}) {
    if (!name.empty() && name.front() == '/') return true;
    for (std::size_t at = 0; at <= name.size();) {
      std::size_t end = name.find('/', at);
      if (end == std::string_view::npos) end = name.size();
      if (name.substr(at, end - at) == "..") return true;
      at = end + 1;
    }
  }
  return false;
}

enum class ImageKind { none, jpeg, png };

// The kind of image a path names by its suffix, in any letter case (cameras
// write ".JPG"). ASCII folding suffices: no other character lower-cases to
// one of these letters, and UTF-8 bytes of other characters are all >= 0x80.
inline ImageKind image_kind(std::string_view path) {
  auto ends_with = [&](std::string_view suffix) {
    if (path.size() < suffix.size()) return false;
    std::string_view tail = path.substr(path.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
      char ch = tail[i];
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      if (ch != suffix[i]) return false;
    }
    return true;
  };
  if (ends_with(".png")) return ImageKind::png;
  if (ends_with(".jpg") || ends_with(".jpeg")) return ImageKind::jpeg;
  return ImageKind::none;
}

// The shard of a row: its place among its split's shuffled rows, or without a
// shuffle (place < 0) its label, modulo the shard count, never negative.
inline long long shard_of(long long label, long long place, int num_shards) {
  const long long key = place >= 0 ? place : label;
  return ((key % num_shards) + num_shards) % num_shards;
}

}  // namespace tavro::core

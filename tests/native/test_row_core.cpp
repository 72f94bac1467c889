// The row contract: image paths, suffixes and shards.
#include "tavro/_native/row_core.hpp"

#include <string>

#include "check.hpp"

using namespace tavro::core;

// The same cases go through the engine against os.path.join in test_engine.py.
TEST(joins_as_posix_os_path_join) {
  // A part that starts with a slash discards what came before it, and a slash is added only where
  // the left side is neither empty nor already ends in one. Nothing is normalized, so the double
  // slash and sub/.. stay as written, and an empty image name leaves a trailing slash.
  struct Case {
    const char *root, *class_name, *image_name, *path;
  } cases[] = {
      {"/data", "cat", "a.jpg", "/data/cat/a.jpg"},
      {"/data/", "cat", "a.jpg", "/data/cat/a.jpg"},
      {"data", "cat/", "a.jpg", "data/cat/a.jpg"},
      {"/data", "cat", "/abs/a.jpg", "/abs/a.jpg"},
      {"/data", "/other", "a.jpg", "/other/a.jpg"},
      {"", "cat", "a.jpg", "cat/a.jpg"},
      {"/data", "", "a.jpg", "/data/a.jpg"},
      {"/data", "cat", "", "/data/cat/"},
      {"/data//", "cat", "sub/../a.jpg", "/data//cat/sub/../a.jpg"},
      {"/d", "caf\xc3\xa9", "\xff.png", "/d/caf\xc3\xa9/\xff.png"},
  };
  for (const Case& c : cases)
    CHECK_EQ(image_path(c.root, c.class_name, c.image_name), std::string(c.path));
}

// Judged on the text alone: a ".." component counts even where the path would resolve back inside,
// as in sub/../a.jpg, while "..." and "a..b.jpg" are ordinary names.
TEST(names_that_leave_the_root_by_their_letters) {
  struct Case {
    const char *class_name, *image_name;
    bool leaves;
  } cases[] = {
      {"cat", "a.jpg", false},         {"cat", "sub/a.jpg", false},   {"cat/", "a.jpg", false},
      {"", "a.jpg", false},            {"cat", "a..b.jpg", false},    {"...", "..a.jpg", false},
      {"cat", "./a.jpg", false},       {"cat", "", false},            {"cat", "/etc/a.jpg", true},
      {"/etc", "a.jpg", true},         {"..", "a.jpg", true},         {"cat", "../a.jpg", true},
      {"cat", "sub/../a.jpg", true},   {"cat/..", "a.jpg", true},     {"cat", "sub/..", true},
      {"a//../b", "x.jpg", true},      {"cat", "..", true},           {"", "/a.jpg", true},
  };
  for (const Case& c : cases) CHECK_EQ(leaves_root(c.class_name, c.image_name), c.leaves);
}

// Only the end of the name decides: a bare ".png" counts, "jpg" without its dot does not.
TEST(suffix_in_any_letter_case) {
  struct Case {
    const char* name;
    ImageKind kind;
  } cases[] = {
      {"a.jpg", ImageKind::jpeg},  {"a.JPG", ImageKind::jpeg},  {"a.Jpeg", ImageKind::jpeg},
      {"a.png", ImageKind::png},   {"/x/A.PNG", ImageKind::png}, {"a.gif", ImageKind::none},
      {"a.jpg.txt", ImageKind::none}, {"jpg", ImageKind::none},   {"", ImageKind::none},
      {".png", ImageKind::png},    {"a.jpe", ImageKind::none},  {"a.pngx", ImageKind::none},
  };
  for (const Case& c : cases) CHECK(image_kind(c.name) == c.kind);
}

// A place of -1 means none, and the label is used instead. The remainder is never negative: label
// -1 over 4 shards gives 3, where C++'s own % would give -1.
TEST(shard_by_label_or_by_place) {
  CHECK_EQ(shard_of(0, -1, 4), 0);
  CHECK_EQ(shard_of(7, -1, 4), 3);
  CHECK_EQ(shard_of(-1, -1, 4), 3);  // a negative label still names a shard
  CHECK_EQ(shard_of(7, 0, 4), 0);    // a place wins over the label
  CHECK_EQ(shard_of(7, 5, 4), 1);
  CHECK_EQ(shard_of(123456789012LL, -1, 1), 0);
}

// Images read from inside their root folder only, whatever links lie on the way.
#include "tavro/_native/image_root.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "tavro/_native/row_core.hpp"

using namespace tavro::core;
using check::TempDir;
using check::write_file;

namespace {

// root/cat/a.jpg, and beside the root a file no row may read, with links of
// every kind leading inside and out.
struct Tree {
  // Must stay the first member: members are initialised in order of declaration, and root and
  // secret are built from it.
  TempDir dir;
  std::string root = dir / "root";
  std::string secret = dir / "secret.jpg";
  Tree() {
    CHECK_EQ(::mkdir(root.c_str(), 0755), 0);
    CHECK_EQ(::mkdir((root + "/cat").c_str(), 0755), 0);
    CHECK_EQ(::mkdir((dir / "elsewhere").c_str(), 0755), 0);
    write_file(root + "/cat/a.jpg", "inside");
    write_file(secret, "secret");
    write_file(dir / "elsewhere/b.jpg", "secret too");
    // A relative target is resolved from the folder holding the link, here root/cat, not from the
    // root.
    link("a.jpg", "/cat/relative.jpg");
    link(root + "/cat/a.jpg", "/cat/absolute_inside.jpg");
    link("../cat/a.jpg", "/cat/up_and_in.jpg");
    // Two steps up from root/cat lead past the root to the secret file beside it.
    link("../../secret.jpg", "/cat/relative_out.jpg");
    link(secret, "/cat/absolute_out.jpg");
    // Here the class folder is the link, and the file reached through it is a plain one.
    link(dir / "elsewhere", "/linked_class");
    link("/dev/null", "/cat/device.jpg");
  }
  // The target is stored as given, while the name is joined to the root and so needs its leading
  // slash.
  void link(const std::string& target, const std::string& name) {
    CHECK_EQ(::symlink(target.c_str(), (root + name).c_str()), 0);
  }
};

RowError read(const ImageRoot& images, const std::string& path, std::string& content) {
  // Emptied first, so that an empty string after a refusal shows the read put nothing there.
  content.clear();
  return images.read(path, content);
}

}  // namespace

TEST(links_inside_are_followed_links_out_refused) {
  Tree tree;
  // Trailing slashes on the root must not change any outcome, so each spelling is used for both
  // opening and building paths.
  for (const std::string& root : {tree.root, tree.root + "/", tree.root + "//"}) {
    ImageRoot images;
    images.open(root);
    std::string content;
    for (const char* name : {"a.jpg", "relative.jpg", "absolute_inside.jpg", "up_and_in.jpg"}) {
      CHECK(!read(images, image_path(root, "cat", name), content));
      CHECK_EQ(content, std::string("inside"));
    }
    // Covers file links, a linked folder, a device, and lastly a path that uses no link but never
    // was under the root.
    for (const std::string& path :
         {image_path(root, "cat", "relative_out.jpg"), image_path(root, "cat", "absolute_out.jpg"),
          image_path(root, "linked_class", "b.jpg"), image_path(root, "cat", "device.jpg"),
          tree.secret}) {
      RowError error = read(images, path, content);
      CHECK(error.kind == RowError::Kind::outside);
      CHECK(content.empty());
    }
    RowError missing = read(images, image_path(root, "cat", "none.jpg"), content);
    CHECK(missing.kind == RowError::Kind::os);
    CHECK_EQ(missing.error, ENOENT);
    // An empty name leaves the path of the folder itself, which gives EISDIR rather than a refusal
    // as outside.
    RowError folder = read(images, image_path(root, "cat", ""), content);
    CHECK(folder.kind == RowError::Kind::os);
    CHECK_EQ(folder.error, EISDIR);
  }
}

TEST(a_relative_root_and_a_missing_root) {
  Tree tree;
  char previous[4096];
  // The working directory belongs to the whole process, so it is saved here and put back before
  // the test goes on.
  CHECK(::getcwd(previous, sizeof previous) != nullptr);
  CHECK_EQ(::chdir(tree.root.c_str()), 0);
  {
    ImageRoot here;
    // An empty root stands for the current directory.
    here.open("");
    std::string content;
    CHECK(!read(here, image_path("", "cat", "a.jpg"), content));
    CHECK(read(here, image_path("", "cat", "absolute_out.jpg"), content).kind ==
          RowError::Kind::outside);
  }
  CHECK_EQ(::chdir(previous), 0);
  ImageRoot missing;
  missing.open(tree.dir / "no-such-folder");
  std::string content;
  // A missing root shows up at the read as the system's ENOENT, not as a path outside.
  RowError error = read(missing, image_path(tree.dir / "no-such-folder", "cat", "a.jpg"), content);
  CHECK(error.kind == RowError::Kind::os);
  CHECK_EQ(error.error, ENOENT);
}

// Workers read through one root at once.
TEST(reads_from_many_threads) {
  Tree tree;
  ImageRoot images;
  images.open(tree.root);
  std::vector<std::thread> threads;
  // Each thread writes only its own slot, so no lock is needed, and the counts are checked after
  // the join.
  std::vector<int> wrong(4, 0);
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      std::string content;
      for (int i = 0; i < 200; ++i) {
        // Allowed and refused reads alternate on the one shared root, 200 times in each thread, so
        // either kind could expose state leaking between them.
        const bool in = !images.read(image_path(tree.root, "cat", "absolute_inside.jpg"), content);
        const bool out = images.read(image_path(tree.root, "cat", "absolute_out.jpg"), content).kind ==
                         RowError::Kind::outside;
        if (!in || !out) ++wrong[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int count : wrong) CHECK_EQ(count, 0);
}

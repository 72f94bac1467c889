// Staged rows: their encoding, the placed form a shuffled run gives them, the
// in-place shuffle of a scratch index, and the scratch file.
#include "tavro/_native/row_staging.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "check.hpp"
#include "tavro/_native/row_order.hpp"

using namespace tavro::core;

namespace {

// The name refers to the caller's characters, which must outlive the row built from it.
StagedName text(std::string_view value) {
  StagedName name;
  name.text = value;
  return name;
}

// A missing name carries a number in place of text, and its exact bits have to survive the
// encoding.
StagedName missing(double value) {
  StagedName name;
  name.missing = true;
  name.value = value;
  return name;
}

// Numbers are compared by their bytes, because NaN never equals itself and -0.0 == 0.0 would hide
// a lost sign.
bool same_name(const StagedName& a, const StagedName& b) {
  if (a.missing != b.missing) return false;
  if (a.missing) return std::memcmp(&a.value, &b.value, sizeof(double)) == 0;
  return a.text == b.text;
}

bool same_row(const StagedRow& a, const StagedRow& b) {
  return a.label == b.label && a.train == b.train && a.place == b.place &&
         same_name(a.class_name, b.class_name) && same_name(a.image_name, b.image_name);
}

// The rows' names point into `long_name` and into literals.
std::vector<StagedRow> sample_rows(const std::string& long_name) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<StagedRow> rows;
  auto add = [&](long long label, bool train, long long place, StagedName class_name,
                 StagedName image_name) {
    StagedRow row;
    row.label = label;
    row.train = train;
    row.place = place;
    row.class_name = class_name;
    row.image_name = image_name;
    rows.push_back(row);
  };
  // Labels and places of 127 and 128 lie on both sides of the largest value seven bits hold, and a
  // place of -1 means the row has none.
  add(0, true, -1, text("cat"), text("a.jpg"));
  add(127, false, 0, text(""), text("caf\xc3\xa9 \xe2\x98\x83.png"));
  add(128, true, 127, missing(nan), text(long_name));
  add(-1, false, 128, text("dog"), missing(-0.0));
  // The explicit length keeps the zero byte inside the name; without it the text would end after
  // "n".
  add(std::numeric_limits<long long>::max(), true, std::numeric_limits<long long>::max(),
      text(std::string_view("n\0l", 3)), missing(nan));
  add(std::numeric_limits<long long>::min(), false, -1, missing(1.5), text("x"));
  return rows;
}

}  // namespace

TEST(rows_come_back_as_they_were_put) {
  const std::string long_name(70000, 'x');  // a length of three varint bytes
  const std::vector<StagedRow> rows = sample_rows(long_name);
  std::string bytes;
  for (const StagedRow& row : rows) put_row(bytes, row);
  std::string_view in = bytes;
  // take_row moves the view past the row it read, so rows follow each other without separators and
  // the view must be empty after the last.
  for (const StagedRow& row : rows) {
    StagedRow back;
    CHECK(take_row(in, back));
    CHECK(same_row(back, row));
  }
  CHECK(in.empty());
}

TEST(a_cut_row_is_refused_at_every_byte) {
  const std::string name = "long enough name";
  const std::vector<StagedRow> rows = sample_rows(name);
  for (const StagedRow& row : rows) {
    std::string bytes;
    put_row(bytes, row);
    // Stops one short of the full size, so each cut lacks at least the final byte and has to be
    // refused, never read as a shorter row.
    for (std::size_t size = 0; size < bytes.size(); ++size) {
      std::string_view cut(bytes.data(), size);
      StagedRow back;
      CHECK(!take_row(cut, back));
    }
  }
  // flags beyond the four known ones
  std::string_view unknown("\x00\x10\x00\x00", 4);
  StagedRow back;
  // 0x10 is the first bit above the four lowest. The view is given its length because the bytes
  // include zeros.
  CHECK(!take_row(unknown, back));
}

TEST(placing_a_row_gives_the_row_staged_with_its_place) {
  const std::string name = "name";
  for (StagedRow row : sample_rows(name)) {
    // The loop works on a copy of the row, so its place can be changed freely; put_placed starts
    // from a row staged without one.
    row.place = -1;
    std::string unplaced;
    put_row(unplaced, row);
    // The split is read from the encoded bytes: 1 for train, 0 for the other, -1 for a row already
    // placed or bytes that cannot be read.
    CHECK_EQ(staged_split(unplaced), row.train ? 1 : 0);
    for (long long place : {0LL, 1LL, 300LL, 1LL << 40}) {
      std::string placed;
      put_placed(placed, unplaced, place);
      row.place = place;
      std::string expected;
      put_row(expected, row);
      // Compared byte for byte, so a placed row cannot be told from one that was staged with its
      // place from the start.
      CHECK(placed == expected);
      CHECK_EQ(staged_split(placed), -1);  // placed once only
      row.place = -1;
    }
  }
  CHECK_EQ(staged_split(""), -1);
  // As a varint, 0x80 is unfinished: its top bit announces another byte that is not there.
  CHECK_EQ(staged_split(std::string_view("\x80", 1)), -1);
}

TEST(shuffling_in_place_takes_the_items_in_the_shuffled_order) {
  for (std::size_t count : {0u, 1u, 2u, 3u, 10u, 1000u}) {
    for (std::uint64_t seed : {0ull, 1ull, 12345ull, ~0ull}) {
      std::vector<std::uint64_t> items(count);
      // The items are all distinct, so a wrong position shows. If order[0] is 2, items[0] must
      // become 2 * 7919 + 3 = 15841.
      for (std::size_t i = 0; i < count; ++i) items[i] = i * 7919 + 3;
      const std::vector<std::uint64_t> before = items;
      shuffle_in_place(items, seed);
      const std::vector<std::size_t> order = shuffled_order(count, seed);
      for (std::size_t i = 0; i < count; ++i) CHECK_EQ(items[i], before[order[i]]);
    }
  }
}

TEST(spans_keep_offset_and_size) {
  // With both fields at their largest, a bit shared between them would spoil one; the unequal 12
  // and 34 below would show them swapped.
  const std::uint64_t span = ScratchSpan::pack(ScratchSpan::max_offset, ScratchSpan::max_size);
  CHECK_EQ(ScratchSpan::offset(span), ScratchSpan::max_offset);
  CHECK_EQ(ScratchSpan::size(span), ScratchSpan::max_size);
  CHECK_EQ(ScratchSpan::offset(ScratchSpan::pack(12, 34)), 12u);
  CHECK_EQ(ScratchSpan::size(ScratchSpan::pack(12, 34)), 34u);
}

TEST(scratch_file_reads_back_what_was_appended_and_leaves_no_name) {
  check::TempDir dir;
  std::filesystem::create_directories(dir / "scratch");
  {
    ScratchFile scratch(dir / "scratch");
    CHECK(static_cast<bool>(scratch));
    // past the buffer's size, so that rows straddle a flush
    std::vector<std::uint64_t> spans;
    std::string piece;
    for (int i = 0; i < 30000; ++i) {
      // Lengths run from 1 to 97 and letters through 26, so a length and letter pair returns only
      // after 2522 pieces and a misplaced read is noticed.
      piece.assign(static_cast<std::size_t>(1 + i % 97), static_cast<char>('a' + i % 26));
      // Taken before the append, size() is the offset where this piece will start, counting bytes
      // still in the buffer.
      spans.push_back(ScratchSpan::pack(scratch.size(), piece.size()));
      CHECK_EQ(scratch.append(piece), 0);
    }
    // Must come before the reads, so that the last buffered pieces are in the file.
    CHECK_EQ(scratch.flush(), 0);
    // Checked while the file is still open and in use: it has no directory entry even then.
    CHECK(std::filesystem::is_empty(dir / "scratch"));
    std::string back;
    // Walks backwards in steps of seven, so no read continues from where the previous one ended.
    for (int i = 29999; i >= 0; i -= 7) {
      const std::uint64_t span = spans[static_cast<std::size_t>(i)];
      CHECK_EQ(scratch.read_at(ScratchSpan::offset(span), ScratchSpan::size(span), back), 0);
      CHECK(back == std::string(static_cast<std::size_t>(1 + i % 97),
                                static_cast<char>('a' + i % 26)));
    }
    // Only one byte is left at this offset; asking for two is an error, not a short read.
    CHECK_EQ(scratch.read_at(scratch.size() - 1, 2, back), EIO);
  }
  CHECK(std::filesystem::is_empty(dir / "scratch"));
  // This directory was never created, so the object tests false instead of the constructor
  // throwing.
  ScratchFile nowhere(dir / "absent");
  CHECK(!nowhere);
}


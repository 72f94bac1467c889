// Record framing and its checksums, as TensorFlow's reader checks them.
#include "tavro/_native/tfrecord.hpp"

#include <cstdint>
#include <string>

#include "check.hpp"

using namespace tavro::core;

namespace {

// Reads a little-endian number of `size` bytes, starting from the last and highest: 2C 01 gives
// 0x012C, or 300. The cast to unsigned char keeps bytes of 0x80 and above from being
// sign-extended.
std::uint64_t fixed(const std::string& bytes, std::size_t at, int size) {
  std::uint64_t value = 0;
  for (int i = size - 1; i >= 0; --i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

}  // namespace

TEST(crc32c_gives_the_published_check_values) {
  CHECK_EQ(crc32c(""), 0u);
  CHECK_EQ(crc32c("123456789"), 0xE3069283u);
  // Thirty-two zero bytes do not give zero, because the checksum starts from all ones.
  CHECK_EQ(crc32c(std::string(32, '\0')), 0x8A9136AAu);
  CHECK_EQ(crc32c(std::string(32, '\xff')), 0x62A8AB43u);
}

TEST(the_fast_crc_agrees_with_the_portable_one_at_every_length_and_alignment) {
  std::string data;
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>(i * 31 + 7));
  // Starts 0 to 8 cover every alignment within an eight-byte word, and sizes in steps of seven
  // meet every remainder modulo eight.
  for (std::size_t start = 0; start < 9; ++start)
    for (std::size_t size = 0; start + size <= data.size(); size += 7) {
      const std::string_view piece(data.data() + start, size);
      // The portable function works on the raw state, so the caller passes all ones and inverts
      // the result; crc32c does both itself.
      CHECK_EQ(crc32c(piece),
               ~record_detail::crc32c_portable(
                   ~0u, reinterpret_cast<const unsigned char*>(piece.data()), piece.size()));
    }
}

TEST(a_framed_record_is_length_crc_data_crc) {
  const std::string record = "a record";
  std::string framed;
  append_framed(framed, record);
  // For the eight-byte record this is 24: the data starts at 12 and its checksum at 20. The length
  // has a checksum of its own, over its eight bytes only.
  CHECK_EQ(framed.size(), 8 + 4 + record.size() + 4);
  CHECK_EQ(fixed(framed, 0, 8), record.size());
  CHECK_EQ(fixed(framed, 8, 4), masked_crc(framed.substr(0, 8)));
  CHECK(framed.substr(12, record.size()) == record);
  CHECK_EQ(fixed(framed, 12 + record.size(), 4), masked_crc(record));
}

TEST(combined_crcs_are_the_crc_of_the_joined_bytes) {
  std::string data;
  for (int i = 0; i < 5000; ++i) data.push_back(static_cast<char>(i * 131 + i / 7));
  // Splits at 0 and 5000 leave one side empty, where combining must return the other side's
  // checksum unchanged.
  for (std::size_t split : {0, 1, 7, 8, 100, 4096, 4999, 5000}) {
    const std::string_view a(data.data(), split), b(data.data() + split, data.size() - split);
    // The second part's length is needed because the first checksum has to be carried over that
    // many bytes.
    CHECK_EQ(crc32c_combine(crc32c(a), crc32c(b), b.size()), crc32c(data));
  }
}

// Sizes on both sides of each varint length step, which moves every enclosing
// length in the message.
TEST(an_image_record_framed_in_pieces_is_the_record_framed_whole) {
  for (std::size_t size : {0, 1, 100, 105, 106, 127, 128, 16300, 16383, 16384, 70000, 2097152}) {
    std::string raw(size, '\0');
    // The contents depend on the size too, so records of different sizes do not merely extend one
    // another.
    for (std::size_t i = 0; i < size; ++i) raw[i] = static_cast<char>(i * 13 + size);
    std::string whole;
    append_framed(whole, image_record(raw, 768, 1024, 3, 41));
    const FramedRecord pieces = framed_image_record(raw, 768, 1024, 3, 41);
    CHECK(pieces.body == raw);
    CHECK_EQ(pieces.size(), whole.size());
    CHECK(pieces.bytes() == whole);
    // The checksum kept with the pieces covers the whole framed record, its length and inner
    // checksums included, not just the image bytes.
    CHECK_EQ(pieces.crc32c, crc32c(whole));
  }
  std::string whole;
  append_framed(whole, statistics_record(3, 4));
  const FramedRecord statistics = framed_record(statistics_record(3, 4));
  CHECK(statistics.bytes() == whole);
  CHECK_EQ(statistics.crc32c, crc32c(whole));
}

// Numbers on both sides of each varint length step, and negative ones (ten
// bytes), against the records built from nested messages.
TEST(records_of_any_numbers_are_the_nested_messages) {
  // The lowest value is written as a subtraction because its magnitude does not fit in a long long
  // literal.
  const long long numbers[] = {0, 1, 127, 128, 16383, 16384, 2097152, 1LL << 35, -1, -128,
                               9223372036854775807LL, (-9223372036854775807LL - 1)};
  const std::string raw = "\xff\xd8 some bytes";
  for (long long a : numbers)
    for (long long b : {0LL, 300LL, -5LL, 1LL << 40}) {
      std::string whole;
      append_framed(whole, image_record(raw, a, b, 3, a ^ b));
      // a ^ b varies the label with the sizes: 127 and 300 give 339, and operands of opposite sign
      // give a negative one.
      CHECK(framed_image_record(raw, a, b, 3, a ^ b).bytes() == whole);
      // Statistics are stored as floats, so large numbers are rounded; the expected record makes
      // the same cast.
      CHECK(statistics_record(a, b) ==
            ExampleBuilder()
                .add("image/height", float_feature(static_cast<float>(a)))
                .add("image/width", float_feature(static_cast<float>(b)))
                .serialized());
    }
}

// The selected rows of a shuffled run, kept in a scratch file rather than in
// memory: the seeded order needs every row before the first, and a row held
// as a RowTable row costs some 80 bytes, a scratch row one word.
#pragma once

#include "tavro/_native/support.hpp"

#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/_native/conversion.hpp"
#include "tavro/_native/engine/dataset.hpp"
#include "tavro/_native/row_order.hpp"
#include "tavro/_native/row_staging.hpp"

namespace tavro::engine {

// Rows as bytes, in a scratch file in the temporary directory: they go in in
// file order and come back in the seeded order, through an index of one word
// a row shuffled as shuffled_order shuffles positions.
class ScratchOrder {
 public:
  ScratchOrder() : scratch_(open_scratch(directory_)) {}

  void add(std::string_view row) {
    if (row.size() > core::ScratchSpan::max_size ||
        scratch_.size() + row.size() > core::ScratchSpan::max_offset)
      raise(PyExc_ValueError, "the dataset's rows are too large to shuffle");
    spans_.push_back(core::ScratchSpan::pack(scratch_.size(), row.size()));
    if (int error = scratch_.append(row)) raise_os_error(error, directory_);
  }

  // Puts the rows in the seeded order; add() no more after this.
  void shuffle(std::uint64_t seed) {
    if (int error = scratch_.flush()) raise_os_error(error, directory_);
    core::shuffle_in_place(spans_, seed);
  }

  // The next row in the seeded order into `row`; false at the end.
  bool next(std::string& row) {
    if (at_ == spans_.size()) return false;
    const std::uint64_t span = spans_[at_++];
    if (int error = scratch_.read_at(core::ScratchSpan::offset(span),
                                     core::ScratchSpan::size(span), row))
      raise_os_error(error, directory_);
    return true;
  }

  [[noreturn]] static void changed() {
    raise(PyExc_RuntimeError, "the scratch file changed while it was read");
  }

 private:
  static core::ScratchFile open_scratch(Object& directory) {
    directory = required(import_module("tempfile").call_method("gettempdir"_id));
    Object raw = filesystem_path(directory);
    core::ScratchFile scratch(PyBytes_AS_STRING(raw.ptr()));
    if (!scratch) raise_os_error(errno, directory);
    return scratch;
  }

  Object directory_;  // names the scratch file in errors
  core::ScratchFile scratch_;
  std::vector<std::uint64_t> spans_;
  std::size_t at_ = 0;
};

// Rows go in in file order and come back in the seeded order, each with its
// place among its split's rows: the order and places shuffle() gives.
class ShuffledRows {
 public:
  // Appends the table's rows.
  void add(const RowTable& table) {
    for (const RowTable::Row& row : table.rows) {
      row_.clear();
      core::put_varint(row_, core::staged::zigzag(row.label));
      row_.push_back(static_cast<char>(row.train | row.class_name.kind << 1 |
                                       row.image_name.kind << 3));
      put_name(table, row.class_name);
      put_name(table, row.image_name);
      order_.add(row_);
    }
  }

  // Puts the rows in the seeded order; add() no more after this.
  void shuffle(std::uint64_t seed) { order_.shuffle(seed); }

  // Replaces the table's rows with up to `count` next rows; false at the end.
  bool next(RowTable& table, std::size_t count) {
    table.clear();
    while (table.rows.size() < count && order_.next(row_)) {
      std::string_view in = row_;
      std::uint64_t label;
      if (!core::staged::take_varint(in, label) || in.empty()) changed();
      const auto flags = static_cast<unsigned char>(in.front());
      in.remove_prefix(1);
      RowTable::Row row;
      row.label = core::staged::unzigzag(label);
      row.train = flags & 1;
      row.class_name = take_name(table, static_cast<RowTable::Name::Kind>(flags >> 1 & 3), in);
      row.image_name = take_name(table, static_cast<RowTable::Name::Kind>(flags >> 3 & 3), in);
      if (!in.empty()) changed();
      row.place = places_[row.train]++;
      table.rows.push_back(row);
    }
    return !table.rows.empty();
  }

 private:
  // A text name holds its bytes, an object name its index in objects_.
  void put_name(const RowTable& table, const RowTable::Name& name) {
    switch (name.kind) {
      case RowTable::Name::text:
        core::put_varint(row_, name.size);
        row_.append(table.view(name));
        break;
      case RowTable::Name::object:
        core::put_varint(row_, objects_.size());
        objects_.push_back(table.objects[name.at]);
        break;
      case RowTable::Name::absent:
        break;
    }
  }
  RowTable::Name take_name(RowTable& table, RowTable::Name::Kind kind, std::string_view& in) {
    RowTable::Name name;
    name.kind = kind;
    if (kind == RowTable::Name::absent) return name;
    std::uint64_t value;
    if (!core::staged::take_varint(in, value)) changed();
    if (kind == RowTable::Name::object) {
      if (value >= objects_.size()) changed();
      name.at = table.objects.size();
      table.objects.push_back(objects_[value]);
    } else {
      if (kind != RowTable::Name::text || value > in.size()) changed();
      name.at = table.bytes.size();
      name.size = static_cast<std::uint32_t>(value);
      table.bytes.append(in.substr(0, value));
      in.remove_prefix(value);
    }
    return name;
  }
  [[noreturn]] static void changed() { ScratchOrder::changed(); }

  ScratchOrder order_;
  std::vector<Object> objects_;  // the rare names that stay Python objects
  std::string row_;
  long long places_[2] = {0, 0};
};

}  // namespace tavro::engine

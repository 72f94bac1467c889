// The rows of a dataset for a pipeline that converts them elsewhere: read
// whole (read_rows), or staged in blocks of bytes as they are read
// (stage_rows) and turned back into rows (staged_rows).
#pragma once

#include "tavro/_native/support.hpp"
// Python.h first (through support.hpp): it sets feature macros.
#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tavro/_native/arguments.hpp"
#include "tavro/_native/conversion.hpp"
#include "tavro/_native/engine/dataset.hpp"
#include "tavro/_native/engine/image_options.hpp"
#include "tavro/_native/engine/shuffled_rows.hpp"
#include "tavro/_native/row_order.hpp"
#include "tavro/_native/row_staging.hpp"

namespace tavro::engine {

// The meta file of rows that a pipeline converts elsewhere: its class names
// sorted, as convert sorts them, and its dataset_path there.
inline Object pipeline_meta(Handle meta_json) {
  Object meta_info = read_meta(meta_json);
  label_dict_of(required(meta_info.getitem("class_names"_id)));
  required(meta_info.getitem("dataset_path"_id));
  return meta_info;
}

// The rows of each pass, once the CSV has been read.
inline void set_counts(Handle meta_info, const CsvRows& source) {
  required(meta_info.setitem("num_training_images"_id, to_python(source.train_count)));
  required(meta_info.setitem("num_test_images"_id, to_python(source.test_count)));
}

inline constexpr const char* read_rows_doc =
    "Read a dataset as convert does: returns (meta_info, rows, unselected). meta_info is the\n"
    "parsed meta dictionary with its class names sorted and both image counts set; rows is\n"
    "a list of (label, annotation_name, image_name, train) for every row of the training or\n"
    "test pass, in row order; unselected lists the labels of the rows in neither pass. Both\n"
    "arguments may be paths or open files. With `shuffle_seed`, rows come in convert's\n"
    "shuffled order for that seed, each with a fifth item, its place among its split's\n"
    "rows, which picks its shard.";

inline constexpr auto read_rows_parameters =
    parameters({"meta_json", "dataset_csv", "*", {"shuffle_seed", nullptr}});

inline Object read_rows(Frame& f) {
  constexpr const auto& p = read_rows_parameters;
  Handle meta_json = f.arg(p["meta_json"]), dataset_csv = f.arg(p["dataset_csv"]);
  const std::optional<std::uint64_t> seed = shuffle_seed_of(f.arg(p["shuffle_seed"]));
  Object meta_info = pipeline_meta(meta_json);
  CsvRows source(dataset_csv);
  RowTable table;
  while (source.next(table)) {
  }
  set_counts(meta_info, source);
  std::vector<std::size_t> order;
  if (seed) order = shuffle(table, *seed);
  Object rows = steal(PyList_New(0));
  for (std::size_t at = 0; at < table.rows.size(); ++at) {
    const RowTable::Row& row = table.rows[seed ? order[at] : at];
    // a block's row holds both names
    Object class_name = table.python(row.class_name), image_name = table.python(row.image_name);
    if (!class_name || !image_name)
      raise(PyExc_KeyError, to_python(name_columns[class_name ? 1 : 0]).ptr());
    Object items = seed ? tuple_of({to_python(row.label), class_name, image_name,
                                    to_python(row.train), to_python(row.place)})
                        : tuple_of({to_python(row.label), class_name, image_name,
                                    to_python(row.train)});
    check(PyList_Append(rows.ptr(), items.ptr()));
  }
  return tuple_of({meta_info, rows, source.unselected});
}

// A name as staged: its UTF-8 bytes, or an empty cell's float.
inline core::StagedName staged_name(Handle name) {
  core::StagedName staged;
  if (PyUnicode_Check(name.ptr())) {
    Py_ssize_t size;
    const char* text = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (!text) throw PythonError();
    staged.text = std::string_view(text, static_cast<std::size_t>(size));
  } else if (PyFloat_Check(name.ptr())) {
    staged.missing = true;
    staged.value = PyFloat_AS_DOUBLE(name.ptr());
  } else {
    PyErr_Format(PyExc_TypeError, "a row's names must be str (float for an empty cell), not %s",
                 Py_TYPE(name.ptr())->tp_name);
    throw PythonError();
  }
  return staged;
}

// Appends a row of the CSV, as read_rows gives it, to `out`.
inline void put_staged_row(std::string& out, Handle label, Handle class_name, Handle image_name,
                    bool train, long long place) {
  // a block's row holds both names
  if (!class_name || !image_name)
    raise(PyExc_KeyError, to_python(name_columns[class_name ? 1 : 0]).ptr());
  core::StagedRow row;
  row.label = PyLong_AsLongLong(label.ptr());
  if (row.label == -1 && PyErr_Occurred()) throw PythonError();
  row.train = train;
  row.place = place;
  row.class_name = staged_name(class_name);
  row.image_name = staged_name(image_name);
  core::put_row(out, row);
}

// Gives the staged rows to `write`, a block of `block_size` rows at a time,
// and keeps each block's byte range.
class StagedBlocks {
 public:
  StagedBlocks(Handle write, long long block_size)
      : write_(borrow(write)), block_size_(block_size), ranges_(steal(PyList_New(0))) {}

  // The block's bytes, for the next row to be appended to.
  std::string& next_row() { return block_; }
  void row_added() {
    if (++rows_ == block_size_) flush();
  }
  // Hands over a block that is not full yet, at the end.
  void flush() {
    if (!rows_) return;
    required(write_.invoke(
        steal(PyBytes_FromStringAndSize(block_.data(), static_cast<Py_ssize_t>(block_.size())))));
    const long long end = offset_ + static_cast<long long>(block_.size());
    check(PyList_Append(ranges_.ptr(),
                        tuple_of({to_python(PyList_GET_SIZE(ranges_.ptr())), to_python(offset_),
                                  to_python(end)})
                            .ptr()));
    offset_ = end;
    rows_ = 0;
    block_.clear();
  }
  // [(block, start, end), ...]
  Handle ranges() const { return ranges_; }

 private:
  Object write_;
  long long block_size_;
  Object ranges_;
  std::string block_;
  long long rows_ = 0, offset_ = 0;
};

inline void stage_in_file_order(CsvRows& source, StagedBlocks& blocks) {
  source.each([&](Handle label, Handle class_name, Handle image_name, bool train) {
    put_staged_row(blocks.next_row(), label, class_name, image_name, train, -1);
    blocks.row_added();
  });
}

// The seeded order needs every row before the first: the rows go to a scratch
// file as they are read and come back from it in that order.
inline void stage_shuffled(CsvRows& source, std::uint64_t seed, StagedBlocks& blocks) {
  ScratchOrder order;
  std::string row;
  source.each([&](Handle label, Handle class_name, Handle image_name, bool train) {
    row.clear();
    put_staged_row(row, label, class_name, image_name, train, -1);
    order.add(row);
  });
  order.shuffle(seed);
  long long places[2] = {0, 0};
  while (order.next(row)) {
    const int split = core::staged_split(row);
    if (split < 0) ScratchOrder::changed();
    core::put_placed(blocks.next_row(), row, places[split]++);
    blocks.row_added();
  }
}

inline constexpr const char* stage_rows_doc =
    "Read a dataset as read_rows does, handing its rows to `write` instead of holding them:\n"
    "write(bytes) is called with each block of `block_size` staged rows (the last block\n"
    "may be shorter), in read_rows' order (with `shuffle_seed`, its shuffled order, which\n"
    "takes a scratch file in the temporary directory and eight bytes a row). Returns\n"
    "(meta_info, blocks, unselected): meta_info and unselected as read_rows gives them,\n"
    "blocks a list of (block, start, end), each block's byte range among the bytes\n"
    "written. staged_rows turns a block's bytes back into read_rows' rows.";

inline constexpr auto stage_rows_parameters = parameters(
    {"meta_json", "dataset_csv", "write", {"block_size", 1000}, "*", {"shuffle_seed", nullptr}});

inline Object stage_rows(Frame& f) {
  constexpr const auto& p = stage_rows_parameters;
  Handle meta_json = f.arg(p["meta_json"]), dataset_csv = f.arg(p["dataset_csv"]),
         write = f.arg(p["write"]);
  const auto block_size = static_cast<long long>(
      whole_number(f.arg(p["block_size"]), "block_size", 1, 1ULL << 40, 1000));
  const std::optional<std::uint64_t> seed = shuffle_seed_of(f.arg(p["shuffle_seed"]));
  Object meta_info = pipeline_meta(meta_json);
  CsvRows source(dataset_csv);
  StagedBlocks blocks(write, block_size);
  if (seed)
    stage_shuffled(source, *seed, blocks);
  else
    stage_in_file_order(source, blocks);
  blocks.flush();
  // the counts are whole once the one read of the CSV has ended
  set_counts(meta_info, source);
  return tuple_of({meta_info, blocks.ranges(), source.unselected});
}

// A staged name as read_rows gives it.
inline Object name_object(const core::StagedName& name) {
  if (name.missing) return steal(PyFloat_FromDouble(name.value));
  return steal(PyUnicode_DecodeUTF8(name.text.data(), static_cast<Py_ssize_t>(name.text.size()),
                                    nullptr));
}

inline constexpr const char* staged_rows_doc =
    "Return the rows of staged bytes (a block that stage_rows wrote) as read_rows gives\n"
    "them: a list of (label, annotation_name, image_name, train[, place]).";

inline constexpr auto staged_rows_parameters = parameters({"data"});

inline Object staged_rows(Frame& f) {
  Py_buffer view;
  check(PyObject_GetBuffer(f.arg(staged_rows_parameters["data"]).ptr(), &view, PyBUF_SIMPLE));
  std::unique_ptr<Py_buffer, void (*)(Py_buffer*)> release(&view, PyBuffer_Release);
  std::string_view data(static_cast<const char*>(view.buf), static_cast<std::size_t>(view.len));
  Object rows = steal(PyList_New(0));
  core::StagedRow row;
  while (!data.empty()) {
    if (!core::take_row(data, row)) raise(PyExc_ValueError, "the staged rows are cut or broken");
    Object label = to_python(row.label), train = to_python(row.train);
    Object class_name = name_object(row.class_name), image_name = name_object(row.image_name);
    Object item = row.place < 0 ? tuple_of({label, class_name, image_name, train})
                                : tuple_of({label, class_name, image_name, train,
                                            to_python(row.place)});
    check(PyList_Append(rows.ptr(), item.ptr()));
  }
  return rows;
}

}  // namespace tavro::engine

// The engine's dataset: the meta file, and the rows of the dataset CSV as
// pandas reads them, held as plain C++ data.
#pragma once

#include "tavro/_native/support.hpp"
// Python.h first (through support.hpp): it sets feature macros.
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tavro/_native/conversion.hpp"
#include "tavro/_native/row_order.hpp"

namespace tavro::engine {

using namespace tavro::native;
namespace core = tavro::core;

// The meta file parsed as create_tfrecords parses it; a stream is read as it is.
inline Object read_meta(Handle meta_json) {
  Object json = import_module("json");
  Object read;
  if (optional_attr(meta_json, "read", read))
    return required(json.call_method("loads"_id, required(read.invoke())));
  Object text;
  with_block(required(builtin("open").invoke(meta_json, "r")),
             [&](Handle meta_fp) { text = required(meta_fp.call_method("read"_id)); });
  return required(json.call_method("loads"_id, text));
}

// ---------------------------------------------------------------- the row table

// How a name is held: as bytes when they are both what the file system takes
// and the name's UTF-8 (what the C++ look-ups key on); any other name (not
// text, a NUL in it, or a file-system encoding that differs) stays a Python
// object and takes the Python path.
class NameCodec {
 public:
  NameCodec()
      : utf8_fs_(required(required(import_module("sys")
                                       .call_method("getfilesystemencoding"_id)
                                       .call_method("lower"_id)
                                       .call_method("replace"_id, "_", "-"))
                              .eq(to_python("utf-8")))) {}

  // Appends the name's bytes to `bytes`; false when it is to stay an object.
  bool text(PyObject* name, std::string& bytes) const {
    if (!PyUnicode_Check(name)) return false;
    const char* data;
    Py_ssize_t size;
    if (PyUnicode_IS_ASCII(name)) {
      data = static_cast<const char*>(PyUnicode_DATA(name));
      size = PyUnicode_GET_LENGTH(name);
    } else {
      if (!utf8_fs_) return false;
      data = PyUnicode_AsUTF8AndSize(name, &size);
      if (!data) {  // lone surrogates: only the Python path encodes them
        PyErr_Clear();
        return false;
      }
    }
    if (std::memchr(data, 0, static_cast<std::size_t>(size))) return false;
    bytes.append(data, static_cast<std::size_t>(size));
    return true;
  }

 private:
  bool utf8_fs_;
};

// A map keyed by names, looked up by a view of a name's bytes without a copy.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};
template <class Value>
using NameMap = std::unordered_map<std::string, Value, NameHash, std::equal_to<>>;

// Selected rows as plain C++ data; a row is known by its position, never by
// its label, which may repeat.
struct RowTable {
  struct Name {
    enum Kind : unsigned char { absent, text, object };
    Kind kind = absent;  // absent: the CSV has no such column
    std::uint32_t size = 0;
    std::size_t at = 0;  // in `bytes` for text, in `objects` for an object
  };
  struct Row {
    long long label = 0;
    long long place = -1;  // among its split's rows once shuffled
    Name class_name, image_name;
    bool train = false;
  };

  std::vector<Row> rows;
  std::string bytes;
  std::vector<Object> objects;  // the rare names that stay Python objects

  Name add_name(const NameCodec& codec, PyObject* name) {
    Name held;
    if (!name) return held;
    const std::size_t at = bytes.size();
    if (codec.text(name, bytes)) {
      held.kind = Name::text;
      held.at = at;
      held.size = static_cast<std::uint32_t>(bytes.size() - at);
    } else {
      held.kind = Name::object;
      held.at = objects.size();
      objects.push_back(borrow(name));
    }
    return held;
  }
  std::string_view view(const Name& name) const { return {bytes.data() + name.at, name.size}; }
  // The name as Python had it; null when absent.
  Object python(const Name& name) const {
    switch (name.kind) {
      case Name::text:
        return steal(PyUnicode_DecodeUTF8(bytes.data() + name.at, name.size, nullptr));
      case Name::object:
        return objects[name.at];
      case Name::absent:
        break;
    }
    return Object();
  }
  void clear() {
    rows.clear();
    bytes.clear();
    objects.clear();
  }
};

// The rows in the seeded order, as positions in the table, each row given its
// place among its split's rows. A row's shard is that place modulo the shard
// count: every shard of a split gets its equal share of the split, and a
// random one, whatever pattern of splits and classes the file order has.
inline std::vector<std::size_t> shuffle(RowTable& table, std::uint64_t seed) {
  std::vector<std::size_t> order = core::shuffled_order(table.rows.size(), seed);
  long long places[2] = {0, 0};
  for (std::size_t position : order) {
    RowTable::Row& row = table.rows[position];
    row.place = places[row.train]++;
  }
  return order;
}

// ---------------------------------------------------------------- the dataset CSV

// pandas' C parser reads a whole file in internal chunks of this many rows
// (a power of two from 2**20 // the table's width), infers each chunk's types
// apart and concatenates them. Read in chunks of exactly that size, the file
// gives the values of a whole-file read chunk by chunk, hence the same rows
// selected by train_only. 0 when the reader does not tell: then the file is
// read whole.
inline long long internal_chunk_rows(Handle reader) {
  Object engine, parser, width;
  if (!optional_attr(reader, "_engine", engine) || !optional_attr(engine, "_reader", parser) ||
      !optional_attr(parser, "table_width", width))
    return 0;
  const long long columns = PyLong_AsLongLong(width.ptr());
  if (columns == -1 && PyErr_Occurred()) throw PythonError();
  if (columns < 1) return 0;
  const long long heuristic = (1LL << 20) / columns;
  long long rows = 1;
  while (rows * 2 < heuristic) rows *= 2;
  return rows;
}

// The rows of the dataset CSV in file order, read once and as create_tfrecords
// reads them: every column with pandas' defaults (so a row with more fields
// than the header is refused, and train_only has pandas' own types: True,
// False, or neither), but the two name columns as the text the CSV holds. The
// file comes in chunks, so that memory does not grow with the number of rows;
// the counts and unselected rows are whole once complete() is true.
class CsvRows {
 public:
  explicit CsvRows(Handle dataset_csv)
      : unselected(steal(PyList_New(0))), pd_(import_module("pandas")) {
    // Only an empty cell is a missing name ("NA" is a name); train_only keeps
    // pandas' own missing values, on which its types depend. (Other columns
    // are never read; labels from them are refused as not whole numbers
    // whichever cells are missing.)
    Object na_values = steal(PyDict_New());
    Object dtypes = steal(PyDict_New());
    required(na_values.setitem(
        "train_only"_id,
        required(builtin("list").invoke(
            import_module("pandas._libs.parsers").getattr("STR_NA_VALUES"_id)))));
    read_names_as_text(dtypes, na_values);
    reader_ = required(pd_.getattr("read_csv"_id)
                           .invoke_with({dataset_csv}, {{"chunksize"_id, to_python(1)},
                                                        {"dtype"_id, dtypes},
                                                        {"keep_default_na"_id, Py_False},
                                                        {"na_values"_id, na_values}}));
    chunk_rows_ = internal_chunk_rows(reader_);
    range_index_ = required(pd_.getattr("RangeIndex"_id));
  }
  ~CsvRows() {
    if (reader_) {
      // A destructor has no caller to raise to.
      PyObject* done = PyObject_CallMethod(reader_.ptr(), "close", nullptr);
      if (done)
        Py_DECREF(done);
      else
        PyErr_WriteUnraisable(reader_.ptr());
    }
  }
  CsvRows(const CsvRows&) = delete;
  CsvRows& operator=(const CsvRows&) = delete;

  long long train_count = 0;
  long long test_count = 0;
  Object unselected;  // labels of the rows in neither pass

  // True once the last chunk has been read.
  bool complete() const { return complete_; }

  // Appends the selected rows of the next few thousand rows of the file to
  // `table`; false at the end. The names are taken a slice at a time, so that
  // a chunk's rows are never all Python objects at once.
  bool next(RowTable& table) {
    while (at_ >= chunk_.train.size()) {
      if (!read(chunk_)) return false;
      at_ = 0;
    }
    const std::size_t end = std::min(chunk_.train.size(), at_ + slice_rows);
    Object slice = steal(PySlice_New(to_python(static_cast<long long>(at_)).ptr(),
                                     to_python(static_cast<long long>(end)).ptr(), nullptr));
    Object classes = slice_list(chunk_.classes, slice);
    Object images = slice_list(chunk_.images, slice);
    for (std::size_t i = at_; i < end; ++i) {
      if (!chunk_.train[i] && !chunk_.test[i]) continue;
      RowTable::Row row;
      row.label = chunk_.labels->at(i);
      row.train = chunk_.train[i] != 0;
      const auto in_slice = static_cast<Py_ssize_t>(i - at_);
      row.class_name =
          table.add_name(codec_, classes ? PyList_GET_ITEM(classes.ptr(), in_slice) : nullptr);
      row.image_name =
          table.add_name(codec_, images ? PyList_GET_ITEM(images.ptr(), in_slice) : nullptr);
      table.rows.push_back(row);
    }
    at_ = end;
    return true;
  }

  // Calls row(label, class_name, image_name, train) for each selected row of
  // the rest of the file, as Python objects; a name is null when the CSV has
  // no such column.
  template <class Row>
  void each(Row&& row) {
    Chunk chunk;
    while (read(chunk)) {
      Object labels = required(chunk.frame.getattr("index"_id).call_method("tolist"_id));
      Object classes = chunk.classes ? required(chunk.classes.call_method("tolist"_id)) : Object();
      Object images = chunk.images ? required(chunk.images.call_method("tolist"_id)) : Object();
      for (std::size_t i = 0; i < chunk.train.size(); ++i) {
        if (!chunk.train[i] && !chunk.test[i]) continue;
        const auto at = static_cast<Py_ssize_t>(i);
        row(PyList_GET_ITEM(labels.ptr(), at),
            classes ? PyList_GET_ITEM(classes.ptr(), at) : nullptr,
            images ? PyList_GET_ITEM(images.ptr(), at) : nullptr, chunk.train[i] != 0);
      }
    }
  }

 private:
  static constexpr std::size_t slice_rows = 8192;

  // The labels of a chunk's rows: computed for the usual range, else each
  // taken from the index as the reference takes it.
  class Labels {
   public:
    Labels(Handle index, Handle range_index) {
      if (check(PyObject_IsInstance(index.ptr(), range_index.ptr()))) {
        start_ = as_long_long(required(index.getattr("start"_id)));
        step_ = as_long_long(required(index.getattr("step"_id)));
      } else {
        list_ = required(index.call_method("tolist"_id));
      }
    }
    long long at(std::size_t i) const {
      if (!list_) return start_ + static_cast<long long>(i) * step_;
      return as_long_long(PyList_GET_ITEM(list_.ptr(), static_cast<Py_ssize_t>(i)));
    }

   private:
    static long long as_long_long(Handle value) {
      const long long number = PyLong_AsLongLong(value.ptr());
      if (number == -1 && PyErr_Occurred()) throw PythonError();
      return number;
    }
    long long start_ = 0, step_ = 1;
    Object list_;
  };

  struct Chunk {
    Object frame;
    Object classes, images;  // the name columns, null when absent
    std::optional<Labels> labels;
    std::string train, test;  // one byte a row: selected for that pass
  };

  bool read(Chunk& chunk) {
    chunk = Chunk();
    if (complete_) return false;
    try {
      chunk.frame = required(chunk_rows_ ? reader_.call_method("get_chunk"_id, chunk_rows_)
                                         : reader_.call_method("read"_id));
    } catch (PythonError& error) {
      if (!error.matches(PyExc_StopIteration)) throw;
      complete_ = true;
      return false;
    }
    chunk.classes = column(chunk.frame, "annotation_name"_id);
    chunk.images = column(chunk.frame, "image_name"_id);
    chunk.labels.emplace(required(chunk.frame.getattr("index"_id)), range_index_);
    Object flags = required(chunk.frame.getitem("train_only"_id));
    chunk.train = mask_bytes(steal(PyObject_RichCompare(flags.ptr(), Py_True, Py_EQ)));
    chunk.test = mask_bytes(steal(PyObject_RichCompare(flags.ptr(), Py_False, Py_EQ)));
    for (char flag : chunk.train) train_count += flag;
    for (char flag : chunk.test) test_count += flag;
    Object neither = unselected_labels(chunk.frame);
    if (required(neither.length()))
      check(PyList_SetSlice(unselected.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, neither.ptr()));
    // a chunk comes short only at the end of the file
    if (!chunk_rows_ || static_cast<long long>(chunk.train.size()) < chunk_rows_) complete_ = true;
    return true;
  }
  static std::string mask_bytes(Handle mask) {
    Object bytes = steal(PyObject_Bytes(
        required(mask.call_method("to_numpy"_id).call_method("astype"_id, "bool")).ptr()));
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
  }
  static Object column(Handle frame, Handle name) {
    if (!required(required(frame.getattr("columns"_id)).has(name))) return Object();
    return required(frame.getitem(name));
  }
  static Object slice_list(Handle column, Handle slice) {
    if (!column) return Object();
    return required(column.getattr("iloc"_id).getitem(slice).call_method("tolist"_id));
  }

  Object pd_;
  Object reader_;
  Object range_index_;
  long long chunk_rows_ = 0;
  bool complete_ = false;
  NameCodec codec_;
  Chunk chunk_;
  std::size_t at_ = 0;  // the next row of chunk_
};

}  // namespace tavro::engine

// The Python-facing pieces that both conversion modules share: how a failed
// row is raised and reported, and how the dataset CSV's names are read.
#pragma once

#include "tavro/_native/support.hpp"
// Python.h first (through support.hpp): it sets feature macros.
#include <cerrno>
#include <string>

#include "tavro/_native/file_io.hpp"

namespace tavro::native {

// A path as the operating system takes it (str, bytes or path-like).
inline Object filesystem_path(Handle path) {
  PyObject* converted = nullptr;
  if (!PyUnicode_FSConverter(path.ptr(), &converted)) throw PythonError();
  return steal(converted);
}

// What went wrong with a row, in words put ahead of the exception's own text.
namespace row_words {
inline constexpr const char* locate = "cannot locate image";
inline constexpr const char* extension = "not a .jpg, .jpeg or .png image";
inline constexpr const char* scratch = "cannot write the scratch file";
inline constexpr const char* class_missing = "class not in class_names";
inline constexpr const char* record = "cannot build record";
inline constexpr const char* write = "cannot write record";
inline constexpr const char* other = "cannot convert row";

inline const char* of(const core::RowError& error) {
  switch (error.kind) {
    case core::RowError::Kind::os:
      return "cannot read image";
    case core::RowError::Kind::not_regular:
      return "not a regular file";
    case core::RowError::Kind::undecodable:
      return "cannot decode image";
    case core::RowError::Kind::truncated:
      return "truncated JPEG";
    case core::RowError::Kind::too_large:
      return "image too large to read back";
    case core::RowError::Kind::too_many_pixels:
      return "image over the pixel limit";
    case core::RowError::Kind::encode:
      return "cannot re-encode PNG as JPEG";
    case core::RowError::Kind::file_too_large:
      return "image file over the size limit";
    case core::RowError::Kind::too_many_scans:
      return "JPEG over the scan limit";
    case core::RowError::Kind::cancelled:
      return "conversion interrupted";
    case core::RowError::Kind::none:
      break;
  }
  return other;
}
}  // namespace row_words

inline constexpr const char* extension_message =
    "required `.jpg or .jpeg or .png ` image got instead {}";

// The exception of a row the core refused: OSError for the file (as the
// built-in open raises it), ValueError for its bytes.
inline Object row_exception(const core::RowError& error, Handle image_file) {
  switch (error.kind) {
    case core::RowError::Kind::os:
      errno = error.error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, image_file.ptr());
      return take_raised();
    case core::RowError::Kind::not_regular:
      return steal(PyObject_CallFunctionObjArgs(
          PyExc_OSError,
          steal(PyUnicode_FromFormat("%s: %R", error.detail.c_str(), image_file.ptr())).ptr(),
          nullptr));
    default:
      return steal(
          PyObject_CallFunctionObjArgs(PyExc_ValueError, to_python(error.detail).ptr(), nullptr));
  }
}

// The text with every character that is not printable written as an escape,
// so that a name can neither split a report line nor forge another.
inline Object escaped(Handle text) {
  Object source = PyUnicode_Check(text.ptr()) ? borrow(text) : text.str();
  const Py_ssize_t length = PyUnicode_GET_LENGTH(source.ptr());
  std::u32string out;
  out.reserve(static_cast<std::size_t>(length));
  static const char digits[] = "0123456789abcdef";
  for (Py_ssize_t i = 0; i < length; ++i) {
    Py_UCS4 ch = PyUnicode_READ_CHAR(source.ptr(), i);
    if (Py_UNICODE_ISPRINTABLE(ch)) {
      out += static_cast<char32_t>(ch);
    } else if (ch == '\n' || ch == '\r' || ch == '\t') {
      out += U'\\';
      out += ch == '\n' ? U'n' : ch == '\r' ? U'r' : U't';
    } else {
      int width = ch < 0x100 ? 2 : ch < 0x10000 ? 4 : 8;
      out += U'\\';
      out += width == 2 ? U'x' : width == 4 ? U'u' : U'U';
      for (int shift = (width - 1) * 4; shift >= 0; shift -= 4)
        out += static_cast<char32_t>(digits[(ch >> shift) & 0xF]);
    }
  }
  return steal(PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, out.data(),
                                         static_cast<Py_ssize_t>(out.size())));
}

// "shardsmith: dropped row 7 (<image path>): <words>: <exception type>: <text>"
// on one line; `image_file` null when the path itself could not be made.
inline Object dropped_row_line(Handle label, Handle image_file, Handle words, Handle exception) {
  Object path = image_file ? escaped(image_file) : to_python("?");
  Object type = exception.type().attr("__name__"_id);
  Object text = escaped(exception.str());
  Object line = steal(PyUnicode_FromFormat("shardsmith: dropped row %S (%U): %U: %U", label.ptr(),
                                           path.ptr(), words.ptr(), type.ptr()));
  if (PyUnicode_GET_LENGTH(text.ptr()))
    line = steal(PyUnicode_FromFormat("%U: %U", line.ptr(), text.ptr()));
  return line;
}

inline Object pass_summary_line(bool training, long long dropped, long long total) {
  return steal(PyUnicode_FromFormat("shardsmith: %s pass dropped %lld of %lld rows",
                                    training ? "training" : "test", dropped, total));
}

// Rows in neither pass, by label; at most the first ten are listed.
inline Object unselected_line(Handle labels) {
  const Py_ssize_t count = labels.size();
  constexpr Py_ssize_t shown = 10;
  Object head = steal(PySequence_GetSlice(labels.ptr(), 0, shown));
  Object listed = to_python(", ").attr("join"_id)(builtin("map")(builtin("str"), head));
  return steal(PyUnicode_FromFormat(
      "shardsmith: %zd row%s in neither pass, train_only neither True nor False: row%s %U%s", count,
      count == 1 ? "" : "s", count == 1 ? "" : "s", listed.ptr(), count > shown ? ", ..." : ""));
}

// The labels of the rows whose train_only is neither True nor False, which
// fall in neither pass.
inline Object unselected_labels(Handle dataset_df) {
  Object column = dataset_df.item(to_python("train_only"));
  Object in_train = steal(PyObject_RichCompare(column.ptr(), Py_True, Py_EQ));
  Object in_test = steal(PyObject_RichCompare(column.ptr(), Py_False, Py_EQ));
  Object selected = steal(PyNumber_Or(in_train.ptr(), in_test.ptr()));
  Object neither = steal(PyNumber_Invert(selected.ptr()));
  return dataset_df.attr("index"_id).item(neither).attr("tolist"_id)();
}

// Writes one line to the stream itself (not through a progress bar).
inline void write_line(Handle stream, Handle line) {
  stream.attr("write"_id)(steal(PyUnicode_FromFormat("%U\n", line.ptr())));
  Object flush;
  if (optional_attr(stream, "flush", flush)) flush();
}

// A class name that is a path would put its statistics file outside the
// statistics directory: refused.
inline void check_statistics_name(Handle os, Handle label_str, Handle statistics) {
  Object altsep = os.attr("altsep"_id);
  if (os.attr("path"_id).attr("isabs"_id)(label_str).truth() || label_str.contains(os.attr("sep"_id)) ||
      (!altsep.is_none() && label_str.contains(altsep))) {
    Object message = to_python("class name {!r} would put its statistics file outside {}")
                         .attr("format"_id)(label_str, statistics);
    raise(PyExc_ValueError, message.ptr());
  }
}

// The label map: the list sorted in place, each name mapped to its position (a
// repeated name keeps its last one).
inline Object label_dict_of(Handle label_list) {
  label_list.attr("sort"_id)();
  Object label_dict = steal(PyDict_New());
  long position = 0;
  for (Object label : iterate(label_list)) label_dict.set_item(label, to_python(position++));
  return label_dict;
}

// ---------------------------------------------------------------- the dataset CSV

inline constexpr const char* name_columns[] = {"annotation_name", "image_name"};

// Where a CSV source starts, taken before the first read so that the names can
// be read again: None for a path, the stream position for a seekable stream,
// and NotImplemented for a stream that cannot be read twice.
inline Object csv_start(Handle os, Handle dataset_csv) {
  Object path_types =
      tuple_of({reinterpret_cast<PyObject*>(&PyUnicode_Type),
                reinterpret_cast<PyObject*>(&PyBytes_Type), os.attr("PathLike"_id).ptr()});
  if (check(PyObject_IsInstance(dataset_csv.ptr(), path_types.ptr()))) return none();
  Object seekable;
  if (optional_attr(dataset_csv, "seekable", seekable) && seekable().truth()) {
    return dataset_csv.attr("tell"_id)();
  }
  return borrow(Py_NotImplemented);
}

// The source positioned for another read, or null when it cannot be read again.
inline bool rewind(Handle dataset_csv, Handle start) {
  if (start.is(Py_NotImplemented)) return false;
  if (!start.is_none()) dataset_csv.attr("seek"_id)(start);
  return true;
}

// The name columns read as text, in read_csv's per-column `dtype` and
// `na_values` (with keep_default_na=False): only an empty cell is missing,
// "NA" or "null" is a name.
inline void read_names_as_text(Handle dtypes, Handle na_values) {
  for (const char* column : name_columns) {
    na_values.set_item(to_python(column), steal(Py_BuildValue("[s]", "")));
    dtypes.set_item(to_python(column), borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)));
  }
}

// Keyword arguments of a read that keeps the name columns as the text the CSV
// holds ("007" stays "007"); only an empty cell is missing, as before.
inline Object text_read_options(Handle columns) {
  Object dtypes = steal(PyDict_New()), na_values = steal(PyDict_New());
  read_names_as_text(dtypes, na_values);
  return dict_of({{"usecols", columns},
                  {"dtype", dtypes},
                  {"keep_default_na", false},
                  {"na_values", na_values}});
}

// The name columns among the DataFrame's columns, in a list.
inline Object present_name_columns(Handle columns) {
  Object present = steal(PyList_New(0));
  for (const char* name : name_columns) {
    Object column = to_python(name);
    if (columns.contains(column)) check(PyList_Append(present.ptr(), column.ptr()));
  }
  return present;
}

// Replaces the name columns of a DataFrame read with pandas' defaults by the
// same columns read as text.
inline void keep_names_as_text(Handle pd, Handle dataset_df, Handle dataset_csv, Handle start) {
  Object columns = present_name_columns(dataset_df.attr("columns"_id));
  if (!columns.size() || !rewind(dataset_csv, start)) return;
  Object text = steal(PyObject_Call(pd.attr("read_csv"_id).ptr(), tuple_of({dataset_csv}).ptr(),
                                    text_read_options(columns).ptr()));
  if (text.size() != dataset_df.size()) return;
  for (Object column : iterate(columns)) {
    dataset_df.set_item(column, text.item(column).attr("to_numpy"_id)());
  }
}

}  // namespace tavro::native

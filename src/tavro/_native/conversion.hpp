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

// Why a row was dropped: the code that outcomes, records and files carry, and
// the words a report shows for it, made here alone. One line a reason; a
// failure the core finds names its kind, one the glue finds has none.
struct RowReason {
  core::RowError::Kind kind;
  const char* code;
  const char* words;
};
inline constexpr RowReason row_reasons[] = {
    {core::RowError::Kind::os, "read", "cannot read image"},
    {core::RowError::Kind::not_regular, "not_regular", "not a regular file"},
    {core::RowError::Kind::undecodable, "undecodable", "cannot decode image"},
    {core::RowError::Kind::truncated, "truncated", "truncated JPEG"},
    {core::RowError::Kind::too_large, "too_large", "image too large to read back"},
    {core::RowError::Kind::too_many_pixels, "too_many_pixels", "image over the pixel limit"},
    {core::RowError::Kind::encode, "encode", "cannot re-encode PNG as JPEG"},
    {core::RowError::Kind::outside, "outside", "image outside dataset_path"},
    {core::RowError::Kind::file_too_large, "file_too_large", "image file over the size limit"},
    {core::RowError::Kind::too_many_scans, "too_many_scans", "JPEG over the scan limit"},
    {core::RowError::Kind::cancelled, "cancelled", "conversion interrupted"},
    {core::RowError::Kind::none, "locate", "cannot locate image"},
    {core::RowError::Kind::none, "extension", "not a .jpg, .jpeg or .png image"},
    {core::RowError::Kind::none, "scratch", "cannot write the scratch file"},
    {core::RowError::Kind::none, "class_missing", "class not in class_names"},
    {core::RowError::Kind::none, "statistics_name", "class name gives no statistics file name"},
    {core::RowError::Kind::none, "record", "cannot build record"},
    {core::RowError::Kind::none, "write", "cannot write record"},
    {core::RowError::Kind::none, "other", "cannot convert row"},
    {core::RowError::Kind::none, "unselected", "train_only neither True nor False"},
};

// The codes of the reasons the glue finds.
namespace row_reason {
inline constexpr const char* locate = "locate";
inline constexpr const char* extension = "extension";
inline constexpr const char* scratch = "scratch";
inline constexpr const char* class_missing = "class_missing";
inline constexpr const char* statistics_name = "statistics_name";
inline constexpr const char* record = "record";
inline constexpr const char* write = "write";
inline constexpr const char* other = "other";

// The code of a failure the core found.
inline const char* of(const core::RowError& error) {
  for (const RowReason& reason : row_reasons)
    if (reason.kind == error.kind && reason.kind != core::RowError::Kind::none) return reason.code;
  return other;
}
}  // namespace row_reason

// {code: words} of every reason, for the edges that show them.
inline Object row_reason_words() {
  Object words = steal(PyDict_New());
  for (const RowReason& reason : row_reasons)
    words.set_item(to_python(reason.code), to_python(reason.words));
  return words;
}

// A dropped row's outcome as a value: (row, image, reason code, cause, detail),
// the cause being the exception's type name and the detail its text; `image_file`
// null when the path itself could not be made.
inline Object row_outcome(Handle label, Handle image_file, Handle reason, Handle exception) {
  Object image = !image_file || image_file.is_none() ? none()
                 : PyUnicode_Check(image_file.ptr()) ? borrow(image_file)
                                                     : image_file.str();
  return tuple_of({label, image, reason, exception.type().attr("__name__"_id),
                   exception.str()});
}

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

// The Python-facing pieces that both conversion modules share: how a failed
// row is raised and reported, and how the dataset CSV's names are read.
#pragma once

#include "tavro/_native/support.hpp"
// Python.h first (through support.hpp): it sets feature macros.
#include <cerrno>
#include <string>
#include <string_view>
#include <type_traits>

#include "tavro/_native/file_io.hpp"

namespace tavro::native {

// The value of a step that reports its failure as a value (an empty Object,
// or -1 for a count or a truth value), that failure raised through the C++
// frames of the conversion code to the module's boundary.
inline Object required(Object value) {
  if (!value) throw PythonError();
  return value;
}
template <class Number, class = std::enable_if_t<std::is_integral_v<Number>>>
Number required(Number value) {
  if (value < 0) throw PythonError();
  return value;
}

// The OSError subclass for errno, naming the file, as the built-in open raises it.
[[noreturn]] inline void raise_os_error(int error, Handle path) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw PythonError();
}

// A bytes object's bytes, without a copy.
inline std::string_view bytes_view(Handle bytes) {
  return {PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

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
    required(words.setitem(to_python(reason.code), to_python(reason.words)));
  return words;
}

// A dropped row's outcome as a value: (row, image, reason code, cause, detail),
// the cause being the exception's type name and the detail its text; `image_file`
// null when the path itself could not be made.
inline Object row_outcome(Handle label, Handle image_file, Handle reason, Handle exception) {
  Object image = !image_file || image_file.is_none() ? none()
                 : PyUnicode_Check(image_file.ptr()) ? borrow(image_file)
                                                     : required(image_file.to_str());
  return tuple_of({label, image, reason, required(exception.type().getattr("__name__"_id)),
                   required(exception.to_str())});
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
  Object column = required(dataset_df.getitem("train_only"_id));
  Object in_train = steal(PyObject_RichCompare(column.ptr(), Py_True, Py_EQ));
  Object in_test = steal(PyObject_RichCompare(column.ptr(), Py_False, Py_EQ));
  Object selected = steal(PyNumber_Or(in_train.ptr(), in_test.ptr()));
  Object neither = steal(PyNumber_Invert(selected.ptr()));
  return required(dataset_df.getattr("index"_id).getitem(neither).call_method("tolist"_id));
}

// Writes one line to the stream itself (not through a progress bar).
inline void write_line(Handle stream, Handle line) {
  required(stream.call_method("write"_id, steal(PyUnicode_FromFormat("%U\n", line.ptr()))));
  Object flush;
  if (optional_attr(stream, "flush", flush)) required(flush.invoke());
}

// A class name that is a path would put its statistics file outside the
// statistics directory: refused.
inline void check_statistics_name(Handle os, Handle label_str, Handle statistics) {
  Object altsep = required(os.getattr("altsep"_id));
  if (required(required(os.getattr("path"_id).getattr("isabs"_id).invoke(label_str)).is_true()) ||
      required(label_str.has(required(os.getattr("sep"_id)))) ||
      (!altsep.is_none() && required(label_str.has(altsep)))) {
    Object message = required(
        value_of("class name {!r} would put its statistics file outside {}")
            .call_method("format"_id, label_str, statistics));
    raise(PyExc_ValueError, message.ptr());
  }
}

// The label map: the list sorted in place, each name mapped to its position (a
// repeated name keeps its last one).
inline Object label_dict_of(Handle label_list) {
  required(label_list.call_method("sort"_id));
  Object label_dict = steal(PyDict_New());
  long position = 0;
  Loop labels(label_list);
  while (Object label = labels.next()) required(label_dict.setitem(label, to_python(position++)));
  if (labels.failed()) throw PythonError();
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
                reinterpret_cast<PyObject*>(&PyBytes_Type), required(os.getattr("PathLike"_id))});
  if (check(PyObject_IsInstance(dataset_csv.ptr(), path_types.ptr()))) return none();
  Object seekable;
  if (optional_attr(dataset_csv, "seekable", seekable) &&
      required(required(seekable.invoke()).is_true())) {
    return required(dataset_csv.call_method("tell"_id));
  }
  return borrow(Py_NotImplemented);
}

// The source positioned for another read, or null when it cannot be read again.
inline bool rewind(Handle dataset_csv, Handle start) {
  if (start.is(Py_NotImplemented)) return false;
  if (!start.is_none()) required(dataset_csv.call_method("seek"_id, start));
  return true;
}

// The name columns read as text, in read_csv's per-column `dtype` and
// `na_values` (with keep_default_na=False): only an empty cell is missing,
// "NA" or "null" is a name. The cells stay the parser's str objects (dtype
// object): pandas' own string type makes them first and copies them after,
// which doubles a chunk's peak memory.
inline void read_names_as_text(Handle dtypes, Handle na_values) {
  for (const char* column : name_columns) {
    required(na_values.setitem(to_python(column), steal(Py_BuildValue("[s]", ""))));
    required(dtypes.setitem(to_python(column), reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
  }
}

// Keyword arguments of a read that keeps the name columns as the text the CSV
// holds ("007" stays "007"); only an empty cell is missing, as before.
inline Object text_read_options(Handle columns) {
  Object dtypes = steal(PyDict_New()), na_values = steal(PyDict_New());
  read_names_as_text(dtypes, na_values);
  return required(dict_with({{"usecols"_id, columns},
                             {"dtype"_id, dtypes},
                             {"keep_default_na"_id, Py_False},
                             {"na_values"_id, na_values}}));
}

// The name columns among the DataFrame's columns, in a list.
inline Object present_name_columns(Handle columns) {
  Object present = steal(PyList_New(0));
  for (const char* name : name_columns) {
    Object column = to_python(name);
    if (required(columns.has(column))) check(PyList_Append(present.ptr(), column.ptr()));
  }
  return present;
}

// Replaces the name columns of a DataFrame read with pandas' defaults by the
// same columns read as text.
inline void keep_names_as_text(Handle pd, Handle dataset_df, Handle dataset_csv, Handle start) {
  Object columns = present_name_columns(required(dataset_df.getattr("columns"_id)));
  if (!required(columns.length()) || !rewind(dataset_csv, start)) return;
  Object text = steal(PyObject_Call(required(pd.getattr("read_csv"_id)).ptr(),
                                    tuple_of({dataset_csv}).ptr(), text_read_options(columns).ptr()));
  if (required(text.length()) != required(dataset_df.length())) return;
  Loop names(columns);
  while (Object column = names.next())
    required(dataset_df.setitem(column, required(text.getitem(column).call_method("to_numpy"_id))));
  if (names.failed()) throw PythonError();
}

}  // namespace tavro::native

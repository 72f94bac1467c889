// The conversion engine: converts a dataset as create_tfrecords does, with the
// rows pipelined over native threads and every output file byte-reproducible.
// Python.h, through the support layer, comes first: it sets feature macros
// that the system headers read.
#include "tavro/_native/support.hpp"
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tavro/_native/conversion.hpp"
#include "tavro/_native/image_root.hpp"
#include "tavro/_native/row_core.hpp"
#include "tavro/_native/row_order.hpp"
#include "tavro/_native/row_pipeline.hpp"
#include "tavro/_native/row_staging.hpp"

namespace {

using namespace tavro::native;
namespace core = tavro::core;


// ---------------------------------------------------------------- arguments

int machine_cores() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  return std::max(1u, std::thread::hardware_concurrency());
}

constexpr long max_count = 1L << 16;

int positive_int(Handle value, const char* what, int fallback) {
  if (value.is_none()) return fallback;
  long number = PyLong_AsLong(value.ptr());
  if (number == -1 && PyErr_Occurred()) throw PythonError();
  if (number < 1 || number > max_count) {
    PyErr_Format(PyExc_ValueError, "%s must be an int from 1 to %ld, not %ld", what, max_count,
                 number);
    throw PythonError();
  }
  return static_cast<int>(number);
}

// A whole number from `low` to `high`; None gives the fallback.
unsigned long long bounded_int(Handle value, const char* what, unsigned long long low,
                               unsigned long long high, unsigned long long fallback) {
  if (value.is_none()) return fallback;
  if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s must be an int, not %s", what, Py_TYPE(value.ptr())->tp_name);
    throw PythonError();
  }
  int overflow = 0;
  long long number = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (number == -1 && PyErr_Occurred()) throw PythonError();
  if (overflow || number < 0 || static_cast<unsigned long long>(number) < low ||
      static_cast<unsigned long long>(number) > high) {
    PyErr_Format(PyExc_ValueError, "%s must be from %llu to %llu, not %R", what, low, high,
                 value.ptr());
    throw PythonError();
  }
  return static_cast<unsigned long long>(number);
}

// How a run decodes images: the JPEG quality of re-encoded PNGs, the bytes of
// decoded data in flight over all workers, the pixel limit, the file size
// limit and the scan limit (None: none).
struct ImageOptions {
  int jpeg_quality;
  unsigned long long memory_budget;
  unsigned long long max_pixels;
  const core::ImageSource* source = nullptr;  // none: the images are local files
  bool follow_outside_links = false;  // read images that lie outside dataset_path too
  unsigned long long max_file_bytes = core::default_max_file_bytes;
  int max_scans = core::default_max_scans;
};

ImageOptions image_options(Handle jpeg_quality, Handle memory_budget, Handle max_image_pixels,
                           Handle max_image_bytes, Handle max_jpeg_scans) {
  ImageOptions options;
  options.jpeg_quality = static_cast<int>(bounded_int(jpeg_quality, "jpeg_quality", 1, 100, 75));
  options.memory_budget = bounded_int(memory_budget, "memory_budget", 1, 1ULL << 62,
                                      core::default_memory_budget);
  options.max_pixels = bounded_int(max_image_pixels, "max_image_pixels", 1, 1ULL << 62, 0);
  options.max_file_bytes = bounded_int(max_image_bytes, "max_image_bytes", 1, 1ULL << 62, 0);
  options.max_scans =
      static_cast<int>(bounded_int(max_jpeg_scans, "max_jpeg_scans", 1, 1 << 30, 0));
  return options;
}

// The image limits a completion record names: None for none.
Object limit_value(unsigned long long limit) {
  return limit ? steal(PyLong_FromUnsignedLongLong(limit)) : none();
}

// None keeps the rows in file order; an int seeds their shuffle.
std::optional<std::uint64_t> shuffle_seed_of(Handle value) {
  if (value.is_none()) return std::nullopt;
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
    raise(PyExc_TypeError, "shuffle_seed must be None or an int");
  const unsigned long long seed = PyLong_AsUnsignedLongLong(value.ptr());
  if (seed == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyErr_Clear();
    raise(PyExc_ValueError, "shuffle_seed must be from 0 to 2**64 - 1");
  }
  return seed;
}

// The meta file parsed as create_tfrecords parses it; a stream is read as it is.
Object read_meta(Handle meta_json) {
  Object json = import_module("json");
  Object read;
  if (optional_attr(meta_json, "read", read)) return json.attr("loads"_id)(read());
  Object text;
  with_block(builtin("open")(meta_json, "r"),
             [&](Handle meta_fp) { text = meta_fp.attr("read"_id)(); });
  return json.attr("loads"_id)(text);
}

// A name with a NUL character, which no file name holds.
bool holds_nul(Handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t at = PyUnicode_FindChar(name.ptr(), 0, 0, PyUnicode_GET_LENGTH(name.ptr()), 1);
  if (at == -2) throw PythonError();
  return at >= 0;
}

// ---------------------------------------------------------------- the row table

// How a name is held: as bytes when they are both what the file system takes
// and the name's UTF-8 (what the C++ look-ups key on); any other name (not
// text, a NUL in it, or a file-system encoding that differs) stays a Python
// object and takes the Python path.
class NameCodec {
 public:
  NameCodec()
      : utf8_fs_(import_module("sys")
                     .attr("getfilesystemencoding"_id)()
                     .attr("lower"_id)()
                     .attr("replace"_id)("_", "-")
                     .equals(to_python("utf-8"))) {}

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
std::vector<std::size_t> shuffle(RowTable& table, std::uint64_t seed) {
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
long long internal_chunk_rows(Handle reader) {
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
    na_values.set_item(
        to_python("train_only"),
        builtin("list")(import_module("pandas._libs.parsers").attr("STR_NA_VALUES"_id)));
    read_names_as_text(dtypes, na_values);
    reader_ = pd_.attr("read_csv"_id)
                  .call({dataset_csv}, {{"chunksize", 1},
                                        {"dtype", dtypes},
                                        {"keep_default_na", false},
                                        {"na_values", na_values}});
    chunk_rows_ = internal_chunk_rows(reader_);
    range_index_ = pd_.attr("RangeIndex"_id);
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
      Object labels = chunk.frame.attr("index"_id).attr("tolist"_id)();
      Object classes = chunk.classes ? chunk.classes.attr("tolist"_id)() : Object();
      Object images = chunk.images ? chunk.images.attr("tolist"_id)() : Object();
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
        start_ = as_long_long(index.attr("start"_id));
        step_ = as_long_long(index.attr("step"_id));
      } else {
        list_ = index.attr("tolist"_id)();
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
      chunk.frame = chunk_rows_ ? reader_.attr("get_chunk"_id)(chunk_rows_)
                                : reader_.attr("read"_id)();
    } catch (PythonError& error) {
      if (!error.matches(PyExc_StopIteration)) throw;
      complete_ = true;
      return false;
    }
    chunk.classes = column(chunk.frame, "annotation_name"_id);
    chunk.images = column(chunk.frame, "image_name"_id);
    chunk.labels.emplace(chunk.frame.attr("index"_id), range_index_);
    Object flags = chunk.frame.item("train_only"_id);
    chunk.train = mask_bytes(steal(PyObject_RichCompare(flags.ptr(), Py_True, Py_EQ)));
    chunk.test = mask_bytes(steal(PyObject_RichCompare(flags.ptr(), Py_False, Py_EQ)));
    for (char flag : chunk.train) train_count += flag;
    for (char flag : chunk.test) test_count += flag;
    Object neither = unselected_labels(chunk.frame);
    if (neither.size())
      check(PyList_SetSlice(unselected.ptr(), PY_SSIZE_T_MAX, PY_SSIZE_T_MAX, neither.ptr()));
    // a chunk comes short only at the end of the file
    if (!chunk_rows_ || static_cast<long long>(chunk.train.size()) < chunk_rows_) complete_ = true;
    return true;
  }
  static std::string mask_bytes(Handle mask) {
    Object bytes = steal(PyObject_Bytes(mask.attr("to_numpy"_id)().attr("astype"_id)("bool").ptr()));
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
  }
  static Object column(Handle frame, Handle name) {
    if (!frame.attr("columns"_id).contains(name)) return Object();
    return frame.item(name);
  }
  static Object slice_list(Handle column, Handle slice) {
    if (!column) return Object();
    return column.attr("iloc"_id).item(slice).attr("tolist"_id)();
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

// ---------------------------------------------------------------- one conversion

// The workers of a run; a thread the system refuses is a Python error.
core::Pipeline start_pipeline(core::Outputs& outputs, int workers) {
  try {
    return core::Pipeline(outputs, workers, core::Pipeline::window_for(workers));
  } catch (const std::system_error& error) {
    raise(PyExc_RuntimeError, error.what());
  }
}

// Owns a run's outputs. A run derives from it ahead of Run, so the outputs are
// made before the workers start and outlive them.
template <class Outputs>
struct RunOutputs {
  Outputs outputs_;
};

// The Python side of a conversion: prepares rows for the pipeline and reports
// the ones that fail. Rows come in a table and are prepared in C++, in
// batches; Python is called only for what a row meets first (its class's
// statistics file, its shard's output) and for rows that fail. The outputs
// themselves are the caller's (files or buffers), held by a RunOutputs base.
class Run {
 public:
  Run(Handle meta_info, int num_shards, core::Outputs& outputs, int workers,
      const ImageOptions& options)
      : os_(import_module("os")),
        dataset_path_(meta_info.item("dataset_path"_id)),
        class_dict_(label_dict_of(meta_info.item("class_names"_id))),
        num_shards_(num_shards),
        follow_outside_(options.follow_outside_links),
        budget_(options.memory_budget),
        image_settings_{options.max_pixels, options.jpeg_quality, &budget_, options.source,
                        options.max_file_bytes, options.max_scans, &cancel_},
        pipeline_(start_pipeline(outputs, workers)),
        statistics_outputs_(steal(PyDict_New())),
        early_(steal(PyDict_New())) {
    has_root_ = encoded_text(dataset_path_, root_) &&
                root_.find('\0') == std::string::npos;
    // local images are opened beneath the root, so that no link leads out of it
    if (has_root_ && !follow_outside_ && !options.source) {
      GilReleased released;
      image_root_.open(root_);
      image_settings_.source = &image_root_;
    }
    // the class names that rows can name by their bytes
    PyObject *key, *value;
    Py_ssize_t at = 0;
    while (PyDict_Next(class_dict_.ptr(), &at, &key, &value)) {
      std::string name;
      if (!codec_.text(key, name)) continue;
      const long long label = PyLong_AsLongLong(value);
      if (label == -1 && PyErr_Occurred()) throw PythonError();
      class_labels_[name] = label;
    }
  }
  // The workers end here, before any derived part is gone.
  virtual ~Run() {
    GilReleased released;
    // A run that ends with rows in flight failed (an error, Ctrl-C): a slow
    // decode stops within a row of blocks rather than running to its end.
    cancel_.store(true);
    pipeline_.stop();
  }

  long long dropped_train = 0, dropped_test = 0;

  // Rows prepared between two submissions, and the longest the interpreter
  // lock stays released while submitting them.
  static constexpr std::size_t batch_rows = 512;
  static constexpr auto report_interval = std::chrono::milliseconds(100);

  // Converts the table's rows, in `order` (positions in the table) if given,
  // else in table order, reporting rows as they are done. A shuffled row
  // holds its place among its split's rows, which picks its shard.
  void convert(const RowTable& table, const std::vector<std::size_t>* order = nullptr) {
    const std::size_t count = table.rows.size();
    std::vector<core::RowTask> batch;
    batch.reserve(std::min(count, batch_rows));
    for (std::size_t at = 0; at < count;) {
      batch.clear();
      try {
        for (; at < count && batch.size() < batch_rows; ++at)
          batch.push_back(prepare(table, table.rows[order ? (*order)[at] : at]));
      } catch (PythonError&) {
        // the rows ahead of the one that ends the run are converted first
        submit(batch);
        throw;
      }
      submit(batch);
    }
  }

  // Waits for the rows in flight, reporting them as they are done.
  void finish() {
    for (;;) {
      bool drained;
      {
        GilReleased released;
        drained = pipeline_.drained(100);
      }
      report_finished();
      if (drained) return;
      check(PyErr_CheckSignals());
    }
  }

 protected:
  virtual int shard_output(bool train, long long shard) = 0;
  virtual int statistics_output(Handle class_name) = 0;
  // A dropped row's outcome: (row, image, reason code, cause, detail).
  virtual void dropped(Handle outcome) = 0;
  // After the dropped rows of one report, all at once.
  virtual void reported() {}
  virtual void finished(long long) {}
  // Raises the error of the output that failed.
  [[noreturn]] virtual void output_failed() = 0;

  // Adds an output by `body`, which must not touch Python.
  template <class Body>
  int add_output(Body&& body) {
    GilReleased released;
    return pipeline_.with_outputs(body);
  }
  Object os_;

 private:
  using Name = RowTable::Name;

  // Hands the batch to the workers without the interpreter lock, taking it
  // back between rounds to report what finished.
  void submit(std::vector<core::RowTask>& batch) {
    std::size_t next = 0;
    while (next < batch.size()) {
      {
        GilReleased released;
        const auto start = std::chrono::steady_clock::now();
        while (next < batch.size()) {
          const std::size_t taken =
              pipeline_.submit_batch(batch.data() + next, batch.size() - next, 100);
          if (!taken) break;
          next += taken;
          if (std::chrono::steady_clock::now() - start >= report_interval) break;
        }
      }
      report_finished();
      check(PyErr_CheckSignals());
    }
  }

  core::RowTask prepare(const RowTable& table, const RowTable::Row& row) {
    core::RowTask task;
    task.position = rows_++;
    task.label = row.label;
    task.train = row.train;
    task.image_settings = &image_settings_;
    const Name& class_name = row.class_name;
    const Name& image_name = row.image_name;
    // A training row's class is read first in the reference, so that a missing
    // column ends the conversion there; elsewhere it drops the row alone.
    if (row.train && class_name.kind == Name::absent)
      raise(PyExc_KeyError, to_python(name_columns[0]).ptr());
    Object statistics_error;
    if (row.train) task.statistics_output = statistics_of(table, class_name, statistics_error);
    task.shard_output = shard_output(row.train, core::shard_of(row.label, row.place, num_shards_));
    if (statistics_error)
      return fail_early(task, joined_path(table, class_name, image_name), row_reason::statistics_name,
                        statistics_error);
    if (has_root_ && class_name.kind == Name::text && image_name.kind == Name::text) {
      task.path = core::image_path(root_, table.view(class_name), table.view(image_name));
      if (!follow_outside_ && core::leaves_root(table.view(class_name), table.view(image_name)))
        return fail_outside(task);
    } else if (!python_path(table, class_name, image_name, task)) {
      return task;
    }
    const core::ImageKind kind = core::image_kind(task.path);
    if (kind == core::ImageKind::none) {
      Object image_file = steal(PyUnicode_DecodeFSDefaultAndSize(
          task.path.data(), static_cast<Py_ssize_t>(task.path.size())));
      Object message = to_python(extension_message).attr("format"_id)(image_file);
      return fail_early(task, image_file, row_reason::extension,
                        steal(PyObject_CallOneArg(PyExc_AssertionError, message.ptr())));
    }
    task.png = kind == core::ImageKind::png;
    if (class_name.kind == Name::text) {
      auto found = class_labels_.find(table.view(class_name));
      if (found != class_labels_.end())
        task.class_label = found->second;
      else  // kept for the report: the row still fails on its image first, if at all
        missing_classes_.emplace(task.position, table.view(class_name));
      return task;
    }
    Object name = table.python(class_name);
    PyObject* class_label = PyDict_GetItemWithError(class_dict_.ptr(), name.ptr());
    if (class_label) {
      task.class_label = PyLong_AsLongLong(class_label);
      if (task.class_label == -1 && PyErr_Occurred()) throw PythonError();
    } else if (PyErr_Occurred()) {
      throw PythonError();
    } else {
      early_.set_item(to_python(task.position), tuple_of({name}));
    }
    return task;
  }

  // The statistics output of a training row's class, opened at its first row.
  // A class not in class_names gets none (its rows fail, and no empty file is
  // left for them); a class name that gives no file name fails its rows, with
  // the error in `failed`. A NUL in the name makes no path at all: the row
  // fails where its image is located.
  int statistics_of(const RowTable& table, const Name& class_name, Object& failed) {
    if (class_name.kind == Name::text) {
      auto found = statistics_by_name_.find(table.view(class_name));
      if (found != statistics_by_name_.end()) return found->second;
      if (!class_labels_.count(table.view(class_name))) return -1;
      const int output = opened_statistics(table.python(class_name), failed);
      if (!failed) statistics_by_name_.emplace(table.view(class_name), output);
      return output;
    }
    Object name = table.python(class_name);
    if (holds_nul(name)) return -1;
    PyObject* known = PyDict_GetItemWithError(statistics_outputs_.ptr(), name.ptr());
    if (!known && PyErr_Occurred()) throw PythonError();
    if (known) return static_cast<int>(PyLong_AsLong(known));
    if (!PyDict_GetItemWithError(class_dict_.ptr(), name.ptr())) {
      if (PyErr_Occurred()) throw PythonError();
      return -1;
    }
    const int output = opened_statistics(name, failed);
    if (!failed) statistics_outputs_.set_item(name, to_python(output));
    return output;
  }

  // statistics_output, with a name that is no file name given back in `failed`.
  int opened_statistics(Handle name, Object& failed) {
    try {
      return statistics_output(name);
    } catch (PythonError& error) {
      if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_TypeError)) throw;
      error.restore();
      failed = take_raised();
      return -1;
    }
  }

  // os.path.join's image path of a row, for its report; null where it fails.
  Object joined_path(const RowTable& table, const Name& class_name, const Name& image_name) {
    if (class_name.kind == Name::absent || image_name.kind == Name::absent) return Object();
    PyObject* joined = PyObject_CallMethod(os_.attr("path"_id).ptr(), "join", "OOO",
                                           dataset_path_.ptr(), table.python(class_name).ptr(),
                                           table.python(image_name).ptr());
    if (!joined) {
      if (!PyErr_ExceptionMatches(PyExc_Exception)) throw PythonError();
      PyErr_Clear();
      return Object();
    }
    return steal(joined);
  }

  // A row whose names lead out of dataset_path, dropped unless the run follows them.
  core::RowTask& fail_outside(core::RowTask& task) {
    const core::RowError error = core::ImageRoot::outside("a name leads out of dataset_path");
    Object image_file = steal(PyUnicode_DecodeFSDefaultAndSize(
        task.path.data(), static_cast<Py_ssize_t>(task.path.size())));
    return fail_early(task, image_file, row_reason::of(error), row_exception(error, image_file));
  }

  // The image path by os.path.join itself, for the rows whose names are not
  // plain text (or when the root is not): false, with the row failed, where
  // it refuses them, so that the row fails with the reference's own error.
  bool python_path(const RowTable& table, const Name& class_name, const Name& image_name,
                   core::RowTask& task) {
    Object image_file;
    try {
      if (class_name.kind == Name::absent || image_name.kind == Name::absent)
        raise(PyExc_KeyError,
              to_python(name_columns[class_name.kind == Name::absent ? 0 : 1]).ptr());
      image_file = os_.attr("path"_id)
                       .attr("join"_id)(dataset_path_, table.python(class_name),
                                        table.python(image_name));
      Object path = filesystem_path(image_file);
      task.path.assign(PyBytes_AS_STRING(path.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr())));
      if (!follow_outside_) {
        Object class_bytes = filesystem_path(table.python(class_name));
        Object image_bytes = filesystem_path(table.python(image_name));
        if (core::leaves_root(bytes_view(class_bytes), bytes_view(image_bytes))) {
          fail_outside(task);
          return false;
        }
      }
      return true;
    } catch (PythonError& failed) {
      if (!failed.matches(PyExc_Exception)) throw;
      failed.restore();
      fail_early(task, image_file, row_reason::locate, take_raised());
      return false;
    }
  }

  static std::string_view bytes_view(Handle bytes) {
    return {PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
  }

  // A str as file-system bytes; false for anything else or what cannot be encoded.
  static bool encoded_text(Handle text, std::string& bytes) {
    if (!PyUnicode_Check(text.ptr())) return false;
    PyObject* encoded = PyUnicode_EncodeFSDefault(text.ptr());
    if (!encoded) {
      PyErr_Clear();
      return false;
    }
    bytes.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
    return true;
  }

  core::RowTask& fail_early(core::RowTask& task, Object image_file, const char* reason,
                            Object exception) {
    task.failed_early = true;
    early_.set_item(to_python(task.position), tuple_of({image_file ? image_file.ptr() : Py_None,
                                                        to_python(reason).ptr(), exception.ptr()}));
    return task;
  }

  void report_finished() {
    core::Pipeline::Finished done = pipeline_.take_finished();
    for (auto& [task, outcome] : done.failures) report(task, outcome);
    if (!done.failures.empty()) reported();
    if (done.count) finished(done.count);
    if (done.output_failed) output_failed();
  }

  void report(const core::RowTask& task, const core::RowOutcome& outcome) {
    Object label = to_python(task.label);
    Object position = to_python(task.position);
    Object image_file, reason, exception;
    using Failure = core::RowOutcome::Failure;
    if (outcome.failure == Failure::early) {
      Object kept = early_.item(position);
      early_.del_item(position);
      image_file = kept.item(0);
      reason = kept.item(1);
      exception = kept.item(2);
    } else {
      image_file = steal(PyUnicode_DecodeFSDefaultAndSize(
          task.path.data(), static_cast<Py_ssize_t>(task.path.size())));
      if (outcome.failure == Failure::image) {
        reason = to_python(row_reason::of(outcome.error));
        exception = row_exception(outcome.error, image_file);
      } else {
        Object name;
        auto missing = missing_classes_.find(task.position);
        if (missing != missing_classes_.end()) {
          name = steal(PyUnicode_DecodeUTF8(missing->second.data(),
                                            static_cast<Py_ssize_t>(missing->second.size()),
                                            nullptr));
          missing_classes_.erase(missing);
        } else {
          name = early_.item(position).item(0);
          early_.del_item(position);
        }
        reason = to_python(row_reason::class_missing);
        exception = steal(PyObject_CallOneArg(PyExc_KeyError, name.ptr()));
      }
    }
    if (task.class_label < 0 && outcome.failure != Failure::class_missing) {
      missing_classes_.erase(task.position);
      if (early_.contains(position)) early_.del_item(position);
    }
    (task.train ? dropped_train : dropped_test) += 1;
    dropped(row_outcome(label, image_file, reason, exception));
  }

  Object dataset_path_;
  Object class_dict_;
  int num_shards_;
  const bool follow_outside_;
  NameCodec codec_;
  bool has_root_ = false;
  std::string root_;
  NameMap<long long> class_labels_;
  NameMap<int> statistics_by_name_;
  // row position -> the name of its class, not in class_names
  std::unordered_map<long long, std::string> missing_classes_;
  // Shared by the workers, so all three outlive the pipeline.
  core::ImageRoot image_root_;
  core::MemoryBudget budget_;
  std::atomic<bool> cancel_{false};
  core::ImageSettings image_settings_;
  core::Pipeline pipeline_;
  Object statistics_outputs_;  // for class names that are not plain text
  Object early_;  // row position -> what the glue knows of a failing row
  long long rows_ = 0;
};

// ---------------------------------------------------------------- convert

// Writes the files of a conversion under out_path, each staged by the layout
// module's Staging until the whole run commits.
class FileRun : private RunOutputs<core::FileOutputs>, public Run {
 public:
  FileRun(Handle meta_info, Handle out_path, Handle staging, int num_shards, int workers,
          Handle progress, const ImageOptions& options, bool report_rows)
      : Run(meta_info, num_shards, outputs_, workers, options),
        report_rows_(report_rows),
        out_path_(borrow(out_path)),
        staging_(borrow(staging)),
        layout_(import_module("tavro.data_feeder.layout")),
        progress_(borrow(progress)),
        stderr_(import_module("sys").attr("stderr"_id)),
        names_(steal(PyList_New(0))),
        dropped_rows_(layout_.attr("DroppedRows"_id)(
            staging_.attr("path"_id)(layout_.attr("DROPPED_ROWS_FILE"_id)))),
        report_(steal(PyList_New(0))) {
    for (const char* split : {"train", "test"})
      for (int k = 1; k <= num_shards; ++k)
        shards_.push_back(open(layout_.attr("shard_name"_id)(split, k, num_shards)));
  }

  // Closes every file; the first error of a write or close is raised.
  void close() {
    std::string path;
    if (int error = outputs_.close(path)) raise_os_error(error, path);
  }

  Handle stream() const { return stderr_; }

  // Puts the files in place and writes the completion record.
  void commit(Handle arguments, Handle label_map, Handle unselected) {
    Object files = steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < names_.size(); ++i) {
      const core::FileOutputs::Summary& summary = outputs_.summary(static_cast<int>(i));
      char crc[9];
      std::snprintf(crc, sizeof crc, "%08x", summary.crc32c);
      check(PyList_Append(files.ptr(), dict_of({{"name", names_.item(i)},
                                                {"records", to_python(summary.records)},
                                                {"bytes", to_python(static_cast<long long>(summary.bytes))},
                                                {"crc32c", to_python(crc)}})
                                           .ptr()));
    }
    // the dropped-rows file is whole once the rows in neither pass follow
    dropped_rows_.attr("add_unselected"_id)(unselected);
    check(PyList_Append(files.ptr(), dropped_rows_.attr("close"_id)().ptr()));
    staging_.attr("commit"_id)
        .call({files}, {{"arguments", arguments},
                        {"label_map", label_map},
                        {"dropped_rows", dropped_rows_}});
  }

 protected:
  int shard_output(bool train, long long shard) override {
    return shards_[static_cast<std::size_t>((train ? 0 : shards_.size() / 2) + shard)];
  }
  int statistics_output(Handle class_name) override {
    Object statistics = os_.attr("path"_id).attr("join"_id)(out_path_, "statistics");
    check_statistics_name(os_, class_name, statistics);
    // a name that is no path component fails here, as in the reference
    os_.attr("path"_id).attr("join"_id)(statistics, class_name);
    return open(layout_.attr("statistics_name"_id)(class_name));
  }
  void dropped(Handle outcome) override {
    if (report_rows_) check(PyList_Append(report_.ptr(), outcome.ptr()));
    dropped_rows_.attr("add"_id)(outcome);
  }
  // The lines of a report in one write: a stream's write and flush cost more
  // than a line's text.
  void reported() override {
    if (!report_.size()) return;
    write_line(stderr_, to_python("\n").attr("join"_id)(
                            builtin("map")(layout_.attr("dropped_row_line"_id), report_)));
    check(PyList_SetSlice(report_.ptr(), 0, PY_SSIZE_T_MAX, nullptr));
  }
  void finished(long long count) override {
    if (!progress_.is_none()) progress_(to_python(count));
  }
  void output_failed() override {
    std::string path;
    raise_os_error(outputs_.error(path), path);
  }

 private:
  // Opens the staged file of the output named `name`.
  int open(Handle name) {
    Object path = staging_.attr("path"_id)(name);
    Object raw = filesystem_path(path);
    const std::string target(PyBytes_AS_STRING(raw.ptr()));
    int error = 0;
    int output = add_output([&] {
      int added = outputs_.add(target);
      error = errno;
      return added;
    });
    if (output < 0) {
      errno = error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
      throw PythonError();
    }
    check(PyList_Append(names_.ptr(), name.ptr()));
    return output;
  }
  [[noreturn]] static void raise_os_error(int error, const std::string& path) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError,
                                         steal(PyUnicode_DecodeFSDefault(path.c_str())).ptr());
    throw PythonError();
  }

  const bool report_rows_;
  Object out_path_;
  Object staging_;
  Object layout_;
  Object progress_;
  Object stderr_;
  Object names_;         // of the outputs, by number
  Object dropped_rows_;  // layout.DroppedRows, writing the dropped-rows file
  Object report_;        // outcomes of rows not yet reported
  std::vector<int> shards_;
};

constexpr const char* convert_doc =
    "Convert a dataset as create_tfrecords does, on `workers` native threads (default: the\n"
    "machine's cores), into `num_shards` shards per split whose bytes depend only on the\n"
    "input. `progress`, if given, is called with the number of rows finished since its\n"
    "last call, and `on_total`, if given, once with the number of rows to convert, as soon\n"
    "as the CSV is read: it is read once, in chunks (2**20 cells or so each), so in file\n"
    "order the rows of its earlier chunks may be converting by then. PNG images are\n"
    "re-encoded as JPEG at `jpeg_quality` (1 to 100). Images are\n"
    "decoded against a budget of `memory_budget` bytes shared by the workers (file bytes\n"
    "and decoded data), and an image of more than `max_image_pixels` pixels (default: the\n"
    "most TensorFlow decodes, 2**29 - 1; None: no limit) is dropped from its header, an\n"
    "image file of more than `max_image_bytes` bytes (default: 2 GiB less 1 MiB, so that\n"
    "its record reads back) from its size, and a JPEG of more than `max_jpeg_scans` scans\n"
    "(default 500) as the scan past it starts (None: no limit for either).\n"
    "The files appear only when the whole run has succeeded, with the completion record\n"
    "conversion.json and labels.txt written last; a failed run leaves no file of its own,\n"
    "and a run into a folder another run is writing into raises layout.OutputBusyError\n"
    "(see tavro.data_feeder.layout). With `shuffle_seed` (an int from 0 to 2**64 - 1) the\n"
    "selected rows are taken in an order drawn from that seed, and the k-th row of a split\n"
    "in that order goes to shard k modulo num_shards; by default rows keep the file order\n"
    "and go to shard label modulo num_shards. Each dropped row is reported on standard error\n"
    "as it fails, unless `report_rows` is false; the dropped-rows file (layout.DroppedRows)\n"
    "lists them all either way, with the rows in neither pass, and the completion record\n"
    "counts them by reason. Images are read from inside dataset_path only: a row whose\n"
    "names (an absolute name, a '..') or links lead out of it is dropped as \"image outside\n"
    "dataset_path\", unless `follow_outside_links` is true. A class name holding a control\n"
    "character, or too long for its statistics file name, is refused at the start\n"
    "(ValueError). Every output stays open for the whole run: the soft limit on open files\n"
    "is raised for it when needed (layout.reserve_open_files), and OSError is raised before\n"
    "any file is written when the hard limit is too low. A missing `out_path` is made with\n"
    "its parents; a path that is not a folder raises NotADirectoryError. Returns the\n"
    "completed meta dictionary: \"num_training_images\" and \"num_test_images\" are the\n"
    "records the shards hold, \"num_training_rows\" and \"num_test_rows\" the rows of each\n"
    "pass read.";

Object convert_files(Handle meta_json, Handle dataset_csv, Handle out_path, int threads, int shards,
                     Handle progress, const ImageOptions& options,
                     std::optional<std::uint64_t> seed, bool report_rows, Handle on_total);

Object convert(Frame& f) {
  Handle meta_json = f.arg(0), dataset_csv = f.arg(1), out_path = f.arg(2);
  const int threads = positive_int(f.arg(3), "workers", machine_cores());
  const int shards = positive_int(f.arg(4), "num_shards", 4);
  ImageOptions options = image_options(f.arg(6), f.arg(7), f.arg(8), f.arg(13), f.arg(14));
  options.follow_outside_links = f.arg(12).truth();
  const std::optional<std::uint64_t> seed = shuffle_seed_of(f.arg(9));
  const bool report_rows = f.arg(10).truth();
  return convert_files(meta_json, dataset_csv, out_path, threads, shards, f.arg(5), options, seed,
                       report_rows, f.arg(11));
}

// The output folder, made with its parents when missing (as the command line's
// convert makes it); a path that is not a folder is refused by name.
void make_output_folder(Handle os, Handle out_path) {
  if (os.attr("path"_id).attr("isdir"_id)(out_path).truth()) return;
  if (os.attr("path"_id).attr("exists"_id)(out_path).truth()) {
    errno = ENOTDIR;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, out_path.ptr());
    throw PythonError();
  }
  os.attr("makedirs"_id).call({out_path}, {{"exist_ok", true}});
}

Object convert_files(Handle meta_json, Handle dataset_csv, Handle out_path, int threads, int shards,
                     Handle progress, const ImageOptions& options,
                     std::optional<std::uint64_t> seed, bool report_rows, Handle on_total) {
  Object os = import_module("os");
  make_output_folder(os, out_path);
  Object meta_info = read_meta(meta_json);
  meta_info.set_item("num_training_images"_id, Py_None);
  meta_info.set_item("num_test_images"_id, Py_None);
  meta_info.set_item("tfrecord_path"_id, out_path);
  meta_info.item("dataset_path"_id);
  // a name the output cannot hold is refused before anything is written
  import_module("tavro.data_feeder.naming").attr("check_class_names"_id)(meta_info.item("class_names"_id));
  Object layout = import_module("tavro.data_feeder.layout");
  // every shard and statistics file stays open for the whole run
  layout.attr("reserve_open_files"_id)(
      to_python(2LL * shards + static_cast<long long>(meta_info.item("class_names"_id).size())));
  // Only what decides the output: the record is as reproducible as the files.
  Object arguments = layout.attr("run_arguments"_id)
                         .call({meta_json, dataset_csv},
                               {{"converter", to_python("engine")},
                                {"num_shards", to_python(shards)},
                                {"shuffle_seed", seed ? steal(PyLong_FromUnsignedLongLong(*seed)) : none()},
                                {"jpeg_quality", to_python(options.jpeg_quality)},
                                {"max_image_pixels", limit_value(options.max_pixels)},
                                {"max_image_bytes", limit_value(options.max_file_bytes)},
                                {"max_jpeg_scans", limit_value(static_cast<unsigned long long>(
                                                       options.max_scans))}});
  // recorded when set only: an earlier record stays as it was
  if (options.follow_outside_links) arguments.set_item(to_python("follow_outside_links"), to_python(true));
  // The lock is taken before the CSV is read: a second run refuses at once.
  with_block(layout.attr("Staging"_id)(out_path), [&](Handle staging) {
    CsvRows rows(dataset_csv);
    RowTable table;
    // The counts are known once the CSV is read: before any row is converted
    // when shuffled, else when its last chunk comes (with the first, for a
    // file of one chunk).
    bool announced = false;
    auto announce = [&](Handle stream) {
      if (announced || !rows.complete()) return;
      announced = true;
      meta_info.set_item("num_training_images"_id, to_python(rows.train_count));
      meta_info.set_item("num_test_images"_id, to_python(rows.test_count));
      if (!on_total.is_none()) on_total(to_python(rows.train_count + rows.test_count));
      if (report_rows && rows.unselected.size())
        write_line(stream, layout.attr("unselected_line"_id)(rows.unselected));
    };
    // Shuffled, every row is read before the first is converted; in file
    // order, rows are converted a slice at a time as they are read.
    if (seed) {
      while (rows.next(table)) {
      }
    } else {
      rows.next(table);
    }
    FileRun run(meta_info, out_path, staging, shards, threads, progress, options, report_rows);
    announce(run.stream());
    if (seed) {
      const std::vector<std::size_t> order = shuffle(table, *seed);
      run.convert(table, &order);
    } else {
      for (;;) {
        run.convert(table);
        table.clear();
        if (!rows.next(table)) break;
        announce(run.stream());
      }
    }
    announce(run.stream());
    run.finish();
    run.close();
    // the counts say what the shards hold, the rows read beside them
    meta_info.set_item("num_training_images"_id, to_python(rows.train_count - run.dropped_train));
    meta_info.set_item("num_test_images"_id, to_python(rows.test_count - run.dropped_test));
    meta_info.set_item("num_training_rows"_id, to_python(rows.train_count));
    meta_info.set_item("num_test_rows"_id, to_python(rows.test_count));
    run.commit(arguments, label_dict_of(meta_info.item("class_names"_id)), rows.unselected);
    if (report_rows && run.dropped_train)
      write_line(run.stream(), layout.attr("pass_summary_line"_id)(true, run.dropped_train,
                                                                   rows.train_count));
    if (report_rows && run.dropped_test)
      write_line(run.stream(), layout.attr("pass_summary_line"_id)(false, run.dropped_test,
                                                                   rows.test_count));
  });
  return meta_info;
}

// ---------------------------------------------------------------- blocks

// Converts rows into buffers named like the files a conversion writes.
class BlockRun : private RunOutputs<core::MemoryOutputs>, public Run {
 public:
  BlockRun(Handle meta_info, int num_shards, int workers, const ImageOptions& options)
      : Run(meta_info, num_shards, outputs_, workers, options),
        layout_(import_module("tavro.data_feeder.layout")),
        num_shards_(num_shards),
        names_(steal(PyList_New(0))),
        dropped_(steal(PyList_New(0))) {}

  // {name: bytes} for every output a row touched, and the dropped rows.
  Object result() {
    Object outputs = steal(PyDict_New());
    for (Py_ssize_t i = 0; i < names_.size(); ++i) {
      const std::string& bytes = outputs_.buffers[static_cast<std::size_t>(i)];
      outputs.set_item(names_.item(i), steal(PyBytes_FromStringAndSize(
                                           bytes.data(), static_cast<Py_ssize_t>(bytes.size()))));
    }
    return tuple_of({outputs, dropped_});
  }

 protected:
  int shard_output(bool train, long long shard) override {
    auto& known = train ? train_shards_ : test_shards_;
    auto found = known.find(shard);
    if (found != known.end()) return found->second;
    int output = add(layout_.attr("shard_name"_id)(train ? "train" : "test", shard + 1, num_shards_));
    known.emplace(shard, output);
    return output;
  }
  int statistics_output(Handle class_name) override {
    check_statistics_name(os_, class_name, to_python("statistics"));
    os_.attr("path"_id).attr("join"_id)("statistics", class_name);
    return add(layout_.attr("statistics_name"_id)(class_name));
  }
  void dropped(Handle outcome) override { check(PyList_Append(dropped_.ptr(), outcome.ptr())); }
  // Appending to a buffer fails only for want of memory.
  void output_failed() override { throw std::bad_alloc(); }

 private:
  int add(Handle name) {
    check(PyList_Append(names_.ptr(), name.ptr()));
    return add_output([&] { return outputs_.add(); });
  }

  Object layout_;
  int num_shards_;
  Object names_;
  Object dropped_;
  std::unordered_map<long long, int> train_shards_, test_shards_;
};

constexpr const char* read_rows_doc =
    "Read a dataset as convert does: returns (meta_info, rows, unselected). meta_info is the\n"
    "parsed meta dictionary with its class names sorted and both image counts set; rows is\n"
    "a list of (label, annotation_name, image_name, train) for every row of the training or\n"
    "test pass, in row order; unselected lists the labels of the rows in neither pass. Both\n"
    "arguments may be paths or open files. With `shuffle_seed`, rows come in convert's\n"
    "shuffled order for that seed, each with a fifth item, its place among its split's\n"
    "rows, which picks its shard.";

Object read_rows(Frame& f) {
  Handle meta_json = f.arg(0), dataset_csv = f.arg(1);
  const std::optional<std::uint64_t> seed = shuffle_seed_of(f.arg(2));
  Object meta_info = read_meta(meta_json);
  label_dict_of(meta_info.item("class_names"_id));
  meta_info.item("dataset_path"_id);
  CsvRows source(dataset_csv);
  RowTable table;
  while (source.next(table)) {
  }
  meta_info.set_item("num_training_images"_id, to_python(source.train_count));
  meta_info.set_item("num_test_images"_id, to_python(source.test_count));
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

constexpr const char* convert_block_doc =
    "Convert rows (as read_rows gives them, in its order) in this process: returns\n"
    "(outputs, dropped). outputs maps the relative name of every output file the rows\n"
    "touch to its framed records in the rows' order; dropped lists the outcome of each\n"
    "dropped row, (label, image, reason code, cause, detail), ROW_REASONS giving the\n"
    "words of each code.\n"
    "Concatenated over consecutive blocks, the outputs are convert's files. Labels\n"
    "may repeat: a row's label picks its shard and names it in reports.\n"
    "`workers` threads convert the rows (default 1, beside the calling thread, which\n"
    "prepares them): a pipeline runs about one such process per core, and a thread per\n"
    "core each would start cores x cores threads that only compete for the cores.\n"
    "Rows whose images lie outside dataset_path are dropped as convert drops them,\n"
    "unless `follow_outside_links` is true.";

// Converts the rows of a block in their order; returns (outputs, dropped).
Object convert_rows(BlockRun& run, Handle rows) {
  const NameCodec codec;
  RowTable table;
  // a table of a few thousand rows at a time: a block may be any iterable
  constexpr std::size_t table_rows = 4096;
  for (Object row : iterate(rows)) {
    Object items = steal(PySequence_Tuple(row.ptr()));
    const Py_ssize_t size = PyTuple_GET_SIZE(items.ptr());
    if (size != 4 && size != 5)
      raise(PyExc_ValueError, "a row is (label, annotation_name, image_name, train[, place])");
    RowTable::Row held;
    held.label = PyLong_AsLongLong(items.item(0).ptr());
    if (held.label == -1 && PyErr_Occurred()) throw PythonError();
    if (size == 5) {
      held.place = PyLong_AsLongLong(items.item(4).ptr());
      if (held.place == -1 && PyErr_Occurred()) throw PythonError();
      if (held.place < 0) raise(PyExc_ValueError, "a row's place must not be negative");
    }
    held.class_name = table.add_name(codec, items.item(1).ptr());
    held.image_name = table.add_name(codec, items.item(2).ptr());
    held.train = items.item(3).truth();
    table.rows.push_back(held);
    if (table.rows.size() == table_rows) {
      run.convert(table);
      table.clear();
    }
  }
  run.convert(table);
  run.finish();
  return run.result();
}

Object convert_block(Frame& f) {
  Handle meta_info = f.arg(0), rows = f.arg(1);
  const int shards = positive_int(f.arg(2), "num_shards", 4);
  const int threads = positive_int(f.arg(3), "workers", 1);
  ImageOptions options = image_options(f.arg(4), f.arg(5), f.arg(6), f.arg(8), f.arg(9));
  options.follow_outside_links = f.arg(7).truth();
  BlockRun run(meta_info, shards, threads, options);
  return convert_rows(run, rows);
}

constexpr const char* convert_block_bytes_doc =
    "convert_block, with the images' bytes given instead of read from local files (an\n"
    "object store's images, read by the caller). `images` maps the path of a row's image,\n"
    "os.path.join(dataset_path, annotation_name, image_name), to its bytes, or to the errno\n"
    "(an int) of a read that failed, which drops the row as a failed read; a row whose\n"
    "path is not in `images` is dropped as a missing file. Rows, outputs and dropped rows\n"
    "are as convert_block gives them for the same images read from files.";

Object convert_block_bytes(Frame& f) {
  Handle meta_info = f.arg(0), rows = f.arg(1), images = f.arg(2);
  const int shards = positive_int(f.arg(3), "num_shards", 4);
  const int threads = positive_int(f.arg(4), "workers", 1);
  ImageOptions options = image_options(f.arg(5), f.arg(6), f.arg(7), f.arg(9), f.arg(10));
  options.follow_outside_links = f.arg(8).truth();
  if (!PyDict_Check(images.ptr())) raise(PyExc_TypeError, "images must be a dict");
  // The workers read the bytes in place: the run holds them, whatever the
  // caller does with the dict meanwhile.
  Object held = steal(PyDict_Copy(images.ptr()));
  core::MemoryImages source;
  PyObject *path, *image;
  for (Py_ssize_t at = 0; PyDict_Next(held.ptr(), &at, &path, &image);) {
    Object raw = filesystem_path(path);
    std::string key(PyBytes_AS_STRING(raw.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(raw.ptr())));
    if (PyBytes_Check(image)) {
      source.add(std::move(key), std::string_view(PyBytes_AS_STRING(image),
                                                   static_cast<std::size_t>(PyBytes_GET_SIZE(image))));
    } else if (PyLong_Check(image) && !PyBool_Check(image)) {
      const long error = PyLong_AsLong(image);
      if (error == -1 && PyErr_Occurred()) throw PythonError();
      if (error < 1 || error > 4095) raise(PyExc_ValueError, "an errno in images must be from 1 to 4095");
      source.add_failure(std::move(key), static_cast<int>(error));
    } else {
      PyErr_Format(PyExc_TypeError, "images maps an image path to bytes or an errno, not %s",
                   Py_TYPE(image)->tp_name);
      throw PythonError();
    }
  }
  options.source = &source;
  BlockRun run(meta_info, shards, threads, options);
  return convert_rows(run, rows);
}

// ---------------------------------------------------------------- record files

constexpr const char* scan_records_doc =
    "Return the number of records in the TFRecord file at `path`, found by walking its\n"
    "framing: every length must match its checksum and fit in the file, so a damaged or\n"
    "crafted file is refused here, with ValueError naming the file and the byte offset,\n"
    "before a reader meets it (its `records` and `offset` say where). With `data`, those bytes are walked and `path` only names\n"
    "them. The records' own checksums are left to the reader.";

Object scan_records(Frame& f) {
  Handle path = f.arg(0), data = f.arg(1);
  core::FramingError broken;
  long long records = 0;
  int error = 0;
  if (!data.is_none()) {
    Py_buffer view;
    check(PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE));
    const auto* bytes = static_cast<const unsigned char*>(view.buf);
    broken = core::walk_framing(
        static_cast<std::uint64_t>(view.len),
        [&](std::uint64_t offset, unsigned char* header) {
          std::memcpy(header, bytes + offset, 12);
          return true;
        },
        records);
    PyBuffer_Release(&view);
  } else {
    Object raw = filesystem_path(path);
    GilReleased released;
    broken = core::scan_record_file(PyBytes_AS_STRING(raw.ptr()), records, error);
  }
  if (error) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw PythonError();
  }
  if (broken) {
    PyErr_Format(PyExc_ValueError, "%S: %s at byte offset %llu", path.ptr(), broken.what.c_str(),
                 static_cast<unsigned long long>(broken.offset));
    // what a checker needs to read the whole records ahead of the break
    Object error = take_raised();
    error.set_attr("records"_id, to_python(records));
    error.set_attr("offset"_id, to_python(static_cast<long long>(broken.offset)));
    raise_object(error.ptr());
  }
  return to_python(records);
}

constexpr const char* crc32c_doc =
    "Return the CRC-32C of `data` following bytes whose CRC-32C is `value`, as an int.";

Object crc32c(Frame& f) {
  Py_buffer view;
  check(PyObject_GetBuffer(f.arg(0).ptr(), &view, PyBUF_SIMPLE));
  unsigned long long value = PyLong_AsUnsignedLongLong(f.arg(1).ptr());
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    PyBuffer_Release(&view);
    throw PythonError();
  }
  std::uint32_t crc;
  {
    GilReleased released;
    crc = core::crc32c_extend(static_cast<std::uint32_t>(value),
                              std::string_view(static_cast<const char*>(view.buf),
                                               static_cast<std::size_t>(view.len)));
  }
  PyBuffer_Release(&view);
  return steal(PyLong_FromUnsignedLong(crc));
}

constexpr const char* file_crc32c_doc = "Return the CRC-32C of the whole file at `path`, as an int.";

Object file_crc32c(Frame& f) {
  Handle path = f.arg(0);
  Object raw = filesystem_path(path);
  std::uint32_t crc = 0;
  int error;
  {
    GilReleased released;
    error = core::file_crc32c(PyBytes_AS_STRING(raw.ptr()), crc);
  }
  if (error) {
    errno = error;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
    throw PythonError();
  }
  return steal(PyLong_FromUnsignedLong(crc));
}

// ---------------------------------------------------------------- staged rows

// A name as staged: its UTF-8 bytes, or an empty cell's float.
core::StagedName staged_name(Handle name) {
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
void put_staged_row(std::string& out, Handle label, Handle class_name, Handle image_name,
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
    write_(steal(PyBytes_FromStringAndSize(block_.data(), static_cast<Py_ssize_t>(block_.size()))));
    const long long end = offset_ + static_cast<long long>(block_.size());
    check(PyList_Append(ranges_.ptr(),
                        tuple_of({to_python(ranges_.size()), to_python(offset_), to_python(end)})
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

void stage_in_file_order(CsvRows& source, StagedBlocks& blocks) {
  source.each([&](Handle label, Handle class_name, Handle image_name, bool train) {
    put_staged_row(blocks.next_row(), label, class_name, image_name, train, -1);
    blocks.row_added();
  });
}

[[noreturn]] void raise_scratch_error(int error, Handle directory) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, directory.ptr());
  throw PythonError();
}

// The seeded order needs every row before the first: the rows go to a scratch
// file in the temporary directory as they are read, and come back from it in
// that order through an index of one word a row, shuffled as the order is.
void stage_shuffled(CsvRows& source, std::uint64_t seed, StagedBlocks& blocks) {
  Object directory = import_module("tempfile").attr("gettempdir"_id)();
  Object raw = filesystem_path(directory);
  core::ScratchFile scratch(PyBytes_AS_STRING(raw.ptr()));
  if (!scratch) raise_scratch_error(errno, directory);
  std::vector<std::uint64_t> spans;
  std::string row;
  source.each([&](Handle label, Handle class_name, Handle image_name, bool train) {
    row.clear();
    put_staged_row(row, label, class_name, image_name, train, -1);
    if (row.size() > core::ScratchSpan::max_size ||
        scratch.size() + row.size() > core::ScratchSpan::max_offset)
      raise(PyExc_ValueError, "the dataset's rows are too large to shuffle");
    spans.push_back(core::ScratchSpan::pack(scratch.size(), row.size()));
    if (int error = scratch.append(row)) raise_scratch_error(error, directory);
  });
  if (int error = scratch.flush()) raise_scratch_error(error, directory);
  core::shuffle_in_place(spans, seed);
  long long places[2] = {0, 0};
  for (std::uint64_t span : spans) {
    if (int error = scratch.read_at(core::ScratchSpan::offset(span), core::ScratchSpan::size(span),
                                    row))
      raise_scratch_error(error, directory);
    const int split = core::staged_split(row);
    if (split < 0) raise(PyExc_RuntimeError, "the scratch file changed while it was read");
    core::put_placed(blocks.next_row(), row, places[split]++);
    blocks.row_added();
  }
}

constexpr const char* stage_rows_doc =
    "Read a dataset as read_rows does, handing its rows to `write` instead of holding them:\n"
    "write(bytes) is called with each block of `block_size` staged rows (the last block\n"
    "may be shorter), in read_rows' order (with `shuffle_seed`, its shuffled order, which\n"
    "takes a scratch file in the temporary directory and eight bytes a row). Returns\n"
    "(meta_info, blocks, unselected): meta_info and unselected as read_rows gives them,\n"
    "blocks a list of (block, start, end), each block's byte range among the bytes\n"
    "written. staged_rows turns a block's bytes back into read_rows' rows.";

Object stage_rows(Frame& f) {
  Handle meta_json = f.arg(0), dataset_csv = f.arg(1), write = f.arg(2);
  const auto block_size = static_cast<long long>(
      bounded_int(f.arg(3), "block_size", 1, 1ULL << 40, 1000));
  const std::optional<std::uint64_t> seed = shuffle_seed_of(f.arg(4));
  Object meta_info = read_meta(meta_json);
  label_dict_of(meta_info.item("class_names"_id));
  meta_info.item("dataset_path"_id);
  CsvRows source(dataset_csv);
  StagedBlocks blocks(write, block_size);
  if (seed)
    stage_shuffled(source, *seed, blocks);
  else
    stage_in_file_order(source, blocks);
  blocks.flush();
  // the counts are whole once the one read of the CSV has ended
  meta_info.set_item("num_training_images"_id, to_python(source.train_count));
  meta_info.set_item("num_test_images"_id, to_python(source.test_count));
  return tuple_of({meta_info, blocks.ranges(), source.unselected});
}

// A staged name as read_rows gives it.
Object name_object(const core::StagedName& name) {
  if (name.missing) return steal(PyFloat_FromDouble(name.value));
  return steal(PyUnicode_DecodeUTF8(name.text.data(), static_cast<Py_ssize_t>(name.text.size()),
                                    nullptr));
}

constexpr const char* staged_rows_doc =
    "Return the rows of staged bytes (a block that stage_rows wrote) as read_rows gives\n"
    "them: a list of (label, annotation_name, image_name, train[, place]).";

Object staged_rows(Frame& f) {
  Py_buffer view;
  check(PyObject_GetBuffer(f.arg(0).ptr(), &view, PyBUF_SIMPLE));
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

void body(Module& m) {
  // why rows are dropped, {code: words}: the one table of them
  m.set("ROW_REASONS", row_reason_words());
  m.def("convert", convert_doc,
        {"meta_json", "dataset_csv", "out_path", "*", Parameter("workers", none()),
         Parameter("num_shards", 4), Parameter("progress", none()), Parameter("jpeg_quality", 75),
         Parameter("memory_budget", static_cast<long long>(core::default_memory_budget)),
         Parameter("max_image_pixels", static_cast<long long>(core::default_max_pixels)),
         Parameter("shuffle_seed", none()), Parameter("report_rows", true),
         Parameter("on_total", none()), Parameter("follow_outside_links", false),
         Parameter("max_image_bytes", static_cast<long long>(core::default_max_file_bytes)),
         Parameter("max_jpeg_scans", core::default_max_scans)},
        convert);
  m.def("read_rows", read_rows_doc,
        {"meta_json", "dataset_csv", "*", Parameter("shuffle_seed", none())}, read_rows);
  m.def("stage_rows", stage_rows_doc,
        {"meta_json", "dataset_csv", "write", Parameter("block_size", 1000), "*",
         Parameter("shuffle_seed", none())},
        stage_rows);
  m.def("staged_rows", staged_rows_doc, {"data"}, staged_rows);
  m.def("convert_block", convert_block_doc,
        {"meta_info", "rows", Parameter("num_shards", 4), "*", Parameter("workers", none()),
         Parameter("jpeg_quality", 75),
         Parameter("memory_budget", static_cast<long long>(core::default_memory_budget)),
         Parameter("max_image_pixels", static_cast<long long>(core::default_max_pixels)),
         Parameter("follow_outside_links", false),
         Parameter("max_image_bytes", static_cast<long long>(core::default_max_file_bytes)),
         Parameter("max_jpeg_scans", core::default_max_scans)},
        convert_block);
  m.def("convert_block_bytes", convert_block_bytes_doc,
        {"meta_info", "rows", "images", Parameter("num_shards", 4), "*",
         Parameter("workers", none()), Parameter("jpeg_quality", 75),
         Parameter("memory_budget", static_cast<long long>(core::default_memory_budget)),
         Parameter("max_image_pixels", static_cast<long long>(core::default_max_pixels)),
         Parameter("follow_outside_links", false),
         Parameter("max_image_bytes", static_cast<long long>(core::default_max_file_bytes)),
         Parameter("max_jpeg_scans", core::default_max_scans)},
        convert_block_bytes);
  m.def("scan_records", scan_records_doc, {"path", "*", Parameter("data", none())}, scan_records);
  m.def("crc32c", crc32c_doc, {"data", Parameter("value", 0)}, crc32c);
  m.def("file_crc32c", file_crc32c_doc, {"path"}, file_crc32c);
}

}  // namespace

TAVRO_MODULE(engine, body)

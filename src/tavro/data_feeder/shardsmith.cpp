// Converts an image-classification dataset into TFRecord shards of image
// records, with per-class statistics records for the training images.
// Python.h, through the support layer, comes first: it sets feature macros
// that the system headers read.
#include "tavro/_native/support.hpp"
// The support layer comes first: Python.h sets feature macros.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tavro/_native/conversion.hpp"
#include "tavro/_native/image_codec.hpp"
#include "tavro/_native/image_root.hpp"
#include "tavro/_native/row_core.hpp"

namespace {

using namespace tavro::native;
namespace core = tavro::core;

// ---------------------------------------------------------------- local helpers

bool greater(Handle left, Handle right) {
  // The comparison gives -1 when it raises; check turns that into a C++ exception, so an error is
  // not mistaken for true.
  return check(PyObject_RichCompareBool(left.ptr(), right.ptr(), Py_GT)) != 0;
}

// Py_BuildValue takes its own reference to the item, so the caller keeps its one.
Object list_of(Handle item) { return steal(Py_BuildValue("[O]", item.ptr())); }

// ---------------------------------------------------------------- call state

// What one create_tfrecords call shares with the nested functions it makes.
struct Conversion {
  // The parsed meta_json. create_tfrecords updates this same dict and returns it; rows read
  // dataset_path from it.
  Object meta_info;
  Object out_path;
  // What get_label_dict makes of class_names; a row looks up its annotation_name here for the
  // label it stores.
  Object class_dict;
  // Maps a class name to the open writer of its statistics file. The loop of the training pass
  // adds an entry before it submits the row that needs it, so row threads only read it.
  Object label_file_pointer;
  // The words for the exception of each failed row, for its report.
  Object failure_words;
  // TensorFlow's writer lets go of the interpreter lock inside `write`, so each
  // writer gets its own lock. The map is only touched with the GIL held; the
  // entry keeps its writer alive, so the key cannot be reused by another object.
  struct WriterLock {
    Object writer;
    std::mutex mutex;
  };
  std::unordered_map<PyObject*, std::unique_ptr<WriterLock>> writer_locks;
  // The engine's defaults: quality 75, its pixel, file size and scan limits,
  // 1 GiB in flight.
  core::MemoryBudget budget{core::default_memory_budget};
  // Holds a pointer to `budget` and later one to `image_root`, both in this same object, so a
  // Conversion must stay where it was built. The budget is shared by the rows that run at the same
  // time.
  core::ImageSettings image_settings{core::default_max_pixels, 75, &budget};
  // images are opened beneath dataset_path, so that no link leads out of it
  core::ImageRoot image_root;

  // Finds or makes the lock of a writer; call it with the interpreter lock held. The entry lives
  // behind a pointer because a mutex cannot be moved, and the returned reference stays good when
  // other writers are added, until clear().
  std::mutex& lock_for(Handle writer) {
    std::unique_ptr<WriterLock>& entry = writer_locks[writer.ptr()];
    if (!entry) {
      entry = std::make_unique<WriterLock>();
      entry->writer = borrow(writer);
    }
    return entry->mutex;
  }

  // What the collector sees through the nested functions that capture it.
  int traverse(visitproc visit, void* arg) {
    // An Object added to this struct has to be listed here and in clear(), or the collector cannot
    // account for the references it holds.
    for (Handle held : {meta_info, out_path, class_dict, label_file_pointer, failure_words})
      Py_VISIT(held.ptr());
    for (const auto& entry : writer_locks) Py_VISIT(entry.second->writer.ptr());
    return 0;
  }
  void clear() {
    meta_info = out_path = class_dict = label_file_pointer = failure_words = Object();
    writer_locks.clear();
  }

  // Rows on different threads may share a writer, so its writes are made one at a time. The wait
  // for the mutex gives up the interpreter lock: the thread holding the mutex needs that lock to
  // return from `write`, so waiting with it held would deadlock both.
  void write(Handle writer, Handle record) {
    Object write = required(writer.getattr("write"_id));
    auto lock = lock_without_gil(lock_for(writer));
    required(write.invoke(record));
  }
};

// ---------------------------------------------------------------- record encoding

constexpr const char* _bytes_feature_doc = "Returns a bytes_list from a string / byte.";
constexpr const char* _float_feature_doc = "Returns a float_list from a float / double.";
constexpr const char* _int64_feature_doc = "Returns an int64_list from a bool / enum / int / uint.";
constexpr const char* _bytes_list_feature_doc =
    "Returns a bytes_list from a list of string / byte.";
constexpr const char* _float_list_feature_doc =
    "Returns a float_list from a list of float / double.";
constexpr const char* _int64_list_feature_doc =
    "Returns an int64_list from a list of bool / enum / int / uint.";

Object get_label_dict(Frame& f) { return label_dict_of(f.arg(0)); }

// tf.train.Feature(<field>=tf.train.<List>(value=values))
Object feature(Frame& f, Name field, Name list_type, Handle values) {
  Object make_feature = required(f.lookup("tf"_id).getattr("train"_id).getattr("Feature"_id));
  Object list = required(
      f.lookup("tf"_id).getattr("train"_id).getattr(list_type).invoke_with({}, {{"value"_id, values}}));
  return required(make_feature.invoke_with({}, {{field, list}}));
}

// These three take a single value and wrap it in a one-item list, as the protobuf lists take a
// sequence.
Object _bytes_feature(Frame& f) { return feature(f, "bytes_list"_id, "BytesList"_id, list_of(f.arg(0))); }
Object _float_feature(Frame& f) { return feature(f, "float_list"_id, "FloatList"_id, list_of(f.arg(0))); }
Object _int64_feature(Frame& f) { return feature(f, "int64_list"_id, "Int64List"_id, list_of(f.arg(0))); }
// The list variants pass their argument straight on, so it has to be a sequence already; a bare
// number would be refused.
Object _bytes_list_feature(Frame& f) { return feature(f, "bytes_list"_id, "BytesList"_id, f.arg(0)); }
Object _float_list_feature(Frame& f) { return feature(f, "float_list"_id, "FloatList"_id, f.arg(0)); }
Object _int64_list_feature(Frame& f) { return feature(f, "int64_list"_id, "Int64List"_id, f.arg(0)); }

// Stores height and width as floats, while image_example stores them under the same keys as
// integers. A reader must therefore parse the two kinds of record with different feature types.
// Returns the Example; the caller serializes it.
Object statistics_example(Frame& f) {
  Handle data = f.arg(0);
  Object feature = steal(PyDict_New());
  required(feature.setitem("image/height"_id, f.lookup("_float_feature"_id)
                                                  .invoke(required(data.getitem("height"_id)))));
  required(feature.setitem("image/width"_id, f.lookup("_float_feature"_id)
                                                 .invoke(required(data.getitem("width"_id)))));
  Object example = required(f.lookup("tf"_id).getattr("train"_id).getattr("Example"_id));
  Object features = required(f.lookup("tf"_id).getattr("train"_id).getattr("Features"_id).invoke_with(
      {}, {{"feature"_id, feature}}));
  return required(example.invoke_with({}, {{"features"_id, features}}));
}

// Needs image_shape as (height, width, depth), read by position. The key names and list types set
// here are the layout of the stored record, so changing one makes files that existing readers
// cannot parse.
Object image_example(Frame& f) {
  Handle image_string = f.arg(0), label = f.arg(1), image_shape = f.arg(2);
  Object feature = steal(PyDict_New());
  required(feature.setitem("image_raw"_id, f.lookup("_bytes_feature"_id).invoke(image_string)));
  required(feature.setitem("image/height"_id, f.lookup("_int64_feature"_id)
                                                  .invoke(required(image_shape.getitem(value_of(0))))));
  required(feature.setitem("image/width"_id, f.lookup("_int64_feature"_id)
                                                 .invoke(required(image_shape.getitem(value_of(1))))));
  required(feature.setitem("image/depth"_id, f.lookup("_int64_feature"_id)
                                                 .invoke(required(image_shape.getitem(value_of(2))))));
  required(feature.setitem("image_label"_id, f.lookup("_int64_feature"_id).invoke(label)));
  Object features = required(f.lookup("tf"_id).getattr("train"_id).getattr("Features"_id).invoke_with(
      {}, {{"feature"_id, feature}}));
  return required(f.lookup("tf"_id).getattr("train"_id).getattr("Example"_id).invoke_with(
      {}, {{"features"_id, features}}));
}

// ---------------------------------------------------------------- one row

// A copy of the JPEG at _PNG_CONVERT_PATH, written to a private file (0600) in
// the same directory and moved into place: a link planted at the shared path
// is replaced, never followed. All of it in one stretch without the lock.
void write_scratch(Frame& f, Handle image_string) {
  Object scratch = required(f.lookup("_PNG_CONVERT_PATH"_id));
  Object directory =
      required(f.lookup("os"_id).getattr("path"_id).call_method("dirname"_id, scratch));
  // A path without a directory part, such as "temp.jpg", gives an empty dirname; the current
  // directory stands in, or the template below would point at the file system root.
  if (!required(directory.is_true())) directory = required(f.lookup("os"_id).getattr("curdir"_id));
  Object target = filesystem_path(scratch);
  // The bytes object lasts only to the end of this statement, so its text is copied into a string,
  // which mkostemps can then edit in place.
  std::string temporary = PyBytes_AS_STRING(filesystem_path(directory).ptr());
  temporary += "/.temp-XXXXXX.jpg";
  char* data = nullptr;
  Py_ssize_t length = 0;
  // `data` points into the caller's bytes object. It stays valid without the interpreter lock,
  // because bytes do not change and the caller holds a reference throughout.
  check(PyBytes_AsStringAndSize(image_string.ptr(), &data, &length));
  int error = 0;
  bool created = false;
  {
    GilReleased released;
    // The 4 is the length of ".jpg", the part after the X's that must be kept. The call writes the
    // chosen name into `temporary`, which the rename and the unlink then use. Rows on several
    // threads thus write separate files, and the last rename decides what the shared path holds.
    core::FileDescriptor fd(::mkostemps(temporary.data(), 4, O_CLOEXEC));
    if (!fd) {
      error = errno;
    } else {
      created = true;
      error = core::write_all(fd.get(), data, static_cast<std::size_t>(length));
      // The first error wins: a failed close is reported only when the write succeeded, but the
      // descriptor is closed in both cases.
      if (int closed = fd.close(); !error) error = closed;
      // Source and target are in the same directory, so the rename replaces the target in one step
      // and a reader sees either the old or the new file whole.
      if (!error && ::rename(temporary.c_str(), PyBytes_AS_STRING(target.ptr())) != 0)
        error = errno;
      // Reached also when the rename failed, so an unfinished attempt leaves no temporary file
      // behind.
      if (error) ::unlink(temporary.c_str());
    }
  }
  // Before the file exists the directory is what refused, so the error names that; afterwards it
  // names the scratch path.
  if (error) raise_os_error(error, created ? scratch : directory);
}

// Runs one step of a row. An exception it raises is remembered with the code
// of what went wrong, for the row's report after its batch.
template <class Step>
auto step(Conversion& c, const char* reason, Step&& body) -> decltype(body()) {
  try {
    return body();
  } catch (PythonError& error) {
    // The error is turned into an exception object and that same object is raised again. The
    // future later returns it from exception(), so report_dropped_rows finds the reason by looking
    // the object up in failure_words.
    error.restore();
    Object raised = take_raised();
    required(c.failure_words.setitem(raised, to_python(reason)));
    raise_object(raised.ptr());
  }
}

// Runs on a pool thread, one call per row. It goes from checks on the names to reading, then to
// building the Example, and writes last, so a row with a bad name, image or class leaves no record
// in any file. A failure leaves as an exception, which the row's future keeps; the other rows go
// on.
Object make_tf_record_row(Conversion& c, Frame& f) {
  Handle row = f.arg(0), writer = f.arg(1), train = f.arg(2);
  Object label_str, image_file, path;
  // The lambdas assign to the variables declared above, so later steps can use the results; each
  // step covers only the work that its reason code describes.
  step(c, row_reason::locate, [&] {
    label_str = required(row.getitem("annotation_name"_id));
    Object join = required(f.lookup("os"_id).getattr("path"_id).getattr("join"_id));
    Object dataset_path = required(c.meta_info.getitem("dataset_path"_id));
    image_file = required(join.invoke(dataset_path, label_str, required(row.getitem("image_name"_id))));
    path = filesystem_path(image_file);
  });
  // Built before it is needed so that its code can serve as the step's reason; it is raised only
  // if the check below finds a name leading outside.
  const core::RowError outside = core::ImageRoot::outside("a name leads out of dataset_path");
  // Both names come from the CSV and are checked before anything is opened: a class name or an
  // image name containing ".." could otherwise lead to a file elsewhere.
  step(c, row_reason::of(outside), [&] {
    if (core::leaves_root(bytes_view(filesystem_path(label_str)),
                          bytes_view(filesystem_path(required(row.getitem("image_name"_id))))))
      raise_object(row_exception(outside, image_file).ptr());
  });
  const core::ImageKind kind = core::image_kind(bytes_view(path));
  // a real check, also with assertions switched off: the suffix says what is read
  step(c, row_reason::extension, [&] {
    if (kind == core::ImageKind::none)
      raise(PyExc_AssertionError,
            required(value_of(extension_message).call_method("format"_id, image_file)).ptr());
  });
  const bool png = kind == core::ImageKind::png;
  // Reading, re-encoding a PNG and decoding for the shape need no Python.
  core::StoredImage image;
  // Carries the failure out of the block below, because raising a Python exception needs the
  // interpreter lock again.
  core::RowError error;
  {
    GilReleased released;
    // Several rows can be in here at once. The path's characters belong to `path`, which this
    // function holds until it returns.
    error = core::stored_image(PyBytes_AS_STRING(path.ptr()), png, c.image_settings, image);
  }
  if (error) {
    step(c, row_reason::of(error), [&] { raise_object(row_exception(error, image_file).ptr()); });
  }
  Object image_string = steal(
      PyBytes_FromStringAndSize(image.bytes.data(), static_cast<Py_ssize_t>(image.bytes.size())));
  // Frees the C++ copy now that Python has its own, so the row does not hold the image twice while
  // it builds and writes its records.
  image.bytes = std::string();
  // Only a PNG goes to the scratch path, and what is written is the JPEG made from it, the same
  // bytes that go into the record.
  if (png) step(c, row_reason::scratch, [&] { write_scratch(f, image_string); });
  // The depth is the constant 3 whatever the source image had; only height and width come from the
  // decoder.
  Object image_shape = tuple_of({to_python(image.height), to_python(image.width), to_python(3)});
  // A class that class_names does not list fails here with the lookup's own exception, before
  // anything is written for the row.
  Object label = step(c, row_reason::class_missing,
                      [&] { return required(c.class_dict.getitem(label_str)); });
  // Built ahead of the statistics record, so that a row whose Example cannot be made adds nothing
  // to its class's statistics either.
  Object tf_example = step(c, row_reason::record, [&] {
    return required(f.lookup("image_example"_id)
                        .invoke_with({}, {{"image_string"_id, image_string},
                                          {"label"_id, label},
                                          {"image_shape"_id, image_shape}}));
  });
  if (required(train.is_true())) {
    Object record = step(c, row_reason::record, [&] {
      // Takes the two numbers from the shape tuple, so the statistics describe exactly the image
      // that the record stores.
      Object data = required(dict_with({{"height"_id, PyTuple_GET_ITEM(image_shape.ptr(), 0)},
                                        {"width"_id, PyTuple_GET_ITEM(image_shape.ptr(), 1)}}));
      return required(f.lookup("statistics_example"_id)
                          .invoke_with({}, {{"data"_id, data}})
                          .call_method("SerializeToString"_id));
    });
    // The entry is there because the loop opens the class's file before submitting a training row,
    // and does not submit the row when that fails.
    step(c, row_reason::write,
         [&] { c.write(required(c.label_file_pointer.getitem(label_str)), record); });
  }
  Object record = step(c, row_reason::record,
                       [&] { return required(tf_example.call_method("SerializeToString"_id)); });
  // The writer is shared by the rows whose index gives the same shard, and rows finish in no fixed
  // order, so the order of records within a shard can differ from run to run.
  step(c, row_reason::write, [&] { c.write(writer, record); });
  return none();
}

// ---------------------------------------------------------------- one pass

// Names every failed row of the batch on standard error; returns how many failed.
long report_dropped_rows(Conversion& c, Frame& f, Handle tasks,
                         const std::vector<std::pair<Object, Object>>& task_rows) {
  // Entry i of `tasks` and entry i of `task_rows` belong to the same row, so the two must be
  // filled and cleared together. The callers wait for the futures first; otherwise exception()
  // would block on an unfinished one.
  long count = 0;
  for (std::size_t i = 0; i < task_rows.size(); ++i) {
    Object error = required(
        tasks.getitem(value_of(static_cast<long long>(i))).call_method("exception"_id));
    if (error.is_none()) continue;
    ++count;
    const auto& [index, row] = task_rows[i];
    // Stays empty when the path cannot be built, for instance because the row's image name is not
    // text; the row is still reported, without a path.
    Object image_file;
    try {
      Object join = required(f.lookup("os"_id).getattr("path"_id).getattr("join"_id));
      Object dataset_path = required(c.meta_info.getitem("dataset_path"_id));
      Object label_str = required(row.getitem("annotation_name"_id));
      image_file = required(join.invoke(dataset_path, label_str, required(row.getitem("image_name"_id))));
    } catch (PythonError& failed) {
      // The row's own fields are what failed; the message says which.
      if (!failed.matches(PyExc_Exception)) throw;
    }
    // An exception that did not pass through step() has no entry and is reported with the general
    // reason.
    Object reason = required(c.failure_words.call_method("get"_id, error, row_reason::other));
    Object outcome = row_outcome(index, image_file, reason, error);
    Object stream = required(f.lookup("sys"_id).getattr("stderr"_id));
    write_line(stream, required(import_module("tavro.data_feeder.layout")
                                     .call_method("dropped_row_line"_id, outcome)));
  }
  return count;
}

// The statistics file of a class, opened at its first training row.
void open_statistics_writer(Conversion& c, Frame& f, Handle label_str) {
  // The writer is stored only as the last step, so a failure leaves no entry for the class. The
  // next row of that class tries again and is reported on its own.
  Object os = required(f.lookup("os"_id));
  Object statistics = required(os.getattr("path"_id).call_method("join"_id, c.out_path, "statistics"));
  required(os.getattr("makedirs"_id).invoke_with({statistics}, {{"exist_ok"_id, Py_True}}));
  // Checked before the name becomes part of a path handed to the writer.
  check_statistics_name(os, label_str, statistics);
  Object joined =
      required(os.getattr("path"_id).call_method("join"_id, c.out_path, "statistics", label_str));
  // The suffix is added after joining: class "cat" gives statistics/cat.tfrecord beneath out_path.
  Object path = steal(PyNumber_Add(joined.ptr(), to_python(".tfrecord").ptr()));
  Object writer =
      required(f.lookup("tf"_id).getattr("io"_id).getattr("TFRecordWriter"_id).invoke(path));
  required(c.label_file_pointer.setitem(label_str, writer));
}

// Opens the statistics file of a class at its first training row. A class
// name that gives no file name (not text, a path, too long) fails that row
// alone: returned is a finished future holding the error, in place of the
// row's task; null when the file is open.
Object statistics_writer_or_failure(Conversion& c, Frame& f, Handle label_str) {
  try {
    // TensorFlow's writer reports a name over the limit as no OSError
    if (PyUnicode_Check(label_str.ptr())) {
      Object name = steal(PyUnicode_EncodeFSDefault(label_str.ptr()));
      if (PyBytes_GET_SIZE(name.ptr()) + std::strlen(".tfrecord") > NAME_MAX) {
        Object path = required(f.lookup("os"_id).getattr("path"_id).call_method(
            "join"_id, c.out_path, "statistics", label_str));
        raise_os_error(ENAMETOOLONG, steal(PyNumber_Add(path.ptr(), to_python(".tfrecord").ptr())));
      }
    }
    open_statistics_writer(c, f, label_str);
    return Object();
  } catch (PythonError& error) {
    const bool type = error.matches(PyExc_TypeError), value = error.matches(PyExc_ValueError);
    // Only errors that the name itself can cause are turned into a failed row. Others, such as an
    // interrupt, leave the function and end the pass.
    if (!type && !value && !error.matches(PyExc_OSError)) throw;
    error.restore();
    Object raised = take_raised();
    if (!type && !value) {
      Object number = required(raised.getattr("errno"_id));
      // An OSError other than a name that is too long, such as a full disk or a missing
      // permission, is not about this one name, so it is raised again and stops the pass.
      if (number.is_none() || PyLong_AsLong(number.ptr()) != ENAMETOOLONG) raise_object(raised.ptr());
    }
    // a name that no path takes fails as its image path would
    required(c.failure_words.setitem(
        raised, to_python(type ? row_reason::locate : row_reason::statistics_name)));
    Object future =
        required(f.lookup("concurrent"_id).getattr("futures"_id).call_method("Future"_id));
    // Setting the exception finishes the future, so the wait returns for it at once and the report
    // treats this row like one that failed on the pool.
    required(future.call_method("set_exception"_id, raised));
    return future;
  }
}

void close_all(Handle writers) {
  Loop loop(writers);
  while (Object writer = loop.next()) required(writer.call_method("close"_id));
  // An iterator that ends and one that raises both stop the loop; this tells them apart.
  if (loop.failed()) throw PythonError();
}

// One pass over the training or the test rows: opens a writer per shard, submits the rows in small
// batches to a thread pool, reports failed rows after each batch, and closes the files. The
// parameter `make_tf_record_row` is the Python function handed to the pool and hides the C++
// function of that name.
Object make_tf_records_parallel(Conversion& c, Handle make_tf_record_row, Frame& f) {
  Handle dataset = f.arg(0), tfrecord_paths = f.arg(1), train = f.arg(2);
  const bool training = required(train.is_true()) != 0;
  // In the order of tfrecord_paths, because a row finds its writer by position.
  Object writers = steal(PyList_New(0));
  Loop paths(tfrecord_paths);
  while (Object path = paths.next()) {
    Object writer =
        required(f.lookup("tf"_id).getattr("io"_id).getattr("TFRecordWriter"_id).invoke(path));
    check(PyList_Append(writers.ptr(), writer.ptr()));
  }
  if (paths.failed()) throw PythonError();
  Object total_images = to_python(static_cast<long long>(required(dataset.length())));
  Object tasks = steal(PyList_New(0));
  // The future does not say which row it ran, so the pair is kept for the report.
  std::vector<std::pair<Object, Object>> task_rows;  // (label, row) of each future in tasks
  long dropped = 0;
  try {
    Object executor = required(
        f.lookup("concurrent"_id).getattr("futures"_id).call_method("ThreadPoolExecutor"_id));
    // Leaving the block shuts the executor down, which waits for the submitted rows, also when the
    // loop throws. The files can therefore be closed afterwards without a row still writing.
    with_block(executor, [&](Handle executer) {
      Object tqdm = required(f.lookup("tqdm"_id).getattr("tqdm"_id));
      Object rows = required(tqdm.invoke_with({required(dataset.call_method("iterrows"_id))},
                                              {{"total"_id, total_images}, {"ncols"_id, value_of(100)}}));
      Loop loop(rows);
      while (Object pair = loop.next()) {
        auto [index, row] = unpack_pair(pair);
        Object failed;
        if (training) {
          Object label_str = required(row.getitem("annotation_name"_id));
          // Checked here, on the one thread that submits, so two rows of a new class cannot open
          // its file twice.
          if (!required(c.label_file_pointer.has(label_str))) {
            failed = statistics_writer_or_failure(c, f, label_str);
          }
        }
        // The index is the row's label in the full table, which selecting rows does not renumber.
        // With 4 shards, index 6 gives 6 % 4 = 2, the third writer, whose file is numbered 00003.
        // Shards can therefore differ in size when the selected indices are uneven.
        Object shard =
            steal(PyNumber_Remainder(index.ptr(), required(f.lookup("_NUM_SHARDS"_id)).ptr()));
        Object writer = required(writers.getitem(shard));
        // A row whose statistics file could not be opened is not submitted; its finished future
        // takes the place in `tasks`, which keeps the positions matching task_rows.
        Object future =
            failed ? failed
                   : required(executer.call_method("submit"_id, make_tf_record_row, row, writer, train));
        check(PyList_Append(tasks.ptr(), future.ptr()));
        task_rows.emplace_back(std::move(index), std::move(row));
        // With 4 shards the wait comes when the list reaches 5 futures. This bounds how many rows,
        // with their futures and exceptions, are held at a time, however long the table is.
        if (greater(to_python(PyList_GET_SIZE(tasks.ptr())), required(f.lookup("_NUM_SHARDS"_id)))) {
          required(f.lookup("concurrent"_id).getattr("futures"_id).call_method("wait"_id, tasks));
          dropped += report_dropped_rows(c, f, tasks, task_rows);
          // A fresh list lets go of the finished futures; task_rows is cleared with it to keep the
          // two in step.
          tasks = steal(PyList_New(0));
          task_rows.clear();
        }
      }
      if (loop.failed()) throw PythonError();
    });
  } catch (PythonError&) {
    // The pool has finished every submitted row by now; the files stay
    // incomplete but are closed. The loop's error is the one raised; an error
    // of closing is still shown, as the interpreter shows one in a finalizer.
    PyObject* closed = guarded([&] {
      // guarded turns an error of closing into a null result with the Python error set, so it
      // cannot replace the exception being handled.
      close_all(writers);
      // Only the training pass uses the statistics writers. The test pass runs after they were
      // closed and must leave them alone.
      if (training) close_all(required(c.label_file_pointer.call_method("values"_id)));
      return Py_NewRef(Py_None);
    });
    if (closed) {
      steal(closed);  // None
    } else {
      Object context = to_python("closing the files of a failed create_tfrecords pass");
      PyErr_WriteUnraisable(context.ptr());
    }
    // Rethrows the error of the loop, not one from closing.
    throw;
  }
  // The last batch is usually too small to trigger the report inside the loop, so its rows are
  // reported here. Leaving the pool has already finished them, and an empty list passes straight
  // through.
  required(f.lookup("concurrent"_id).getattr("futures"_id).call_method("wait"_id, tasks));
  dropped += report_dropped_rows(c, f, tasks, task_rows);
  tasks = steal(PyList_New(0));
  task_rows.clear();
  // Closing comes after the last report and before the summary, so an error while closing is
  // raised instead of a summary being printed.
  close_all(writers);
  if (training) close_all(required(c.label_file_pointer.call_method("values"_id)));
  // A pass that lost rows still returns normally; this line and the ones for each row are how the
  // caller learns of it.
  if (dropped) {
    Object stream = required(f.lookup("sys"_id).getattr("stderr"_id));
    write_line(stream, required(import_module("tavro.data_feeder.layout")
                                    .call_method("pass_summary_line"_id, training, dropped,
                                                 total_images)));
  }
  return none();
}

// ---------------------------------------------------------------- the conversion

Object shard_paths(Frame& f, Handle out_path, const char* prefix) {
  // Builds one path per shard, numbered from 1: with 4 shards and prefix "train" the first is
  // train-00001-of-00004.tfrecord and the last train-00004-of-00004.tfrecord. List position 0
  // therefore holds shard number 1.
  Object num_shards = required(f.lookup("_NUM_SHARDS"_id));
  Object name_format = to_python(std::string(prefix) + "-{:05d}-of-{:05d}.tfrecord");
  Object paths = steal(PyList_New(0));
  // range leaves out its end, so it has to stop at one more than the number of shards.
  Object stop = steal(PyNumber_Add(num_shards.ptr(), to_python(1).ptr()));
  Loop shards(required(f.lookup("range"_id).invoke(1, stop)));
  while (Object shard = shards.next()) {
    Object join = required(f.lookup("os"_id).getattr("path"_id).getattr("join"_id));
    Object path = required(
        join.invoke(out_path, required(name_format.call_method("format"_id, shard, num_shards))));
    check(PyList_Append(paths.ptr(), path.ptr()));
  }
  if (shards.failed()) throw PythonError();
  return paths;
}

// `dataset_df[dataset_df["train_only"] == flag]`
Object select_rows(Handle dataset_df, PyObject* flag) {
  Object column = required(dataset_df.getitem("train_only"_id));
  // The comparison gives a column of results, not one truth value. A row whose train_only equals
  // neither True nor False, such as a missing value, is in neither selection.
  Object mask = steal(PyObject_RichCompare(column.ptr(), flag, Py_EQ));
  return required(dataset_df.getitem(mask));
}

// Reads the metadata and the table, sets up the state shared by the nested functions, then runs
// the training pass and after it the test pass. Failed rows do not stop it; an exception elsewhere
// does, and then no metadata is returned.
Object create_tfrecords(Frame& f) {
  Handle meta_json = f.arg(0), dataset_csv = f.arg(1), out_path = f.arg(2);
  // Follows Python's assert: with assertions switched off the directory is not checked here.
  if (assertions_enabled() &&
      !required(required(f.lookup("os"_id).getattr("path"_id).call_method("isdir"_id, out_path))
                    .is_true())) {
    raise(PyExc_AssertionError);
  }
  Object tfrecord_path =
      required(f.lookup("os"_id).getattr("path"_id).call_method("join"_id, out_path, "tfrecords"));
  required(f.lookup("os"_id).getattr("makedirs"_id).invoke_with({tfrecord_path},
                                                                 {{"exist_ok"_id, Py_True}}));
  // The state lives in a Python object so that the nested functions can hold it in their closures.
  // `c` refers into that object and is valid while `conversion` or one of the functions is alive.
  Object conversion = make_state<Conversion>();
  Conversion& c = state_of<Conversion>(conversion);
  with_block(required(f.lookup("open"_id).invoke(meta_json, "r")), [&](Handle meta_fp) {
    Object loads = required(f.lookup("json"_id).getattr("loads"_id));
    c.meta_info = required(loads.invoke(required(meta_fp.call_method("read"_id))));
  });
  Handle meta_info = c.meta_info;
  // Both counts are set to None first and filled in just before their pass, so a count left over
  // in meta_json is not taken for one of this conversion.
  required(meta_info.setitem("num_training_images"_id, Py_None));
  required(meta_info.setitem("num_test_images"_id, Py_None));
  required(meta_info.setitem("tfrecord_path"_id, out_path));
  Object dataset_path = required(meta_info.getitem("dataset_path"_id));
  // Opens the dataset directory once for the rows to read beneath. A dataset_path that is not text
  // skips this and is left to each row's path building.
  if (PyUnicode_Check(dataset_path.ptr())) {
    PyObject* root = PyUnicode_EncodeFSDefault(dataset_path.ptr());
    // A path with a zero byte is not opened, since a system call would read only the part before
    // it and could open another directory.
    if (root && !std::memchr(PyBytes_AS_STRING(root), 0, static_cast<std::size_t>(PyBytes_GET_SIZE(root)))) {
      std::string bytes(PyBytes_AS_STRING(root), static_cast<std::size_t>(PyBytes_GET_SIZE(root)));
      GilReleased released;
      c.image_root.open(std::move(bytes));
      // Rows read this pointer through image_settings, so it is set before the first of them is
      // submitted.
      c.image_settings.source = &c.image_root;
    }
    Py_XDECREF(root);
    PyErr_Clear();  // a root no file name takes fails each row where its path is made
  }
  c.out_path = borrow(out_path);
  Object get_label_dict = required(f.lookup("get_label_dict"_id));
  // Looked up by name like the other helpers, so the function bound in the module at call time is
  // the one used.
  c.class_dict = required(get_label_dict.invoke(required(meta_info.getitem("class_names"_id))));
  c.label_file_pointer = steal(PyDict_New());
  c.failure_words = steal(PyDict_New());
  // Both nested functions capture the call state, where the collector sees it.
  Object make_tf_record_row_fn = required(new_function(
      f.globals(), "create_tfrecords.<locals>.make_tf_record_row", nullptr,
      {"row", "writer", "train"},
      [](Frame& g) { return make_tf_record_row(state_of<Conversion>(g.closure(0)), g); },
      {conversion}));
  Object make_tf_records_parallel_fn = required(new_function(
      f.globals(), "create_tfrecords.<locals>.make_tf_records_parallel", nullptr,
      {"dataset", "tfrecord_paths", Parameter("train", true)},
      [](Frame& g) {
        return make_tf_records_parallel(state_of<Conversion>(g.closure(0)), g.closure(1), g);
      },
      {conversion, make_tf_record_row_fn}));
  // The start is taken before read_csv, which leaves an open stream at another position;
  // keep_names_as_text receives it together with the table that was read.
  Object start = csv_start(required(f.lookup("os"_id)), dataset_csv);
  Object dataset_df = required(f.lookup("pd"_id).call_method("read_csv"_id, dataset_csv));
  keep_names_as_text(required(f.lookup("pd"_id)), dataset_df, dataset_csv, start);
  required(f.lookup("print"_id).invoke("\nprocessing training set ..."));
  Object train_df = select_rows(dataset_df, Py_True);
  // Counts the selected rows before they are converted, so rows dropped later are still included.
  // The test count works the same way.
  required(meta_info.setitem("num_training_images"_id,
                             to_python(static_cast<long long>(required(train_df.length())))));
  // Reported before either pass starts, because such rows appear in no shard and in no dropped-row
  // line.
  Object unselected = unselected_labels(dataset_df);
  if (required(unselected.length())) {
    Object stream = required(f.lookup("sys"_id).getattr("stderr"_id));
    write_line(stream, required(import_module("tavro.data_feeder.layout")
                                    .call_method("unselected_line"_id, unselected)));
  }
  // Runs first and alone fills the statistics files; it has closed them by the time the test pass
  // begins.
  required(make_tf_records_parallel_fn.invoke_with({train_df, shard_paths(f, out_path, "train")},
                                                   {{"train"_id, Py_True}}));
  required(f.lookup("print"_id).invoke("\nprocessing testing set ..."));
  Object test_df = select_rows(dataset_df, Py_False);
  required(meta_info.setitem("num_test_images"_id,
                             to_python(static_cast<long long>(required(test_df.length())))));
  required(make_tf_records_parallel_fn.invoke_with({test_df, shard_paths(f, out_path, "test")},
                                                   {{"train"_id, Py_False}}));
  // The returned dict is the one the state holds, now with both counts and the output path set.
  return borrow(meta_info);
}

// The names bound here are those the functions find through f.lookup while they run, so removing
// an import or renaming a binding fails at the call that uses it, not when the module loads.
bool body(Module& m) {
  if (!(m.import_package_as("tensorflow", "tf") && m.import_package("glob") &&
        m.import_package("os") && m.import_package("tqdm") && m.import_package("json") &&
        m.import_package("math") && m.import_package("sys") && m.import_package("tempfile") &&
        m.import_package_as("pandas", "pd") && m.import_package_as("numpy", "np") &&
        m.import_package("cv2") && m.import_names("pprint", {"pprint"}) &&
        m.import_names("PIL", {"Image"}) &&
        m.import_names_as("tavro.augmentations.engine",
                          {{"Classification", "Classification_augmentor"}}) &&
        m.import_package("concurrent.futures") &&
        m.import_names("concurrent.futures", {"as_completed"}) &&
        m.bind("_NUM_SHARDS", value_of(4))))
    return false;
  // The directory is determined once, at import. write_scratch reads the finished path from the
  // module at each call, so rebinding _PNG_CONVERT_PATH later redirects it.
  Object temporary = m.lookup("tempfile").call_method("gettempdir"_id);
  return m.bind("_PNG_CONVERT_PATH",
                m.lookup("os").getattr("path"_id).call_method("join"_id, temporary, "temp.jpg")) &&
         m.define("get_label_dict", nullptr, {"label_list"}, get_label_dict) &&
         m.define("_bytes_feature", _bytes_feature_doc, {"value"}, _bytes_feature) &&
         m.define("_float_feature", _float_feature_doc, {"value"}, _float_feature) &&
         m.define("_int64_feature", _int64_feature_doc, {"value"}, _int64_feature) &&
         m.define("_bytes_list_feature", _bytes_list_feature_doc, {"value"}, _bytes_list_feature) &&
         m.define("_float_list_feature", _float_list_feature_doc, {"value"}, _float_list_feature) &&
         m.define("_int64_list_feature", _int64_list_feature_doc, {"value"}, _int64_list_feature) &&
         m.define("statistics_example", nullptr, {"data"}, statistics_example) &&
         m.define("image_example", nullptr, {"image_string", "label", "image_shape"},
                  image_example) &&
         m.define("create_tfrecords", nullptr, {"meta_json", "dataset_csv", "out_path"},
                  create_tfrecords);
}

}  // namespace

TAVRO_MODULE(shardsmith, body)

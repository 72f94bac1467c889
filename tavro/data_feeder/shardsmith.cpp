// Converts an image-classification dataset into TFRecord shards of image
// records, with per-class statistics records for the training images.
// Python.h, through the support layer, comes first: it sets feature macros
// that the system headers read.
#include "tavro/_native/support.hpp"
// The support layer comes first: Python.h sets feature macros.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "tavro/_native/conversion.hpp"
#include "tavro/_native/image_codec.hpp"

namespace {

using namespace tavro::native;
namespace core = tavro::core;

// ---------------------------------------------------------------- local helpers

Handle name(const char* text) { return intern(text); }

// The OSError subclass for errno, as the built-in open raises it.
[[noreturn]] void raise_os_error(int error, Handle path) {
  // PyErr_SetFromErrnoWithFilenameObject reads errno itself and picks the subclass from it, so the
  // saved code goes back in right before the call. With ENOENT, for example, Python sees
  // FileNotFoundError carrying the path.
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw PythonError();
}

// Python's own `>`, so a shard count rebound in the module may be any object that compares with an
// int.
bool greater(Handle left, Handle right) {
  return steal(PyObject_RichCompare(left.ptr(), right.ptr(), Py_GT)).truth();
}

// The "O" format takes its own reference to the item, so the caller's stays valid.
Object list_of(Handle item) { return steal(Py_BuildValue("[O]", item.ptr())); }

// ---------------------------------------------------------------- call state

// What one create_tfrecords call shares with the nested functions it makes.
struct Conversion {
  // The dict parsed from the JSON file. create_tfrecords returns this same object, so whatever is
  // stored in it during the run reaches the caller.
  Object meta_info;
  Object out_path;
  Object class_dict;
  // Maps a class label to its open statistics writer. Only the submitting loop adds entries, and
  // it does so before the first training row of that class is queued, so row functions find theirs
  // in place.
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
  // Each entry is held by pointer because a mutex cannot be moved; the reference that lock_for
  // returns stays good while the map grows.
  std::unordered_map<PyObject*, std::unique_ptr<WriterLock>> writer_locks;

  std::mutex& lock_for(Handle writer) {
    std::unique_ptr<WriterLock>& entry = writer_locks[writer.ptr()];
    if (!entry) {
      entry = std::make_unique<WriterLock>();
      entry->writer = borrow(writer);
    }
    return entry->mutex;
  }

  // Appends one record as a unit, though rows on several pool threads may share a writer. The
  // mutex is awaited with the interpreter lock released: the thread that holds it needs the
  // interpreter lock to finish its own write, so waiting with that lock held would deadlock both.
  void write(Handle writer, Handle record) {
    Object write = writer.attr("write");
    auto lock = lock_without_gil(lock_for(writer));
    write(record);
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
Object feature(Frame& f, const char* field, const char* list_type, Handle values) {
  // `tf` is looked up in the module's globals on each call, so a replacement bound there takes
  // effect at once.
  Object make_feature = f.global("tf").attr("train").attr("Feature");
  Object list = f.global("tf").attr("train").attr(list_type).call({}, {{"value", values}});
  return make_feature.call({}, {{field, list}});
}

// The single-value forms wrap their argument in a list because the protobuf field is repeated: 7
// becomes Int64List(value=[7]). The list forms further down pass their argument through unchanged.
Object _bytes_feature(Frame& f) { return feature(f, "bytes_list", "BytesList", list_of(f.arg(0))); }
Object _float_feature(Frame& f) { return feature(f, "float_list", "FloatList", list_of(f.arg(0))); }
Object _int64_feature(Frame& f) { return feature(f, "int64_list", "Int64List", list_of(f.arg(0))); }
Object _bytes_list_feature(Frame& f) { return feature(f, "bytes_list", "BytesList", f.arg(0)); }
Object _float_list_feature(Frame& f) { return feature(f, "float_list", "FloatList", f.arg(0)); }
Object _int64_list_feature(Frame& f) { return feature(f, "int64_list", "Int64List", f.arg(0)); }

// Height and width are stored as floats here but as int64 in image_example, though the keys are
// the same. A parser needs a separate feature spec for each kind of record.
Object statistics_example(Frame& f) {
  Handle data = f.arg(0);
  Object feature = steal(PyDict_New());
  feature.set_item(name("image/height"), f.global("_float_feature")(data.item(name("height"))));
  feature.set_item(name("image/width"), f.global("_float_feature")(data.item(name("width"))));
  Object example = f.global("tf").attr("train").attr("Example");
  return example.call(
      {}, {{"features",
            f.global("tf").attr("train").attr("Features").call({}, {{"feature", feature}})}});
}

// image_shape is read by position as height, width, depth; swapping the first two would mislabel
// every non-square image without raising an error.
Object image_example(Frame& f) {
  Handle image_string = f.arg(0), label = f.arg(1), image_shape = f.arg(2);
  Object feature = steal(PyDict_New());
  feature.set_item(name("image_raw"), f.global("_bytes_feature")(image_string));
  feature.set_item(name("image/height"), f.global("_int64_feature")(image_shape.item(0)));
  feature.set_item(name("image/width"), f.global("_int64_feature")(image_shape.item(1)));
  feature.set_item(name("image/depth"), f.global("_int64_feature")(image_shape.item(2)));
  feature.set_item(name("image_label"), f.global("_int64_feature")(label));
  Object features = f.global("tf").attr("train").attr("Features").call({}, {{"feature", feature}});
  return f.global("tf").attr("train").attr("Example").call({}, {{"features", features}});
}

// ---------------------------------------------------------------- one row

// A copy of the JPEG at _PNG_CONVERT_PATH, written to a private file (0600) in
// the same directory and moved into place: a link planted at the shared path
// is replaced, never followed. All of it in one stretch without the lock.
void write_scratch(Frame& f, Handle image_string) {
  Object scratch = f.global("_PNG_CONVERT_PATH");
  Object directory = f.global("os").attr("path").attr("dirname")(scratch);
  // dirname gives an empty string for a bare file name. Without the switch to the current
  // directory, the template below would start with "/" and name a file in the root directory.
  if (!directory.truth()) directory = f.global("os").attr("curdir");
  Object target = filesystem_path(scratch);
  std::string temporary = PyBytes_AS_STRING(filesystem_path(directory).ptr());
  temporary += "/.temp-XXXXXX.jpg";
  char* data = nullptr;
  Py_ssize_t length = 0;
  // `data` points into the bytes object and is not a copy. It may be read without the interpreter
  // lock because bytes are immutable and the caller keeps image_string alive throughout.
  check(PyBytes_AsStringAndSize(image_string.ptr(), &data, &length));
  int error = 0;
  bool created = false;
  {
    GilReleased released;
    // The 4 is the length of the ".jpg" suffix that must survive. mkostemps overwrites the six X's
    // in `temporary` itself, so the rename and unlink below see the real name.
    core::FileDescriptor fd(::mkostemps(temporary.data(), 4, O_CLOEXEC));
    // Failures are kept as plain numbers in this block, since raising a Python exception needs the
    // interpreter lock, and errno could change before the lock is back.
    if (!fd) {
      error = errno;
    } else {
      created = true;
      error = core::write_all(fd.get(), data, static_cast<std::size_t>(length));
      // The descriptor is closed even after a failed write, but a close error counts only if the
      // write succeeded, so the first cause is the one reported.
      if (int closed = fd.close(); !error) error = closed;
      // Renaming within one directory stays on one file system, so readers of the shared path see
      // either the old file or the complete new one, even when several rows write it at once.
      if (!error && ::rename(temporary.c_str(), PyBytes_AS_STRING(target.ptr())) != 0)
        error = errno;
      if (error) ::unlink(temporary.c_str());
    }
  }
  // If the temporary file could not be created, the directory is at fault and is named; any later
  // failure names the scratch path.
  if (error) raise_os_error(error, created ? scratch : directory);
}

// Runs one step of a row. An exception it raises is remembered with the words
// that say what went wrong, for the row's report after its batch.
template <class Step>
auto step(Conversion& c, const char* words, Step&& body) -> decltype(body()) {
  // The exception object itself is the key in failure_words, and that same object is raised again.
  // The row's future therefore returns it from exception(), and report_dropped_rows can look up
  // the words by it. Raising a new exception here would lose the match.
  try {
    return body();
  } catch (PythonError& error) {
    error.restore();
    Object raised = take_raised();
    c.failure_words.set_item(raised, to_python(words));
    raise_object(raised.ptr());
  }
}

// Runs on a pool thread. A failure in any step ends the row and stays in its future, so other rows
// carry on. The label lookup and the building of the image example both come before the first
// write, so a row that fails in either leaves no record in any file.
Object make_tf_record_row(Conversion& c, Frame& f) {
  Handle row = f.arg(0), writer = f.arg(1), train = f.arg(2);
  Object label_str, image_file, path;
  step(c, row_words::locate, [&] {
    label_str = row.item(name("annotation_name"));
    image_file = f.global("os").attr("path").attr("join")(
        c.meta_info.item(name("dataset_path")), label_str, row.item(name("image_name")));
    path = filesystem_path(image_file);
  });
  // The match is case-sensitive: "a.PNG" fails the assertion. With assertions disabled nothing is
  // rejected here, and such a file goes on with `png` false.
  step(c, row_words::extension, [&] {
    if (assertions_enabled() &&
        !image_file
             .attr("endswith")(
                 tuple_of({to_python(".jpg"), to_python(".jpeg"), to_python(".png")}))
             .truth()) {
      raise(PyExc_AssertionError, to_python(extension_message).attr("format")(image_file).ptr());
    }
  });
  const bool png = image_file.attr("endswith")(".png").truth();
  // Reading, re-encoding a PNG and decoding for the shape need no Python.
  core::StoredImage image;
  // stored_image runs without the interpreter lock, so it reports failure as a value. The Python
  // exception is made only after the lock is held again.
  core::RowError error;
  {
    GilReleased released;
    error = core::stored_image(PyBytes_AS_STRING(path.ptr()), png, image);
  }
  if (error) {
    step(c, row_words::of(error), [&] { raise_object(row_exception(error, image_file).ptr()); });
  }
  Object image_string = steal(
      PyBytes_FromStringAndSize(image.bytes.data(), static_cast<Py_ssize_t>(image.bytes.size())));
  image.bytes = std::string();
  if (png) step(c, row_words::scratch, [&] { write_scratch(f, image_string); });
  // The depth is a constant 3, not a value read from the image.
  Object image_shape = tuple_of({to_python(image.height), to_python(image.width), to_python(3)});
  Object label = step(c, row_words::class_missing, [&] { return c.class_dict.item(label_str); });
  Object tf_example = step(c, row_words::record, [&] {
    return f.global("image_example")
        .call({}, {{"image_string", image_string}, {"label", label}, {"image_shape", image_shape}});
  });
  if (train.truth()) {
    Object record = step(c, row_words::record, [&] {
      Object data = dict_of({{"height", image_shape.item(0)}, {"width", image_shape.item(1)}});
      return f.global("statistics_example").call({}, {{"data", data}}).attr("SerializeToString")();
    });
    // Rows of one class share this writer whatever their shard, so the write goes through the
    // per-writer lock.
    step(c, row_words::write,
         [&] { c.write(c.label_file_pointer.item(label_str), record); });
  }
  // Serializing happens before the writer's lock is taken, so other rows wait only for the write
  // itself.
  Object record = step(c, row_words::record, [&] { return tf_example.attr("SerializeToString")(); });
  step(c, row_words::write, [&] { c.write(writer, record); });
  return none();
}

// ---------------------------------------------------------------- one pass

// Names every failed row of the batch on standard error; returns how many failed.
long report_dropped_rows(Conversion& c, Frame& f, Handle tasks,
                         const std::vector<std::pair<Object, Object>>& task_rows) {
  long count = 0;
  // tasks and task_rows run in parallel: entry i of each belongs to the same row, so both must be
  // filled and cleared together. The futures should already be done, since exception() blocks on
  // one that is not.
  for (std::size_t i = 0; i < task_rows.size(); ++i) {
    Object error = tasks.item(static_cast<Py_ssize_t>(i)).attr("exception")();
    if (error.is_none()) continue;
    ++count;
    const auto& [index, row] = task_rows[i];
    Object image_file;
    try {
      // The path is built anew because the row function's own copy ended with it. If a field is
      // missing, image_file stays empty and the line is written without it. Exceptions outside
      // Exception, such as KeyboardInterrupt, are passed on.
      image_file = f.global("os").attr("path").attr("join")(c.meta_info.item(name("dataset_path")),
                                                            row.item(name("annotation_name")),
                                                            row.item(name("image_name")));
    } catch (PythonError& failed) {
      // The row's own fields are what failed; the message says which.
      if (!failed.matches(PyExc_Exception)) throw;
    }
    // An exception raised outside any step() has no entry, so it gets the general wording.
    Object words = c.failure_words.attr("get")(error, row_words::other);
    write_line(f.global("sys").attr("stderr"), dropped_row_line(index, image_file, words, error));
  }
  return count;
}

// The statistics file of a class, opened at its first training row.
void open_statistics_writer(Conversion& c, Frame& f, Handle label_str) {
  Object os = f.global("os");
  Object statistics = os.attr("path").attr("join")(c.out_path, "statistics");
  os.attr("makedirs").call({statistics}, {{"exist_ok", true}});
  check_statistics_name(os, label_str, statistics);
  Object path =
      steal(PyNumber_Add(os.attr("path").attr("join")(c.out_path, "statistics", label_str).ptr(),
                         to_python(".tfrecord").ptr()));
  c.label_file_pointer.set_item(label_str, f.global("tf").attr("io").attr("TFRecordWriter")(path));
}

void close_all(Handle writers) {
  for (Object writer : iterate(writers)) writer.attr("close")();
}

// Feeds the rows to a thread pool in small batches and reports failures after each. A failed row
// is counted and left out; only an error in the loop itself ends the pass early, and the writers
// are then closed before it is raised again.
Object make_tf_records_parallel(Conversion& c, Handle make_tf_record_row, Frame& f) {
  Handle dataset = f.arg(0), tfrecord_paths = f.arg(1), train = f.arg(2);
  const bool training = train.truth();
  Object writers = steal(PyList_New(0));
  // Writers keep the order of the paths, since a row finds its writer by position in this list.
  for (Object path : iterate(tfrecord_paths)) {
    check(
        PyList_Append(writers.ptr(), f.global("tf").attr("io").attr("TFRecordWriter")(path).ptr()));
  }
  Object total_images = to_python(static_cast<long long>(dataset.size()));
  Object tasks = steal(PyList_New(0));
  std::vector<std::pair<Object, Object>> task_rows;  // (label, row) of each future in tasks
  long dropped = 0;
  try {
    Object executor = f.global("concurrent").attr("futures").attr("ThreadPoolExecutor")();
    with_block(executor, [&](Handle executer) {
      Object rows = f.global("tqdm").attr("tqdm").call({dataset.attr("iterrows")()},
                                                       {{"total", total_images}, {"ncols", 100}});
      for (Object pair : iterate(rows)) {
        auto [index, row] = unpack_pair(pair);
        if (training) {
          Object label_str = row.item(name("annotation_name"));
          // One writer per class serves the whole pass. Opening a second on the same path would
          // truncate the file and lose the records already written.
          if (!c.label_file_pointer.contains(label_str)) {
            open_statistics_writer(c, f, label_str);
          }
        }
        // The index is the row's label in the frame, which selecting rows does not renumber, so
        // shard sizes depend on which labels were selected. With 4 shards, label 6 gives 6 % 4 =
        // 2, the third writer, whose training file is train-00003-of-00004.tfrecord.
        Object shard = steal(PyNumber_Remainder(index.ptr(), f.global("_NUM_SHARDS").ptr()));
        Object writer = writers.item(shard);
        Object future = executer.attr("submit")(make_tf_record_row, row, writer, train);
        check(PyList_Append(tasks.ptr(), future.ptr()));
        // Index and row are moved away here, so this must stay the last use of both in the
        // iteration.
        task_rows.emplace_back(std::move(index), std::move(row));
        // The test is "greater than", so with 4 shards a batch is waited for once it holds 5 rows.
        // Twelve rows make batches of 5 and 5, and the last 2 are handled after the loop. This
        // limits how many rows and futures are held at a time.
        if (greater(to_python(static_cast<long long>(tasks.size())), f.global("_NUM_SHARDS"))) {
          f.global("concurrent").attr("futures").attr("wait")(tasks);
          dropped += report_dropped_rows(c, f, tasks, task_rows);
          tasks = steal(PyList_New(0));
          task_rows.clear();
        }
      }
    });
  } catch (PythonError&) {
    // The pool has finished every submitted row by now; the files stay
    // incomplete but are closed. The loop's error is the one that matters.
    PyObject* ignored = guarded([&] {
      // Runs under guarded() so that an error from closing is cleared and cannot replace the one
      // being handled.
      close_all(writers);
      if (training) close_all(c.label_file_pointer.attr("values")());
      return Py_NewRef(Py_None);
    });
    if (ignored)
      steal(ignored);  // None
    else
      PyErr_Clear();
    throw;
  }
  f.global("concurrent").attr("futures").attr("wait")(tasks);
  dropped += report_dropped_rows(c, f, tasks, task_rows);
  tasks = steal(PyList_New(0));
  task_rows.clear();
  // Closing comes after the last wait, when no row can still be writing; it also flushes buffered
  // records to the files.
  close_all(writers);
  // The statistics writers belong to the training pass alone. The test pass finds them still in
  // the dict, already closed, and leaves them alone.
  if (training) close_all(c.label_file_pointer.attr("values")());
  if (dropped) {
    write_line(f.global("sys").attr("stderr"),
               pass_summary_line(training, dropped, PyLong_AsLongLong(total_images.ptr())));
  }
  return none();
}

// ---------------------------------------------------------------- the conversion

Object shard_paths(Frame& f, Handle out_path, const char* prefix) {
  Object num_shards = f.global("_NUM_SHARDS");
  Object name_format = to_python(std::string(prefix) + "-{:05d}-of-{:05d}.tfrecord");
  Object paths = steal(PyList_New(0));
  // Shards are numbered from 1, so the range must stop one past the count: 4 shards give
  // 00001-of-00004 through 00004-of-00004.
  Object stop = steal(PyNumber_Add(num_shards.ptr(), to_python(1).ptr()));
  for (Object shard : iterate(f.global("range")(1, stop))) {
    Object path = f.global("os").attr("path").attr("join")(
        out_path, name_format.attr("format")(shard, num_shards));
    check(PyList_Append(paths.ptr(), path.ptr()));
  }
  return paths;
}

// `dataset_df[dataset_df["train_only"] == flag]`
Object select_rows(Handle dataset_df, PyObject* flag) {
  Object column = dataset_df.item(name("train_only"));
  Object mask = steal(PyObject_RichCompare(column.ptr(), flag, Py_EQ));
  return dataset_df.item(mask);
}

Object create_tfrecords(Frame& f) {
  Handle meta_json = f.arg(0), dataset_csv = f.arg(1), out_path = f.arg(2);
  if (assertions_enabled() && !f.global("os").attr("path").attr("isdir")(out_path).truth()) {
    raise(PyExc_AssertionError);
  }
  Object tfrecord_path = f.global("os").attr("path").attr("join")(out_path, "tfrecords");
  f.global("os").attr("makedirs").call({tfrecord_path}, {{"exist_ok", true}});
  // Shared ownership, because both nested functions capture the state and use it through that
  // pointer.
  auto c = std::make_shared<Conversion>();
  with_block(f.global("open")(meta_json, "r"), [&](Handle meta_fp) {
    c->meta_info = f.global("json").attr("loads")(meta_fp.attr("read")());
  });
  Handle meta_info = c->meta_info;
  // Both counts start as None and are filled in once the rows have been selected.
  meta_info.set_item(name("num_training_images"), Py_None);
  meta_info.set_item(name("num_test_images"), Py_None);
  meta_info.set_item(name("tfrecord_path"), out_path);
  // The result is dropped on purpose: a missing "dataset_path" raises here, before any shard is
  // opened, and not once per row later.
  meta_info.item(name("dataset_path"));
  c->out_path = borrow(out_path);
  c->class_dict = f.global("get_label_dict")(meta_info.item(name("class_names")));
  c->label_file_pointer = steal(PyDict_New());
  c->failure_words = steal(PyDict_New());
  // The row function holds the call state; the pass function holds both. The
  // state never holds a function, so no cycle hides from the collector.
  Object make_tf_record_row_fn = make_function(
      f.globals(), "create_tfrecords.<locals>.make_tf_record_row", nullptr,
      {{"row", "writer", "train"}}, [c](Frame& g) { return make_tf_record_row(*c, g); });
  // `train` defaults to True here, so the call for the test set has to pass False explicitly.
  Object make_tf_records_parallel_fn = make_function(
      f.globals(), "create_tfrecords.<locals>.make_tf_records_parallel", nullptr,
      {{"dataset", "tfrecord_paths", "train"}, {true}}, [c, make_tf_record_row_fn](Frame& g) {
        return make_tf_records_parallel(*c, make_tf_record_row_fn, g);
      });
  Object start = csv_start(f.global("os"), dataset_csv);
  Object dataset_df = f.global("pd").attr("read_csv")(dataset_csv);
  keep_names_as_text(f.global("pd"), dataset_df, dataset_csv, start);
  f.global("print")("\nprocessing training set ...");
  Object train_df = select_rows(dataset_df, Py_True);
  // Counts the rows selected, before conversion; rows dropped later are still included.
  meta_info.set_item(name("num_training_images"),
                     to_python(static_cast<long long>(train_df.size())));
  Object unselected = unselected_labels(dataset_df);
  if (unselected.size()) write_line(f.global("sys").attr("stderr"), unselected_line(unselected));
  make_tf_records_parallel_fn.call({train_df, shard_paths(f, out_path, "train")},
                                   {{"train", true}});
  f.global("print")("\nprocessing testing set ...");
  Object test_df = select_rows(dataset_df, Py_False);
  meta_info.set_item(name("num_test_images"), to_python(static_cast<long long>(test_df.size())));
  make_tf_records_parallel_fn.call({test_df, shard_paths(f, out_path, "test")}, {{"train", false}});
  return borrow(meta_info);
}

void body(Module& m) {
  m.import_as("tensorflow", "tf");
  m.import("glob");
  m.import("os");
  m.import("tqdm");
  m.import("json");
  m.import("math");
  m.import("sys");
  m.import("tempfile");
  m.import_as("pandas", "pd");
  m.import_as("numpy", "np");
  m.import("cv2");
  m.from_import("pprint", {"pprint"});
  m.from_import("PIL", {"Image"});
  m.from_import_as("tavro.augmentations.engine", {{"Classification", "Classification_augmentor"}});
  m.import("concurrent.futures");
  m.from_import("concurrent.futures", {"as_completed"});
  // Read from the module's globals during a run, where it sets the number of files, the modulus
  // that picks a shard and the batch size. Rebinding it in the middle of a pass would put these
  // out of step with the writers already open.
  m.set("_NUM_SHARDS", to_python(4));
  // Computed with `os` and `tempfile` from the module, so both imports must come before it.
  m.set("_PNG_CONVERT_PATH",
        m.get("os").attr("path").attr("join")(m.get("tempfile").attr("gettempdir")(), "temp.jpg"));
  m.def("get_label_dict", nullptr, {{"label_list"}}, get_label_dict);
  m.def("_bytes_feature", _bytes_feature_doc, {{"value"}}, _bytes_feature);
  m.def("_float_feature", _float_feature_doc, {{"value"}}, _float_feature);
  m.def("_int64_feature", _int64_feature_doc, {{"value"}}, _int64_feature);
  m.def("_bytes_list_feature", _bytes_list_feature_doc, {{"value"}}, _bytes_list_feature);
  m.def("_float_list_feature", _float_list_feature_doc, {{"value"}}, _float_list_feature);
  m.def("_int64_list_feature", _int64_list_feature_doc, {{"value"}}, _int64_list_feature);
  // The parameter names here and in the next definition are part of the contract:
  // make_tf_record_row passes `data`, `image_string`, `label` and `image_shape` by keyword.
  m.def("statistics_example", nullptr, {{"data"}}, statistics_example);
  m.def("image_example", nullptr, {{"image_string", "label", "image_shape"}}, image_example);
  m.def("create_tfrecords", nullptr, {{"meta_json", "dataset_csv", "out_path"}}, create_tfrecords);
}

}  // namespace

TAVRO_MODULE(shardsmith, body)

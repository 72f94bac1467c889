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

// The OSError subclass for errno, as the built-in open raises it.
[[noreturn]] void raise_os_error(int error, Handle path) {
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
  throw PythonError();
}

bool greater(Handle left, Handle right) {
  return steal(PyObject_RichCompare(left.ptr(), right.ptr(), Py_GT)).truth();
}

Object list_of(Handle item) { return steal(Py_BuildValue("[O]", item.ptr())); }

std::string_view bytes_view(Handle bytes) {
  return {PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr()))};
}

// ---------------------------------------------------------------- call state

// What one create_tfrecords call shares with the nested functions it makes.
struct Conversion {
  Object meta_info;
  Object out_path;
  Object class_dict;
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
  core::ImageSettings image_settings{core::default_max_pixels, 75, &budget};
  // images are opened beneath dataset_path, so that no link leads out of it
  core::ImageRoot image_root;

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
    for (Handle held : {meta_info, out_path, class_dict, label_file_pointer, failure_words})
      Py_VISIT(held.ptr());
    for (const auto& entry : writer_locks) Py_VISIT(entry.second->writer.ptr());
    return 0;
  }
  void clear() {
    meta_info = out_path = class_dict = label_file_pointer = failure_words = Object();
    writer_locks.clear();
  }

  void write(Handle writer, Handle record) {
    Object write = writer.attr("write"_id);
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
  Object make_feature = f.global("tf"_id).attr("train"_id).attr("Feature"_id);
  Object list = f.global("tf"_id).attr("train"_id).attr(list_type).call({}, {{"value", values}});
  return make_feature.call({}, {{field, list}});
}

Object _bytes_feature(Frame& f) { return feature(f, "bytes_list", "BytesList", list_of(f.arg(0))); }
Object _float_feature(Frame& f) { return feature(f, "float_list", "FloatList", list_of(f.arg(0))); }
Object _int64_feature(Frame& f) { return feature(f, "int64_list", "Int64List", list_of(f.arg(0))); }
Object _bytes_list_feature(Frame& f) { return feature(f, "bytes_list", "BytesList", f.arg(0)); }
Object _float_list_feature(Frame& f) { return feature(f, "float_list", "FloatList", f.arg(0)); }
Object _int64_list_feature(Frame& f) { return feature(f, "int64_list", "Int64List", f.arg(0)); }

Object statistics_example(Frame& f) {
  Handle data = f.arg(0);
  Object feature = steal(PyDict_New());
  feature.set_item("image/height"_id, f.global("_float_feature"_id)(data.item("height"_id)));
  feature.set_item("image/width"_id, f.global("_float_feature"_id)(data.item("width"_id)));
  Object example = f.global("tf"_id).attr("train"_id).attr("Example"_id);
  return example.call(
      {}, {{"features",
            f.global("tf"_id).attr("train"_id).attr("Features"_id).call({}, {{"feature", feature}})}});
}

Object image_example(Frame& f) {
  Handle image_string = f.arg(0), label = f.arg(1), image_shape = f.arg(2);
  Object feature = steal(PyDict_New());
  feature.set_item("image_raw"_id, f.global("_bytes_feature"_id)(image_string));
  feature.set_item("image/height"_id, f.global("_int64_feature")(image_shape.item(0)));
  feature.set_item("image/width"_id, f.global("_int64_feature")(image_shape.item(1)));
  feature.set_item("image/depth"_id, f.global("_int64_feature")(image_shape.item(2)));
  feature.set_item("image_label"_id, f.global("_int64_feature")(label));
  Object features = f.global("tf"_id).attr("train"_id).attr("Features"_id).call({}, {{"feature", feature}});
  return f.global("tf"_id).attr("train"_id).attr("Example"_id).call({}, {{"features", features}});
}

// ---------------------------------------------------------------- one row

// A copy of the JPEG at _PNG_CONVERT_PATH, written to a private file (0600) in
// the same directory and moved into place: a link planted at the shared path
// is replaced, never followed. All of it in one stretch without the lock.
void write_scratch(Frame& f, Handle image_string) {
  Object scratch = f.global("_PNG_CONVERT_PATH"_id);
  Object directory = f.global("os"_id).attr("path"_id).attr("dirname"_id)(scratch);
  if (!directory.truth()) directory = f.global("os"_id).attr("curdir"_id);
  Object target = filesystem_path(scratch);
  std::string temporary = PyBytes_AS_STRING(filesystem_path(directory).ptr());
  temporary += "/.temp-XXXXXX.jpg";
  char* data = nullptr;
  Py_ssize_t length = 0;
  check(PyBytes_AsStringAndSize(image_string.ptr(), &data, &length));
  int error = 0;
  bool created = false;
  {
    GilReleased released;
    core::FileDescriptor fd(::mkostemps(temporary.data(), 4, O_CLOEXEC));
    if (!fd) {
      error = errno;
    } else {
      created = true;
      error = core::write_all(fd.get(), data, static_cast<std::size_t>(length));
      if (int closed = fd.close(); !error) error = closed;
      if (!error && ::rename(temporary.c_str(), PyBytes_AS_STRING(target.ptr())) != 0)
        error = errno;
      if (error) ::unlink(temporary.c_str());
    }
  }
  if (error) raise_os_error(error, created ? scratch : directory);
}

// Runs one step of a row. An exception it raises is remembered with the code
// of what went wrong, for the row's report after its batch.
template <class Step>
auto step(Conversion& c, const char* reason, Step&& body) -> decltype(body()) {
  try {
    return body();
  } catch (PythonError& error) {
    error.restore();
    Object raised = take_raised();
    c.failure_words.set_item(raised, to_python(reason));
    raise_object(raised.ptr());
  }
}

Object make_tf_record_row(Conversion& c, Frame& f) {
  Handle row = f.arg(0), writer = f.arg(1), train = f.arg(2);
  Object label_str, image_file, path;
  step(c, row_reason::locate, [&] {
    label_str = row.item("annotation_name"_id);
    image_file = f.global("os"_id).attr("path"_id).attr("join"_id)(c.meta_info.item("dataset_path"_id),
                                                          label_str, row.item("image_name"_id));
    path = filesystem_path(image_file);
  });
  const core::RowError outside = core::ImageRoot::outside("a name leads out of dataset_path");
  step(c, row_reason::of(outside), [&] {
    if (core::leaves_root(bytes_view(filesystem_path(label_str)),
                          bytes_view(filesystem_path(row.item("image_name"_id)))))
      raise_object(row_exception(outside, image_file).ptr());
  });
  const core::ImageKind kind = core::image_kind(bytes_view(path));
  // a real check, also with assertions switched off: the suffix says what is read
  step(c, row_reason::extension, [&] {
    if (kind == core::ImageKind::none)
      raise(PyExc_AssertionError, to_python(extension_message).attr("format"_id)(image_file).ptr());
  });
  const bool png = kind == core::ImageKind::png;
  // Reading, re-encoding a PNG and decoding for the shape need no Python.
  core::StoredImage image;
  core::RowError error;
  {
    GilReleased released;
    error = core::stored_image(PyBytes_AS_STRING(path.ptr()), png, c.image_settings, image);
  }
  if (error) {
    step(c, row_reason::of(error), [&] { raise_object(row_exception(error, image_file).ptr()); });
  }
  Object image_string = steal(
      PyBytes_FromStringAndSize(image.bytes.data(), static_cast<Py_ssize_t>(image.bytes.size())));
  image.bytes = std::string();
  if (png) step(c, row_reason::scratch, [&] { write_scratch(f, image_string); });
  Object image_shape = tuple_of({to_python(image.height), to_python(image.width), to_python(3)});
  Object label = step(c, row_reason::class_missing, [&] { return c.class_dict.item(label_str); });
  Object tf_example = step(c, row_reason::record, [&] {
    return f.global("image_example"_id)
        .call({}, {{"image_string", image_string}, {"label", label}, {"image_shape", image_shape}});
  });
  if (train.truth()) {
    Object record = step(c, row_reason::record, [&] {
      Object data = dict_of({{"height", image_shape.item(0)}, {"width", image_shape.item(1)}});
      return f.global("statistics_example"_id).call({}, {{"data", data}}).attr("SerializeToString"_id)();
    });
    step(c, row_reason::write, [&] { c.write(c.label_file_pointer.item(label_str), record); });
  }
  Object record =
      step(c, row_reason::record, [&] { return tf_example.attr("SerializeToString"_id)(); });
  step(c, row_reason::write, [&] { c.write(writer, record); });
  return none();
}

// ---------------------------------------------------------------- one pass

// Names every failed row of the batch on standard error; returns how many failed.
long report_dropped_rows(Conversion& c, Frame& f, Handle tasks,
                         const std::vector<std::pair<Object, Object>>& task_rows) {
  long count = 0;
  for (std::size_t i = 0; i < task_rows.size(); ++i) {
    Object error = tasks.item(static_cast<Py_ssize_t>(i)).attr("exception"_id)();
    if (error.is_none()) continue;
    ++count;
    const auto& [index, row] = task_rows[i];
    Object image_file;
    try {
      image_file = f.global("os"_id).attr("path"_id).attr("join"_id)(c.meta_info.item("dataset_path"_id),
                                                            row.item("annotation_name"_id),
                                                            row.item("image_name"_id));
    } catch (PythonError& failed) {
      // The row's own fields are what failed; the message says which.
      if (!failed.matches(PyExc_Exception)) throw;
    }
    Object reason = c.failure_words.attr("get"_id)(error, row_reason::other);
    Object outcome = row_outcome(index, image_file, reason, error);
    write_line(f.global("sys"_id).attr("stderr"_id),
               import_module("tavro.data_feeder.layout").attr("dropped_row_line"_id)(outcome));
  }
  return count;
}

// The statistics file of a class, opened at its first training row.
void open_statistics_writer(Conversion& c, Frame& f, Handle label_str) {
  Object os = f.global("os"_id);
  Object statistics = os.attr("path"_id).attr("join"_id)(c.out_path, "statistics");
  os.attr("makedirs"_id).call({statistics}, {{"exist_ok", true}});
  check_statistics_name(os, label_str, statistics);
  Object path =
      steal(PyNumber_Add(os.attr("path"_id).attr("join"_id)(c.out_path, "statistics", label_str).ptr(),
                         to_python(".tfrecord").ptr()));
  c.label_file_pointer.set_item(label_str, f.global("tf"_id).attr("io"_id).attr("TFRecordWriter"_id)(path));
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
        Object path = f.global("os"_id).attr("path"_id).attr("join"_id)(c.out_path, "statistics", label_str);
        raise_os_error(ENAMETOOLONG, steal(PyNumber_Add(path.ptr(), to_python(".tfrecord").ptr())));
      }
    }
    open_statistics_writer(c, f, label_str);
    return Object();
  } catch (PythonError& error) {
    const bool type = error.matches(PyExc_TypeError), value = error.matches(PyExc_ValueError);
    if (!type && !value && !error.matches(PyExc_OSError)) throw;
    error.restore();
    Object raised = take_raised();
    if (!type && !value) {
      Object number = raised.attr("errno"_id);
      if (number.is_none() || PyLong_AsLong(number.ptr()) != ENAMETOOLONG) raise_object(raised.ptr());
    }
    // a name that no path takes fails as its image path would
    c.failure_words.set_item(raised, to_python(type ? row_reason::locate : row_reason::statistics_name));
    Object future = f.global("concurrent"_id).attr("futures"_id).attr("Future"_id)();
    future.attr("set_exception"_id)(raised);
    return future;
  }
}

void close_all(Handle writers) {
  for (Object writer : iterate(writers)) writer.attr("close"_id)();
}

Object make_tf_records_parallel(Conversion& c, Handle make_tf_record_row, Frame& f) {
  Handle dataset = f.arg(0), tfrecord_paths = f.arg(1), train = f.arg(2);
  const bool training = train.truth();
  Object writers = steal(PyList_New(0));
  for (Object path : iterate(tfrecord_paths)) {
    check(
        PyList_Append(writers.ptr(), f.global("tf"_id).attr("io"_id).attr("TFRecordWriter"_id)(path).ptr()));
  }
  Object total_images = to_python(static_cast<long long>(dataset.size()));
  Object tasks = steal(PyList_New(0));
  std::vector<std::pair<Object, Object>> task_rows;  // (label, row) of each future in tasks
  long dropped = 0;
  try {
    Object executor = f.global("concurrent"_id).attr("futures"_id).attr("ThreadPoolExecutor"_id)();
    with_block(executor, [&](Handle executer) {
      Object rows = f.global("tqdm"_id).attr("tqdm"_id).call({dataset.attr("iterrows"_id)()},
                                                       {{"total", total_images}, {"ncols", 100}});
      for (Object pair : iterate(rows)) {
        auto [index, row] = unpack_pair(pair);
        Object failed;
        if (training) {
          Object label_str = row.item("annotation_name"_id);
          if (!c.label_file_pointer.contains(label_str)) {
            failed = statistics_writer_or_failure(c, f, label_str);
          }
        }
        Object shard = steal(PyNumber_Remainder(index.ptr(), f.global("_NUM_SHARDS"_id).ptr()));
        Object writer = writers.item(shard);
        Object future = failed ? failed
                               : executer.attr("submit"_id)(make_tf_record_row, row, writer, train);
        check(PyList_Append(tasks.ptr(), future.ptr()));
        task_rows.emplace_back(std::move(index), std::move(row));
        if (greater(to_python(static_cast<long long>(tasks.size())), f.global("_NUM_SHARDS"_id))) {
          f.global("concurrent"_id).attr("futures"_id).attr("wait"_id)(tasks);
          dropped += report_dropped_rows(c, f, tasks, task_rows);
          tasks = steal(PyList_New(0));
          task_rows.clear();
        }
      }
    });
  } catch (PythonError&) {
    // The pool has finished every submitted row by now; the files stay
    // incomplete but are closed. The loop's error is the one raised; an error
    // of closing is still shown, as the interpreter shows one in a finalizer.
    PyObject* closed = guarded([&] {
      close_all(writers);
      if (training) close_all(c.label_file_pointer.attr("values"_id)());
      return Py_NewRef(Py_None);
    });
    if (closed) {
      steal(closed);  // None
    } else {
      Object context = to_python("closing the files of a failed create_tfrecords pass");
      PyErr_WriteUnraisable(context.ptr());
    }
    throw;
  }
  f.global("concurrent"_id).attr("futures"_id).attr("wait"_id)(tasks);
  dropped += report_dropped_rows(c, f, tasks, task_rows);
  tasks = steal(PyList_New(0));
  task_rows.clear();
  close_all(writers);
  if (training) close_all(c.label_file_pointer.attr("values"_id)());
  if (dropped) {
    write_line(f.global("sys"_id).attr("stderr"_id),
               import_module("tavro.data_feeder.layout")
                   .attr("pass_summary_line"_id)(training, dropped, total_images));
  }
  return none();
}

// ---------------------------------------------------------------- the conversion

Object shard_paths(Frame& f, Handle out_path, const char* prefix) {
  Object num_shards = f.global("_NUM_SHARDS"_id);
  Object name_format = to_python(std::string(prefix) + "-{:05d}-of-{:05d}.tfrecord");
  Object paths = steal(PyList_New(0));
  Object stop = steal(PyNumber_Add(num_shards.ptr(), to_python(1).ptr()));
  for (Object shard : iterate(f.global("range"_id)(1, stop))) {
    Object path = f.global("os"_id).attr("path"_id).attr("join"_id)(
        out_path, name_format.attr("format"_id)(shard, num_shards));
    check(PyList_Append(paths.ptr(), path.ptr()));
  }
  return paths;
}

// `dataset_df[dataset_df["train_only"] == flag]`
Object select_rows(Handle dataset_df, PyObject* flag) {
  Object column = dataset_df.item("train_only"_id);
  Object mask = steal(PyObject_RichCompare(column.ptr(), flag, Py_EQ));
  return dataset_df.item(mask);
}

Object create_tfrecords(Frame& f) {
  Handle meta_json = f.arg(0), dataset_csv = f.arg(1), out_path = f.arg(2);
  if (assertions_enabled() && !f.global("os"_id).attr("path"_id).attr("isdir"_id)(out_path).truth()) {
    raise(PyExc_AssertionError);
  }
  Object tfrecord_path = f.global("os"_id).attr("path"_id).attr("join"_id)(out_path, "tfrecords");
  f.global("os"_id).attr("makedirs"_id).call({tfrecord_path}, {{"exist_ok", true}});
  Object conversion = make_state<Conversion>();
  Conversion& c = state_of<Conversion>(conversion);
  with_block(f.global("open"_id)(meta_json, "r"), [&](Handle meta_fp) {
    c.meta_info = f.global("json"_id).attr("loads"_id)(meta_fp.attr("read"_id)());
  });
  Handle meta_info = c.meta_info;
  meta_info.set_item("num_training_images"_id, Py_None);
  meta_info.set_item("num_test_images"_id, Py_None);
  meta_info.set_item("tfrecord_path"_id, out_path);
  Object dataset_path = meta_info.item("dataset_path"_id);
  if (PyUnicode_Check(dataset_path.ptr())) {
    PyObject* root = PyUnicode_EncodeFSDefault(dataset_path.ptr());
    if (root && !std::memchr(PyBytes_AS_STRING(root), 0, static_cast<std::size_t>(PyBytes_GET_SIZE(root)))) {
      std::string bytes(PyBytes_AS_STRING(root), static_cast<std::size_t>(PyBytes_GET_SIZE(root)));
      GilReleased released;
      c.image_root.open(std::move(bytes));
      c.image_settings.source = &c.image_root;
    }
    Py_XDECREF(root);
    PyErr_Clear();  // a root no file name takes fails each row where its path is made
  }
  c.out_path = borrow(out_path);
  c.class_dict = f.global("get_label_dict"_id)(meta_info.item("class_names"_id));
  c.label_file_pointer = steal(PyDict_New());
  c.failure_words = steal(PyDict_New());
  // Both nested functions capture the call state, where the collector sees it.
  Object make_tf_record_row_fn = make_function(
      f.globals(), "create_tfrecords.<locals>.make_tf_record_row", nullptr,
      {"row", "writer", "train"},
      [](Frame& g) { return make_tf_record_row(state_of<Conversion>(g.closure(0)), g); },
      {conversion});
  Object make_tf_records_parallel_fn = make_function(
      f.globals(), "create_tfrecords.<locals>.make_tf_records_parallel", nullptr,
      {"dataset", "tfrecord_paths", Parameter("train", true)},
      [](Frame& g) {
        return make_tf_records_parallel(state_of<Conversion>(g.closure(0)), g.closure(1), g);
      },
      {conversion, make_tf_record_row_fn});
  Object start = csv_start(f.global("os"_id), dataset_csv);
  Object dataset_df = f.global("pd"_id).attr("read_csv"_id)(dataset_csv);
  keep_names_as_text(f.global("pd"_id), dataset_df, dataset_csv, start);
  f.global("print"_id)("\nprocessing training set ...");
  Object train_df = select_rows(dataset_df, Py_True);
  meta_info.set_item("num_training_images"_id,
                     to_python(static_cast<long long>(train_df.size())));
  Object unselected = unselected_labels(dataset_df);
  if (unselected.size())
    write_line(f.global("sys"_id).attr("stderr"_id),
               import_module("tavro.data_feeder.layout").attr("unselected_line"_id)(unselected));
  make_tf_records_parallel_fn.call({train_df, shard_paths(f, out_path, "train")},
                                   {{"train", true}});
  f.global("print"_id)("\nprocessing testing set ...");
  Object test_df = select_rows(dataset_df, Py_False);
  meta_info.set_item("num_test_images"_id, to_python(static_cast<long long>(test_df.size())));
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
  m.set("_NUM_SHARDS", to_python(4));
  m.set("_PNG_CONVERT_PATH",
        m.get("os").attr("path"_id).attr("join"_id)(m.get("tempfile").attr("gettempdir"_id)(), "temp.jpg"));
  m.def("get_label_dict", nullptr, {"label_list"}, get_label_dict);
  m.def("_bytes_feature", _bytes_feature_doc, {"value"}, _bytes_feature);
  m.def("_float_feature", _float_feature_doc, {"value"}, _float_feature);
  m.def("_int64_feature", _int64_feature_doc, {"value"}, _int64_feature);
  m.def("_bytes_list_feature", _bytes_list_feature_doc, {"value"}, _bytes_list_feature);
  m.def("_float_list_feature", _float_list_feature_doc, {"value"}, _float_list_feature);
  m.def("_int64_list_feature", _int64_list_feature_doc, {"value"}, _int64_list_feature);
  m.def("statistics_example", nullptr, {"data"}, statistics_example);
  m.def("image_example", nullptr, {"image_string", "label", "image_shape"}, image_example);
  m.def("create_tfrecords", nullptr, {"meta_json", "dataset_csv", "out_path"}, create_tfrecords);
}

}  // namespace

TAVRO_MODULE(shardsmith, body)

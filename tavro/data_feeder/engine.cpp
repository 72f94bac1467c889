// The conversion engine: converts a dataset as create_tfrecords does, with the
// rows pipelined over native threads and every output file byte-reproducible.
// Python.h, through the support layer, comes first: it sets feature macros
// that the system headers read.
#include "tavro/_native/support.hpp"
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "tavro/_native/conversion.hpp"
#include "tavro/_native/row_order.hpp"
#include "tavro/_native/row_pipeline.hpp"

namespace {

using namespace tavro::native;
namespace core = tavro::core;


// ---------------------------------------------------------------- arguments

int machine_cores() {
  // The affinity mask counts the CPUs this process may run on, so a process pinned to 2 of 16 gets
  // 2. If the call fails, for instance because the mask is too small for the machine, the count
  // comes from the standard library instead.
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

// None gives the fallback. Any other value must convert to a long from 1 to 65536 inclusive, as
// the shift binds tighter than the comparison. Errors leave as a PythonError with the Python
// exception already set.
int positive_int(Handle value, const char* what, int fallback) {
  if (value.is_none()) return fallback;
  long number = PyLong_AsLong(value.ptr());
  // -1 is both a real value and the error mark, so the pending exception decides. A genuine -1
  // falls through to the range check and gets its ValueError there.
  if (number == -1 && PyErr_Occurred()) throw PythonError();
  if (number < 1 || number > 1 << 16) {
    PyErr_Format(PyExc_ValueError, "%s must be a positive int, not %ld", what, number);
    throw PythonError();
  }
  return static_cast<int>(number);
}

// None keeps the rows in file order; an int seeds their shuffle.
std::optional<std::uint64_t> shuffle_seed_of(Handle value) {
  if (value.is_none()) return std::nullopt;
  // bool is a subclass of int in Python, so without the second test True would pass as seed 1.
  if (!PyLong_Check(value.ptr()) || PyBool_Check(value.ptr()))
    raise(PyExc_TypeError, "shuffle_seed must be None or an int");
  const unsigned long long seed = PyLong_AsUnsignedLongLong(value.ptr());
  // The all-ones value is also the valid seed 2**64 - 1, so it counts as a failure only with an
  // exception pending. A negative or too large int raises OverflowError, which is cleared here and
  // replaced by a ValueError that names the range.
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
  // An object with a read attribute counts as an open stream: it is read from where it stands and
  // left open for its owner. Otherwise the argument goes to open(), and the with block closes that
  // file even if reading fails.
  if (optional_attr(meta_json, "read", read)) return json.attr("loads"_id)(read());
  Object text;
  with_block(builtin("open")(meta_json, "r"),
             [&](Handle meta_fp) { text = meta_fp.attr("read"_id)(); });
  return json.attr("loads"_id)(text);
}

// ---------------------------------------------------------------- the dataset CSV

// The rows of the dataset CSV in file order, read as create_tfrecords reads
// them: train_only with pandas' own types (True, False, or neither), the
// names as the text the CSV holds. The names come in chunks, so that memory
// does not grow with the number of rows.
class CsvRows {
 public:
  // Reads the whole train_only column first, so both counts and the unselected labels are known
  // before a row is converted. The names then come from a second, chunked read, which each()
  // consumes.
  explicit CsvRows(Handle dataset_csv) {
    Object pd = import_module("pandas");
    // The starting point must be taken before the first read_csv moves a stream, so that the
    // rewind below can go back to it.
    Object start = csv_start(import_module("os"), dataset_csv);
    Object only_flags = steal(PyFrozenSet_New(tuple_of({to_python("train_only")}).ptr()));
    // usecols is a callable here: pandas then skips columns it does not match and does not
    // complain when one is absent. A CSV without train_only therefore fails at the lookup below,
    // with a KeyError.
    Object flags_df =
        pd.attr("read_csv"_id).call({dataset_csv}, {{"usecols", only_flags.attr("__contains__"_id)}});
    Object column = flags_df.item("train_only"_id);
    // Comparing element by element gives two masks, and a row may be in neither. The flags True,
    // False and an empty cell give 1, 0, 0 in train_ and 0, 1, 0 in test_.
    train_ = mask_bytes(steal(PyObject_RichCompare(column.ptr(), Py_True, Py_EQ)));
    test_ = mask_bytes(steal(PyObject_RichCompare(column.ptr(), Py_False, Py_EQ)));
    unselected = unselected_labels(flags_df);
    // The mask bytes are 0 or 1, so their sum is the number of selected rows.
    for (char flag : train_) train_count += flag;
    for (char flag : test_) test_count += flag;
    Object names = steal(PyList_New(0));
    for (const char* column_name : name_columns)
      check(PyList_Append(names.ptr(), to_python(column_name).ptr()));
    Object options = text_read_options(steal(PyFrozenSet_New(names.ptr())).attr("__contains__"_id));
    // The names are a second read of the same source.
    if (!rewind(dataset_csv, start))
      raise(PyExc_ValueError, "dataset_csv must be a path or a seekable stream: it is read twice");
    // With a chunksize read_csv returns a reader that yields frames of up to 8192 rows, and it
    // holds the source until it is closed.
    options.set_item(to_python("chunksize"), to_python(8192));
    chunks_ = steal(
        PyObject_Call(pd.attr("read_csv"_id).ptr(), tuple_of({dataset_csv}).ptr(), options.ptr()));
    chunk_iterator_ = steal(PyObject_GetIter(chunks_.ptr()));
  }
  // Closes the reader even when the iteration stopped early. An error from close is cleared,
  // because a destructor must not let an exception out.
  ~CsvRows() {
    if (chunks_) {
      PyObject* done = PyObject_CallMethod(chunks_.ptr(), "close", nullptr);
      if (done)
        Py_DECREF(done);
      else
        PyErr_Clear();
    }
  }

  long long train_count = 0;
  long long test_count = 0;
  Object unselected;

  // Calls row(label, class_name, image_name, train) for each selected row.
  template <class Row>
  void each(Row&& row) {
    // position runs on across chunks and indexes the masks. With chunks of 8192, the first row of
    // the second chunk has position 8192. The label comes from the frame's index and is not used
    // for the lookup.
    std::size_t position = 0;
    while (PyObject* next = PyIter_Next(chunk_iterator_.ptr())) {
      Object chunk = steal(next);
      Object labels = chunk.attr("index"_id).attr("tolist"_id)();
      Object classes = column_list(chunk, "annotation_name"_id);
      Object images = column_list(chunk, "image_name"_id);
      const Py_ssize_t count = labels.size();
      for (Py_ssize_t i = 0; i < count; ++i, ++position) {
        // The masks come from the first read. Should the second read yield more rows, those have
        // no flag and the iteration ends.
        if (position >= train_.size()) return;
        if (!train_[position] && !test_[position]) continue;
        row(PyList_GET_ITEM(labels.ptr(), i), PyList_GET_ITEM(classes.ptr(), i),
            PyList_GET_ITEM(images.ptr(), i), train_[position] != 0);
      }
    }
    // PyIter_Next returns null both at the end and on an error, so the pending exception tells a
    // finished CSV from a failed read.
    if (PyErr_Occurred()) throw PythonError();
  }

 private:
  // Casting to numpy's bool gives one byte per row, and bytes() copies them out. The string's
  // index is thus the row's position in the file.
  static std::string mask_bytes(Handle mask) {
    Object bytes = steal(PyObject_Bytes(mask.attr("to_numpy"_id)().attr("astype"_id)("bool").ptr()));
    return std::string(PyBytes_AS_STRING(bytes.ptr()),
                       static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
  }
  static Object column_list(Handle chunk, Handle column) {
    return chunk.item(column).attr("tolist"_id)();
  }
  std::string train_, test_;
  Object chunks_;
  Object chunk_iterator_;
};

// A selected row, held so that the rows can be taken in another order.
struct HeldRow {
  // These own their references, as the chunk lists they came from are gone by the time the row is
  // converted.
  Object label, class_name, image_name;
  bool train;
  long long place;  // among its split's rows once shuffled
};

// The selected rows in the seeded order, each with its place among its
// split's rows. A row's shard is that place modulo the shard count: every
// shard of a split gets its equal share of the split, and a random one,
// whatever pattern of splits and classes the file order has.
std::vector<HeldRow> shuffled_rows(CsvRows& source, std::uint64_t seed) {
  // All selected rows are held in memory at once, unlike in the file-order path, where chunks are
  // dropped as they are used.
  std::vector<HeldRow> rows;
  source.each([&](Handle label, Handle class_name, Handle image_name, bool train) {
    rows.push_back({borrow(label), borrow(class_name), borrow(image_name), train, -1});
  });
  std::vector<HeldRow> shuffled;
  shuffled.reserve(rows.size());
  long long places[2] = {0, 0};
  // Rows are moved out of their old slots, which relies on the order naming each position once.
  // Places count separately for test (index 0) and train (index 1): the order train, test, train
  // gives places 0, 0, 1.
  for (std::size_t position : core::shuffled_order(rows.size(), seed)) {
    shuffled.push_back(std::move(rows[position]));
    shuffled.back().place = places[shuffled.back().train]++;
  }
  return shuffled;
}

// ---------------------------------------------------------------- one conversion

std::string shard_name(bool train, long long k, int num_shards) {
  // k is counted from 1 in names, while the shard numbers elsewhere start at 0. Train, k = 3 and
  // 10 shards give train-00003-of-00010.tfrecord.
  char text[64];
  std::snprintf(text, sizeof text, "%s-%05lld-of-%05d.tfrecord", train ? "train" : "test", k,
                num_shards);
  return text;
}

// The Python side of a conversion: prepares rows for the pipeline and reports
// the ones that fail. The outputs themselves are the caller's (files or buffers).
class Run {
 public:
  // A derived run passes a reference to its own outputs member, which is constructed after this
  // base. Construction here may therefore keep the reference but must not use the outputs yet.
  Run(Handle meta_info, int num_shards, core::Outputs& outputs, int workers)
      : os_(import_module("os")),
        dataset_path_(meta_info.item("dataset_path"_id)),
        class_dict_(label_dict_of(meta_info.item("class_names"_id))),
        num_shards_(num_shards),
        pipeline_(outputs, workers, static_cast<std::size_t>(workers) * 4),
        statistics_outputs_(steal(PyDict_New())),
        early_(steal(PyDict_New())) {}
  virtual ~Run() { stop(); }

  long long dropped_train = 0, dropped_test = 0;

  // Converts one row; reports rows that are done meanwhile. A shuffled row
  // comes with its place among its split's rows, which picks its shard.
  void row(Handle label, Handle class_name, Handle image_name, bool train, long long place = -1) {
    core::RowTask task = prepare(label, class_name, image_name, train, place);
    // The first try keeps the GIL, which saves releasing and retaking it when the pipeline has
    // room. Only a row that has to wait gives the GIL up, so other Python threads can run
    // meanwhile.
    if (!pipeline_.try_submit(task)) {
      {
        GilReleased released;
        pipeline_.submit(task);
      }
      // A long run stays in native code, so Python's signal handlers get their turn here. A
      // KeyboardInterrupt leaves as a PythonError.
      check(PyErr_CheckSignals());
    }
    report_finished();
  }

  // Waits for the rows in flight, reporting them as they are done.
  void finish() {
    for (;;) {
      bool drained;
      {
        GilReleased released;
        drained = pipeline_.drained(100);
      }
      // Reports after drained was read and before returning on it. In the other order, rows that
      // finished between the two steps would go unreported.
      report_finished();
      if (drained) return;
      check(PyErr_CheckSignals());
    }
  }

 protected:
  // The hooks through which a derived run supplies its outputs. Both output hooks return the
  // number the outputs gave, which the task carries to the workers, and shard counts from 0. They
  // are called from prepare(), on the thread that calls row().
  virtual int shard_output(bool train, long long shard) = 0;
  virtual int statistics_output(Handle class_name) = 0;
  virtual void dropped(Handle label, Handle line) = 0;
  virtual void finished(long long) {}

  core::Pipeline& pipeline() { return pipeline_; }
  // Ends the workers; a derived run calls it before its outputs go, as a
  // conversion that fails midway may still have rows committing.
  void stop() {
    // Waiting for workers to end may take time, so it happens without the GIL. Stopping must be
    // repeatable: a derived destructor calls it, then ~Run calls it again.
    GilReleased released;
    pipeline_.stop();
  }
  Object os_;

 private:
  // Turns the Python values of a row into plain data for a worker. It needs the GIL and runs on
  // the calling thread in row order, so outputs are added in an order that depends on the input
  // alone. A bad row still yields a task, marked as failed, while errors outside the row's path
  // and extension end the conversion.
  core::RowTask prepare(Handle label, Handle class_name, Handle image_name, bool train,
                        long long place) {
    core::RowTask task;
    task.label = PyLong_AsLongLong(label.ptr());
    // -1 can be a real label, so only a pending exception marks a failure.
    if (task.label == -1 && PyErr_Occurred()) throw PythonError();
    task.train = train;
    // The statistics file of a class comes at its first training row; a class
    // name that gives no file name ends the conversion, as in the reference.
    if (train) {
      // The dictionary maps a class name to its output number, so a class gets its output once.
      // This comes before the path is checked: a first training row that is then dropped has still
      // created its class's output.
      PyObject* known = PyDict_GetItemWithError(statistics_outputs_.ptr(), class_name.ptr());
      if (!known && PyErr_Occurred()) throw PythonError();
      if (known) {
        task.statistics_output = static_cast<int>(PyLong_AsLong(known));
      } else {
        task.statistics_output = statistics_output(class_name);
        statistics_outputs_.set_item(class_name, to_python(task.statistics_output));
      }
    }
    // C++ keeps the sign of the dividend in a remainder, so the label's is shifted to be
    // non-negative: with 4 shards, label 7 gives 3 and label -1 gives (-1 + 4) % 4 = 3. A place of
    // 0 or more takes precedence over the label, and place 6 gives shard 2.
    const long long shard = place >= 0 ? place % num_shards_
                                       : ((task.label % num_shards_) + num_shards_) % num_shards_;
    task.shard_output = shard_output(train, shard);
    Object image_file, path;
    try {
      image_file = os_.attr("path"_id).attr("join"_id)(dataset_path_, class_name, image_name);
      path = filesystem_path(image_file);
    } catch (PythonError& failed) {
      // A path that cannot be built, say from a name that is not a string, drops just this row.
      // KeyboardInterrupt and SystemExit do not derive from Exception and go on to the caller.
      if (!failed.matches(PyExc_Exception)) throw;
      // The exception goes back into Python's error state so that it can be taken as an object and
      // kept for the report.
      failed.restore();
      return fail_early(task, label, Object(), row_words::locate, take_raised());
    }
    // Follows Python's assert: with assertions off, a file with another ending goes on to the
    // pipeline. The endings are case-sensitive, so photo.JPG is dropped when they are on.
    if (assertions_enabled() &&
        !image_file
             .attr("endswith"_id)(tuple_of({to_python(".jpg"), to_python(".jpeg"), to_python(".png")}))
             .truth()) {
      Object message = to_python(extension_message).attr("format"_id)(image_file);
      return fail_early(task, label, image_file, row_words::extension,
                        steal(PyObject_CallOneArg(PyExc_AssertionError, message.ptr())));
    }
    task.png = image_file.attr("endswith"_id)(".png").truth();
    // The bytes are copied into the task, since the path object dies with this call and the worker
    // runs later.
    task.path.assign(PyBytes_AS_STRING(path.ptr()),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(path.ptr())));
    // A null result means either an unknown class or a failed lookup, and the pending exception
    // tells them apart. For an unknown class class_label keeps its initial value, and report()
    // recognises such a row by a negative one.
    PyObject* class_label = PyDict_GetItemWithError(class_dict_.ptr(), class_name.ptr());
    if (class_label) {
      task.class_label = PyLong_AsLongLong(class_label);
      if (task.class_label == -1 && PyErr_Occurred()) throw PythonError();
    } else if (PyErr_Occurred()) {
      throw PythonError();
    } else {
      // Kept for the report: the row still fails on its image first, if at all.
      early_.set_item(label, tuple_of({class_name}));
    }
    return task;
  }

  // Marks the row as failed and keeps its report for later. The task is still submitted, so the
  // row is counted and reported through report() like other failures.
  core::RowTask& fail_early(core::RowTask& task, Handle label, Object image_file, const char* words,
                            Object exception) {
    task.failed_early = true;
    // A tuple cannot hold an empty reference, so a path that was never built is stored as None.
    // report() turns it back into an empty handle.
    early_.set_item(label, tuple_of({image_file ? image_file.ptr() : Py_None,
                                     to_python(words).ptr(), exception.ptr()}));
    return task;
  }

  // Runs on the calling thread with the GIL held, since the hooks write to Python objects and may
  // call Python code. finished() is skipped when nothing is new.
  void report_finished() {
    core::Pipeline::Finished done = pipeline_.take_finished();
    for (auto& [task, outcome] : done.failures) report(task, outcome);
    if (done.count) finished(done.count);
  }

  // Builds the report line from one of three sources. An early failure has its path, words and
  // exception in early_. An image failure makes them from the outcome's error. A missing class has
  // just the class name in early_, which becomes a KeyError.
  void report(const core::RowTask& task, const core::RowOutcome& outcome) {
    Object label = to_python(task.label);
    Object image_file, words, exception;
    using Failure = core::RowOutcome::Failure;
    if (outcome.failure == Failure::early) {
      Object kept = early_.item(label);
      early_.del_item(label);
      image_file = kept.item(0);
      words = kept.item(1);
      exception = kept.item(2);
    } else {
      // Reverses the file system encoding that produced the bytes, so names that are not valid
      // text survive the round trip.
      image_file = steal(PyUnicode_DecodeFSDefaultAndSize(
          task.path.data(), static_cast<Py_ssize_t>(task.path.size())));
      if (outcome.failure == Failure::image) {
        words = to_python(row_words::of(outcome.error));
        exception = row_exception(outcome.error, image_file);
      } else {
        Object kept = early_.item(label);
        early_.del_item(label);
        words = to_python(row_words::class_missing);
        exception = steal(PyObject_CallOneArg(PyExc_KeyError, kept.item(0).ptr()));
      }
    }
    // A row of an unknown class may fail on its image before the class matters. Its entry in
    // early_ was then not used above and is removed here, so that it does not outlive the row.
    if (task.class_label < 0 && outcome.failure != Failure::class_missing && early_.contains(label))
      early_.del_item(label);
    (task.train ? dropped_train : dropped_test) += 1;
    dropped(label, dropped_row_line(label, image_file.is_none() ? Handle() : Handle(image_file),
                                    words, exception));
  }

  Object dataset_path_;
  Object class_dict_;
  int num_shards_;
  core::Pipeline pipeline_;
  Object statistics_outputs_;
  Object early_;  // label -> what the glue knows of a failing row
};

// ---------------------------------------------------------------- convert

// Writes the files of a conversion under out_path.
class FileRun : public Run {
 public:
  // Opens the files of both splits before the first row, so a shard that receives no rows still
  // exists.
  FileRun(Handle meta_info, Handle out_path, int num_shards, int workers, Handle progress)
      : Run(meta_info, num_shards, outputs_, workers),
        out_path_(borrow(out_path)),
        progress_(borrow(progress)),
        stderr_(import_module("sys").attr("stderr"_id)) {
    // The order matters to shard_output: the train shards fill the first half of shards_ and the
    // test shards the second.
    for (bool train : {true, false})
      for (int k = 1; k <= num_shards; ++k) {
        Object path = os_.attr("path"_id).attr("join"_id)(out_path, shard_name(train, k, num_shards));
        shards_.push_back(open(path));
      }
  }

  // Must come before outputs_ is destroyed. Members go before the base destructor runs, so the
  // stop in ~Run would be too late for workers still writing.
  ~FileRun() override { stop(); }

  // Closes every file; the first error of a write or close is raised.
  void close() {
    std::string path;
    int error = outputs_.close(path);
    if (error) {
      // The CPython call builds its OSError from errno, so the saved code is put back first. The
      // file name comes from path, which outputs_.close fills.
      errno = error;
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError,
                                           steal(PyUnicode_DecodeFSDefault(path.c_str())).ptr());
      throw PythonError();
    }
  }

  Handle stream() const { return stderr_; }

 protected:
  int shard_output(bool train, long long shard) override {
    // With 4 shards per split shards_ holds 8 entries, and test shard 1 is entry 4 + 1 = 5, the
    // file test-00002-of-00004.tfrecord.
    return shards_[static_cast<std::size_t>((train ? 0 : shards_.size() / 2) + shard)];
  }
  int statistics_output(Handle class_name) override {
    Object statistics = os_.attr("path"_id).attr("join"_id)(out_path_, "statistics");
    // The directory appears with the first training row, and later classes find it there already.
    // The class name is checked before a path is made from it.
    os_.attr("makedirs"_id).call({statistics}, {{"exist_ok", true}});
    check_statistics_name(os_, class_name, statistics);
    Object path =
        steal(PyNumber_Add(os_.attr("path"_id).attr("join"_id)(out_path_, "statistics", class_name).ptr(),
                           to_python(".tfrecord").ptr()));
    return open(path);
  }
  void dropped(Handle, Handle line) override { write_line(stderr_, line); }
  void finished(long long count) override {
    // Called on the converting thread. An exception from the callback ends the conversion.
    if (!progress_.is_none()) progress_(to_python(count));
  }

 private:
  int open(Handle path) {
    Object raw = filesystem_path(path);
    const std::string target(PyBytes_AS_STRING(raw.ptr()));
    // Adding goes through the pipeline because workers may be committing rows to outputs_ at the
    // same moment.
    int output = pipeline().with_outputs([&] { return outputs_.add(target); });
    // A negative number means the file could not be opened. errno must still be the one left by
    // add(), so nothing that could change it belongs between the two.
    if (output < 0) {
      PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, path.ptr());
      throw PythonError();
    }
    return output;
  }

  core::FileOutputs outputs_;
  Object out_path_;
  Object progress_;
  Object stderr_;
  std::vector<int> shards_;
};

constexpr const char* convert_doc =
    "Convert a dataset as create_tfrecords does, on `workers` native threads (default: the\n"
    "machine's cores), into `num_shards` shards per split whose bytes depend only on the\n"
    "input. `progress`, if given, is called with the number of rows finished since its\n"
    "last call. With `shuffle_seed` (an int from 0 to 2**64 - 1) the selected rows are\n"
    "taken in an order drawn from that seed, and the k-th row of a split in that order\n"
    "goes to shard k modulo num_shards; by default rows keep the file order and go to\n"
    "shard label modulo num_shards. Returns the completed meta dictionary.";

Object convert_files(Handle meta_json, Handle dataset_csv, Handle out_path, int threads, int shards,
                     Handle progress, std::optional<std::uint64_t> seed);

// Numbers and seed are checked before a file is touched. Argument positions follow the parameter
// list in body(), where the "*" takes no slot: workers is 3, progress 5 and shuffle_seed 6.
Object convert(Frame& f) {
  Handle meta_json = f.arg(0), dataset_csv = f.arg(1), out_path = f.arg(2);
  const int threads = positive_int(f.arg(3), "workers", machine_cores());
  const int shards = positive_int(f.arg(4), "num_shards", 4);
  const std::optional<std::uint64_t> seed = shuffle_seed_of(f.arg(6));
  return convert_files(meta_json, dataset_csv, out_path, threads, shards, f.arg(5), seed);
}

Object convert_files(Handle meta_json, Handle dataset_csv, Handle out_path, int threads, int shards,
                     Handle progress, std::optional<std::uint64_t> seed) {
  Object os = import_module("os");
  // With assertions off a missing out_path is not an error, and makedirs below creates it.
  if (assertions_enabled() && !os.attr("path"_id).attr("isdir"_id)(out_path).truth())
    raise(PyExc_AssertionError);
  os.attr("makedirs"_id)
      .call({os.attr("path"_id).attr("join"_id)(out_path, "tfrecords")}, {{"exist_ok", true}});
  Object meta_info = read_meta(meta_json);
  // A Python dict keeps a key's position when its value is replaced, so setting the counts to None
  // here fixes their place before tfrecord_path. The real counts follow once the CSV is read.
  meta_info.set_item("num_training_images"_id, Py_None);
  meta_info.set_item("num_test_images"_id, Py_None);
  meta_info.set_item("tfrecord_path"_id, out_path);
  // These lookups discard their result: they raise KeyError for an incomplete meta file before the
  // CSV is read.
  meta_info.item("dataset_path"_id);
  meta_info.item("class_names"_id);
  CsvRows rows(dataset_csv);
  meta_info.set_item("num_training_images"_id, to_python(rows.train_count));
  meta_info.set_item("num_test_images"_id, to_python(rows.test_count));
  // Created after the CSV's flags were read, so a CSV that fails there leaves no shard files
  // behind.
  FileRun run(meta_info, out_path, shards, threads, progress);
  if (rows.unselected.size()) write_line(run.stream(), unselected_line(rows.unselected));
  if (seed) {
    for (const HeldRow& row : shuffled_rows(rows, *seed))
      run.row(row.label, row.class_name, row.image_name, row.train, row.place);
  } else {
    rows.each([&](Handle label, Handle class_name, Handle image_name, bool train) {
      run.row(label, class_name, image_name, train);
    });
  }
  // The order matters. finish() waits for the rows in flight and reports the failed ones, so
  // close() ends complete files and the dropped counts below are final.
  run.finish();
  run.close();
  if (run.dropped_train)
    write_line(run.stream(), pass_summary_line(true, run.dropped_train, rows.train_count));
  if (run.dropped_test)
    write_line(run.stream(), pass_summary_line(false, run.dropped_test, rows.test_count));
  return meta_info;
}

// ---------------------------------------------------------------- blocks

// Converts rows into buffers named like the files a conversion writes.
class BlockRun : public Run {
 public:
  // Starts with no outputs. They are added as rows ask for them, so a block holds just the shards
  // and classes it touches.
  BlockRun(Handle meta_info, int num_shards, int workers)
      : Run(meta_info, num_shards, outputs_, workers),
        num_shards_(num_shards),
        names_(steal(PyList_New(0))),
        dropped_(steal(PyList_New(0))) {}

  ~BlockRun() override { stop(); }

  // {name: bytes} for every output a row touched, and the dropped rows.
  Object result() {
    // Name i belongs to buffer i, which holds because add() extends both together. Call this after
    // finish(), when no worker writes to the buffers any more.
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
    // The maps are keyed by the shard number from 0, while the name takes shard + 1. A shard the
    // block asks for again reuses its buffer. Dropped rows count too, as the shard is asked for
    // before the image is looked at, so a buffer may stay empty.
    auto& known = train ? train_shards_ : test_shards_;
    auto found = known.find(shard);
    if (found != known.end()) return found->second;
    int output = add(to_python(shard_name(train, shard + 1, num_shards_)));
    known.emplace(shard, output);
    return output;
  }
  // Names are relative to the output directory and nothing is created on disk. The class "cat"
  // gives statistics/cat.tfrecord.
  int statistics_output(Handle class_name) override {
    check_statistics_name(os_, class_name, to_python("statistics"));
    return add(steal(PyNumber_Add(os_.attr("path"_id).attr("join"_id)("statistics", class_name).ptr(),
                                  to_python(".tfrecord").ptr())));
  }
  void dropped(Handle label, Handle line) override {
    check(PyList_Append(dropped_.ptr(), tuple_of({label, line}).ptr()));
  }

 private:
  // The name and the buffer must be added as a pair and in the same order, or result() would label
  // buffers wrongly.
  int add(Handle name) {
    check(PyList_Append(names_.ptr(), name.ptr()));
    return pipeline().with_outputs([&] { return outputs_.add(); });
  }

  core::MemoryOutputs outputs_;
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
  // Called for its effect on the class_names list rather than for the dictionary it returns, so
  // that the meta dictionary handed back has its names sorted.
  label_dict_of(meta_info.item("class_names"_id));
  meta_info.item("dataset_path"_id);
  CsvRows source(dataset_csv);
  meta_info.set_item("num_training_images"_id, to_python(source.train_count));
  meta_info.set_item("num_test_images"_id, to_python(source.test_count));
  Object rows = steal(PyList_New(0));
  // The item count differs by mode: five with a seed, four without. convert_block reads the mode
  // from that count.
  if (seed) {
    for (const HeldRow& row : shuffled_rows(source, *seed))
      check(PyList_Append(rows.ptr(), tuple_of({row.label, row.class_name, row.image_name,
                                                to_python(row.train), to_python(row.place)})
                                          .ptr()));
  } else {
    source.each([&](Handle label, Handle class_name, Handle image_name, bool train) {
      check(PyList_Append(rows.ptr(),
                          tuple_of({label, class_name, image_name, to_python(train)}).ptr()));
    });
  }
  return tuple_of({meta_info, rows, source.unselected});
}

constexpr const char* convert_block_doc =
    "Convert rows (as read_rows gives them, in its order) in this process: returns\n"
    "(outputs, dropped). outputs maps the relative name of every output file the rows\n"
    "touch to its framed records in the rows' order; dropped lists (label, report line).\n"
    "Concatenated over consecutive blocks, the outputs are convert's files.";

Object convert_block(Frame& f) {
  Handle meta_info = f.arg(0), rows = f.arg(1);
  const int shards = positive_int(f.arg(2), "num_shards", 4);
  // The number of workers is not a parameter here, as it does not affect the bytes.
  BlockRun run(meta_info, shards, machine_cores());
  for (Object row : iterate(rows)) {
    Object items = steal(PySequence_Tuple(row.ptr()));
    const Py_ssize_t size = PyTuple_GET_SIZE(items.ptr());
    if (size != 4 && size != 5)
      raise(PyExc_ValueError, "a row is (label, annotation_name, image_name, train[, place])");
    // -1 stands for no place and makes the row's label pick the shard.
    long long place = -1;
    if (size == 5) {
      place = PyLong_AsLongLong(items.item(4).ptr());
      if (place == -1 && PyErr_Occurred()) throw PythonError();
      // A negative place must be refused, because row() would take it as absent and silently
      // choose the shard by label.
      if (place < 0) raise(PyExc_ValueError, "a row's place must not be negative");
    }
    run.row(items.item(0), items.item(1), items.item(2), items.item(3).truth(), place);
  }
  // Must precede result(): the buffers and the dropped list are complete only when no row is in
  // flight.
  run.finish();
  return run.result();
}

// Registers the three Python functions. The default of 4 shards stands here and again as the
// fallback in positive_int, where it serves an explicit None, so the two must be changed together.
// A workers value of None becomes the core count in convert().
void body(Module& m) {
  m.def("convert", convert_doc,
        {"meta_json", "dataset_csv", "out_path", "*", Parameter("workers", none()),
         Parameter("num_shards", 4), Parameter("progress", none()),
         Parameter("shuffle_seed", none())},
        convert);
  m.def("read_rows", read_rows_doc,
        {"meta_json", "dataset_csv", "*", Parameter("shuffle_seed", none())}, read_rows);
  m.def("convert_block", convert_block_doc, {"meta_info", "rows", "*", Parameter("num_shards", 4)},
        convert_block);
}

}  // namespace

TAVRO_MODULE(engine, body)

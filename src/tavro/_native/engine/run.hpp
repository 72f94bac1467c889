// One conversion run, whatever its outputs: prepares the table's rows for the
// pipeline's workers and reports the rows that fail.
#pragma once

#include "tavro/_native/support.hpp"
// Python.h first (through support.hpp): it sets feature macros.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

#include "tavro/_native/conversion.hpp"
#include "tavro/_native/engine/dataset.hpp"
#include "tavro/_native/engine/image_options.hpp"
#include "tavro/_native/image_root.hpp"
#include "tavro/_native/row_core.hpp"
#include "tavro/_native/row_pipeline.hpp"

namespace tavro::engine {

// A name with a NUL character, which no file name holds.
inline bool holds_nul(Handle name) {
  if (!PyUnicode_Check(name.ptr())) return false;
  Py_ssize_t at = PyUnicode_FindChar(name.ptr(), 0, 0, PyUnicode_GET_LENGTH(name.ptr()), 1);
  if (at == -2) throw PythonError();
  return at >= 0;
}

// The workers of a run; a thread the system refuses is a Python error.
inline core::Pipeline start_pipeline(core::Outputs& outputs, int workers) {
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
        dataset_path_(required(meta_info.getitem("dataset_path"_id))),
        class_dict_(label_dict_of(required(meta_info.getitem("class_names"_id)))),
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

  // Converts the table's rows in table order, reporting rows as they are
  // done. A shuffled row holds its place among its split's rows, which picks
  // its shard.
  void convert(const RowTable& table) {
    const std::size_t count = table.rows.size();
    std::vector<core::RowTask> batch;
    batch.reserve(std::min(count, batch_rows));
    for (std::size_t at = 0; at < count;) {
      batch.clear();
      try {
        for (; at < count && batch.size() < batch_rows; ++at)
          batch.push_back(prepare(table, table.rows[at]));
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
      Object message = required(value_of(extension_message).call_method("format"_id, image_file));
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
      required(early_.setitem(to_python(task.position), tuple_of({name})));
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
    if (!failed) required(statistics_outputs_.setitem(name, to_python(output)));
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
    PyObject* joined = PyObject_CallMethod(required(os_.getattr("path"_id)).ptr(), "join", "OOO",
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
      image_file = required(os_.getattr("path"_id).call_method(
          "join"_id, dataset_path_, table.python(class_name), table.python(image_name)));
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
    required(early_.setitem(to_python(task.position),
                            tuple_of({image_file ? image_file.ptr() : Py_None,
                                      to_python(reason).ptr(), exception.ptr()})));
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
      Object kept = required(early_.getitem(position));
      required(early_.delitem(position));
      image_file = borrow(PyTuple_GET_ITEM(kept.ptr(), 0));
      reason = borrow(PyTuple_GET_ITEM(kept.ptr(), 1));
      exception = borrow(PyTuple_GET_ITEM(kept.ptr(), 2));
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
          name = borrow(PyTuple_GET_ITEM(required(early_.getitem(position)).ptr(), 0));
          required(early_.delitem(position));
        }
        reason = to_python(row_reason::class_missing);
        exception = steal(PyObject_CallOneArg(PyExc_KeyError, name.ptr()));
      }
    }
    if (task.class_label < 0 && outcome.failure != Failure::class_missing) {
      missing_classes_.erase(task.position);
      if (required(early_.has(position))) required(early_.delitem(position));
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

}  // namespace tavro::engine

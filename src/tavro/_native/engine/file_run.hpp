// A conversion into files: the run that writes each output through the layout
// module's Staging, and convert's steps from the meta file to the commit.
#pragma once

#include "tavro/_native/support.hpp"
// Python.h first (through support.hpp): it sets feature macros.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tavro/_native/conversion.hpp"
#include "tavro/_native/engine/dataset.hpp"
#include "tavro/_native/engine/image_options.hpp"
#include "tavro/_native/engine/run.hpp"
#include "tavro/_native/engine/shuffled_rows.hpp"

namespace tavro::engine {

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
        stderr_(required(import_module("sys").getattr("stderr"_id))),
        names_(steal(PyList_New(0))),
        dropped_rows_(required(layout_.call_method(
            "DroppedRows"_id,
            required(staging_.call_method("path"_id, layout_.getattr("DROPPED_ROWS_FILE"_id)))))),
        report_(steal(PyList_New(0))) {
    for (const char* split : {"train", "test"})
      for (int k = 1; k <= num_shards; ++k)
        shards_.push_back(open(required(layout_.call_method("shard_name"_id, split, k, num_shards))));
  }

  // Closes every file; the first error of a write or close is raised.
  void close() {
    std::string path;
    if (int error = outputs_.close(path)) raise_output_error(error, path);
  }

  Handle stream() const { return stderr_; }

  // Puts the files in place and writes the completion record.
  void commit(Handle arguments, Handle label_map, Handle unselected) {
    Object files = steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names_.ptr()); ++i) {
      const core::FileOutputs::Summary& summary = outputs_.summary(static_cast<int>(i));
      char crc[9];
      std::snprintf(crc, sizeof crc, "%08x", summary.crc32c);
      Object file = required(
          dict_with({{"name"_id, PyList_GET_ITEM(names_.ptr(), i)},
                     {"records"_id, to_python(summary.records)},
                     {"bytes"_id, to_python(static_cast<long long>(summary.bytes))},
                     {"crc32c"_id, to_python(crc)}}));
      check(PyList_Append(files.ptr(), file.ptr()));
    }
    // the dropped-rows file is whole once the rows in neither pass follow
    required(dropped_rows_.call_method("add_unselected"_id, unselected));
    check(PyList_Append(files.ptr(), required(dropped_rows_.call_method("close"_id)).ptr()));
    required(staging_.getattr("commit"_id)
                 .invoke_with({files}, {{"arguments"_id, arguments},
                                        {"label_map"_id, label_map},
                                        {"dropped_rows"_id, dropped_rows_}}));
  }

 protected:
  int shard_output(bool train, long long shard) override {
    return shards_[static_cast<std::size_t>((train ? 0 : shards_.size() / 2) + shard)];
  }
  int statistics_output(Handle class_name) override {
    Object statistics =
        required(os_.getattr("path"_id).call_method("join"_id, out_path_, "statistics"));
    check_statistics_name(os_, class_name, statistics);
    // a name that is no path component fails here, as in the reference
    required(os_.getattr("path"_id).call_method("join"_id, statistics, class_name));
    return open(required(layout_.call_method("statistics_name"_id, class_name)));
  }
  void dropped(Handle outcome) override {
    if (report_rows_) check(PyList_Append(report_.ptr(), outcome.ptr()));
    required(dropped_rows_.call_method("add"_id, outcome));
  }
  // The lines of a report in one write: a stream's write and flush cost more
  // than a line's text.
  void reported() override {
    if (!PyList_GET_SIZE(report_.ptr())) return;
    Object lines =
        required(builtin("map").invoke(layout_.getattr("dropped_row_line"_id), report_));
    write_line(stderr_, required(value_of("\n").call_method("join"_id, lines)));
    check(PyList_SetSlice(report_.ptr(), 0, PY_SSIZE_T_MAX, nullptr));
  }
  void finished(long long count) override {
    if (!progress_.is_none()) required(progress_.invoke(count));
  }
  void output_failed() override {
    std::string path;
    raise_output_error(outputs_.error(path), path);
  }

 private:
  // Opens the staged file of the output named `name`.
  int open(Handle name) {
    Object path = required(staging_.call_method("path"_id, name));
    Object raw = filesystem_path(path);
    const std::string target(PyBytes_AS_STRING(raw.ptr()));
    int error = 0;
    int output = add_output([&] {
      int added = outputs_.add(target);
      error = errno;
      return added;
    });
    if (output < 0) raise_os_error(error, path);
    check(PyList_Append(names_.ptr(), name.ptr()));
    return output;
  }
  // The error of an output, named by the path the core holds.
  [[noreturn]] static void raise_output_error(int error, const std::string& path) {
    raise_os_error(error, steal(PyUnicode_DecodeFSDefault(path.c_str())));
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

// What convert takes besides its three paths.
struct ConvertSettings {
  int workers;
  int num_shards;
  ImageOptions image;
  std::optional<std::uint64_t> shuffle_seed;
  bool report_rows;
  Handle progress;  // None, or called with the rows finished since its last call
  Handle on_total;  // None, or called once with the rows to convert
};

// The output folder, made with its parents when missing (as the command line's
// convert makes it); a path that is not a folder is refused by name.
inline void make_output_folder(Handle os, Handle out_path) {
  Object path = required(os.getattr("path"_id));
  if (required(required(path.call_method("isdir"_id, out_path)).is_true())) return;
  if (required(required(path.call_method("exists"_id, out_path)).is_true()))
    raise_os_error(ENOTDIR, out_path);
  required(os.getattr("makedirs"_id).invoke_with({out_path}, {{"exist_ok"_id, Py_True}}));
}

// Rows of a shuffled run taken from the scratch file at a time.
constexpr std::size_t shuffled_window = 8192;

inline Object convert_files(Handle meta_json, Handle dataset_csv, Handle out_path,
                            const ConvertSettings& settings) {
  const int shards = settings.num_shards;
  const ImageOptions& options = settings.image;
  const std::optional<std::uint64_t>& seed = settings.shuffle_seed;
  const bool report_rows = settings.report_rows;
  Handle on_total = settings.on_total;
  Object os = import_module("os");
  make_output_folder(os, out_path);
  Object meta_info = read_meta(meta_json);
  required(meta_info.setitem("num_training_images"_id, Py_None));
  required(meta_info.setitem("num_test_images"_id, Py_None));
  required(meta_info.setitem("tfrecord_path"_id, out_path));
  required(meta_info.getitem("dataset_path"_id));
  // a name the output cannot hold is refused before anything is written
  Object class_names = required(meta_info.getitem("class_names"_id));
  required(import_module("tavro.data_feeder.naming").call_method("check_class_names"_id, class_names));
  Object layout = import_module("tavro.data_feeder.layout");
  // every shard and statistics file stays open for the whole run
  required(layout.call_method("reserve_open_files"_id,
                              2LL * shards + static_cast<long long>(required(class_names.length()))));
  // Only what decides the output: the record is as reproducible as the files.
  Object arguments = required(layout.getattr("run_arguments"_id).invoke_with(
      {meta_json, dataset_csv},
      {{"converter"_id, to_python("engine")},
       {"num_shards"_id, to_python(shards)},
       {"shuffle_seed"_id, seed ? steal(PyLong_FromUnsignedLongLong(*seed)) : none()},
       {"jpeg_quality"_id, to_python(options.jpeg_quality)},
       {"max_image_pixels"_id, limit_value(options.max_pixels)},
       {"max_image_bytes"_id, limit_value(options.max_file_bytes)},
       {"max_jpeg_scans"_id, limit_value(static_cast<unsigned long long>(options.max_scans))}}));
  // recorded when set only: an earlier record stays as it was
  if (options.follow_outside_links)
    required(arguments.setitem("follow_outside_links"_id, Py_True));
  // The lock is taken before the CSV is read: a second run refuses at once.
  with_block(required(layout.call_method("Staging"_id, out_path)), [&](Handle staging) {
    CsvRows rows(dataset_csv);
    RowTable table;
    // The counts are known once the CSV is read: before any row is converted
    // when shuffled, else when its last chunk comes (with the first, for a
    // file of one chunk).
    bool announced = false;
    auto announce = [&](Handle stream) {
      if (announced || !rows.complete()) return;
      announced = true;
      required(meta_info.setitem("num_training_images"_id, to_python(rows.train_count)));
      required(meta_info.setitem("num_test_images"_id, to_python(rows.test_count)));
      if (!on_total.is_none()) required(on_total.invoke(rows.train_count + rows.test_count));
      if (report_rows && PyList_GET_SIZE(rows.unselected.ptr()))
        write_line(stream, required(layout.call_method("unselected_line"_id, rows.unselected)));
    };
    // Shuffled, every row is read (into a scratch file) before the first is
    // converted; in file order, rows are converted a slice at a time as they
    // are read.
    std::optional<ShuffledRows> shuffled;
    if (seed) {
      shuffled.emplace();
      while (rows.next(table)) {
        shuffled->add(table);
        table.clear();
      }
      shuffled->shuffle(*seed);
    } else {
      rows.next(table);
    }
    FileRun run(meta_info, out_path, staging, shards, settings.workers, settings.progress, options,
                report_rows);
    announce(run.stream());
    if (seed) {
      while (shuffled->next(table, shuffled_window)) run.convert(table);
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
    required(meta_info.setitem("num_training_images"_id,
                               to_python(rows.train_count - run.dropped_train)));
    required(meta_info.setitem("num_test_images"_id, to_python(rows.test_count - run.dropped_test)));
    required(meta_info.setitem("num_training_rows"_id, to_python(rows.train_count)));
    required(meta_info.setitem("num_test_rows"_id, to_python(rows.test_count)));
    run.commit(arguments, label_dict_of(required(meta_info.getitem("class_names"_id))),
               rows.unselected);
    if (report_rows && run.dropped_train)
      write_line(run.stream(), required(layout.call_method("pass_summary_line"_id, true,
                                                           run.dropped_train, rows.train_count)));
    if (report_rows && run.dropped_test)
      write_line(run.stream(), required(layout.call_method("pass_summary_line"_id, false,
                                                           run.dropped_test, rows.test_count)));
  });
  return meta_info;
}

}  // namespace tavro::engine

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
  if (os.attr("path"_id).attr("isdir"_id)(out_path).truth()) return;
  if (os.attr("path"_id).attr("exists"_id)(out_path).truth()) {
    errno = ENOTDIR;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, out_path.ptr());
    throw PythonError();
  }
  os.attr("makedirs"_id).call({out_path}, {{"exist_ok", true}});
}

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
    FileRun run(meta_info, out_path, staging, shards, settings.workers, settings.progress, options,
                report_rows);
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


}  // namespace tavro::engine

// A conversion of rows into buffers, for a pipeline that runs elsewhere: the
// run, and the rows and images it takes from Python.
#pragma once

#include "tavro/_native/support.hpp"
// Python.h first (through support.hpp): it sets feature macros.
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tavro/_native/conversion.hpp"
#include "tavro/_native/engine/dataset.hpp"
#include "tavro/_native/engine/image_options.hpp"
#include "tavro/_native/engine/run.hpp"

namespace tavro::engine {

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
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(names_.ptr()); ++i) {
      const std::string& bytes = outputs_.buffers[static_cast<std::size_t>(i)];
      required(outputs.setitem(PyList_GET_ITEM(names_.ptr(), i),
                               steal(PyBytes_FromStringAndSize(
                                   bytes.data(), static_cast<Py_ssize_t>(bytes.size())))));
    }
    return tuple_of({outputs, dropped_});
  }

 protected:
  int shard_output(bool train, long long shard) override {
    auto& known = train ? train_shards_ : test_shards_;
    auto found = known.find(shard);
    if (found != known.end()) return found->second;
    int output = add(required(
        layout_.call_method("shard_name"_id, train ? "train" : "test", shard + 1, num_shards_)));
    known.emplace(shard, output);
    return output;
  }
  int statistics_output(Handle class_name) override {
    check_statistics_name(os_, class_name, to_python("statistics"));
    required(os_.getattr("path"_id).call_method("join"_id, "statistics", class_name));
    return add(required(layout_.call_method("statistics_name"_id, class_name)));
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

// Converts the rows of a block in their order; returns (outputs, dropped).
inline Object convert_rows(BlockRun& run, Handle rows) {
  const NameCodec codec;
  RowTable table;
  // a table of a few thousand rows at a time: a block may be any iterable
  constexpr std::size_t table_rows = 4096;
  Loop loop(rows);
  while (Object row = loop.next()) {
    Object items = steal(PySequence_Tuple(row.ptr()));
    const Py_ssize_t size = PyTuple_GET_SIZE(items.ptr());
    if (size != 4 && size != 5)
      raise(PyExc_ValueError, "a row is (label, annotation_name, image_name, train[, place])");
    RowTable::Row held;
    held.label = PyLong_AsLongLong(PyTuple_GET_ITEM(items.ptr(), 0));
    if (held.label == -1 && PyErr_Occurred()) throw PythonError();
    if (size == 5) {
      held.place = PyLong_AsLongLong(PyTuple_GET_ITEM(items.ptr(), 4));
      if (held.place == -1 && PyErr_Occurred()) throw PythonError();
      if (held.place < 0) raise(PyExc_ValueError, "a row's place must not be negative");
    }
    held.class_name = table.add_name(codec, PyTuple_GET_ITEM(items.ptr(), 1));
    held.image_name = table.add_name(codec, PyTuple_GET_ITEM(items.ptr(), 2));
    held.train = check(PyObject_IsTrue(PyTuple_GET_ITEM(items.ptr(), 3))) != 0;
    table.rows.push_back(held);
    if (table.rows.size() == table_rows) {
      run.convert(table);
      table.clear();
    }
  }
  if (loop.failed()) throw PythonError();
  run.convert(table);
  run.finish();
  return run.result();
}

// Fills `source` with the images of convert_block_bytes' `images` dict: bytes,
// or the errno of a read that failed. Returns the copy of the dict whose bytes
// the workers read in place, for the run to hold, whatever the caller does
// with the dict meanwhile.
inline Object memory_images(Handle images, core::MemoryImages& source) {
  if (!PyDict_Check(images.ptr())) raise(PyExc_TypeError, "images must be a dict");
  Object held = steal(PyDict_Copy(images.ptr()));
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
  return held;
}

}  // namespace tavro::engine

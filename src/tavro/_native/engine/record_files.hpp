// The TFRecord file tools of the engine module: the framing walk that counts a
// file's records, and CRC-32C over bytes and over a whole file.
#pragma once

#include "tavro/_native/support.hpp"
// Python.h first (through support.hpp): it sets feature macros.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "tavro/_native/arguments.hpp"
#include "tavro/_native/conversion.hpp"
#include "tavro/_native/tfrecord.hpp"

namespace tavro::engine {

using namespace tavro::native;
namespace core = tavro::core;

// Checks TFRecord framing and computes CRC-32C for Python callers, with the parsing and checksum
// work done by the core functions. Each function reads its arguments from the call's frame by
// parameter name, and hands plain bytes or a file-system path to the core. File reads run without
// the interpreter lock, and their error codes become Python exceptions once it is held again.
inline constexpr const char* scan_records_doc =
    "Return the number of records in the TFRecord file at `path`, found by walking its\n"
    "framing: every length must match its checksum and fit in the file, so a damaged or\n"
    "crafted file is refused here, with ValueError naming the file and the byte offset,\n"
    "before a reader meets it (its `records` and `offset` say where). With `data`, those bytes are walked and `path` only names\n"
    "them. The records' own checksums are left to the reader.";

inline constexpr auto scan_records_parameters = parameters({"path", "*", {"data", nullptr}});

// Both sources fill the same `broken` and `records`, so the error handling below serves either.
// In-memory bytes are walked with the interpreter lock held.
inline Object scan_records(Frame& f) {
  constexpr const auto& p = scan_records_parameters;
  Handle path = f.arg(p["path"]), data = f.arg(p["data"]);
  core::FramingError broken;
  long long records = 0;
  int error = 0;
  if (!data.is_none()) {
    Py_buffer view;
    check(PyObject_GetBuffer(data.ptr(), &view, PyBUF_SIMPLE));
    const auto* bytes = static_cast<const unsigned char*>(view.buf);
    // The callback copies a 12-byte header without a bounds check, so it relies on the walk asking
    // only for offsets with 12 bytes left in the view.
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
    // Declared after `raw`, so it is destroyed first and the lock is held again when `raw` drops
    // its reference.
    GilReleased released;
    broken = core::scan_record_file(PyBytes_AS_STRING(raw.ptr()), records, error);
  }
  // Stays 0 when `data` was given. A failed read is raised ahead of any framing error.
  if (error) raise_os_error(error, path);
  if (broken) {
    PyErr_Format(PyExc_ValueError, "%S: %s at byte offset %llu", path.ptr(), broken.what.c_str(),
                 static_cast<unsigned long long>(broken.offset));
    // what a checker needs to read the whole records ahead of the break
    Object error = take_raised();
    // The formatted exception is taken back from the interpreter so that attributes can be set on
    // it, then raised again.
    required(error.setattr("records"_id, to_python(records)));
    required(error.setattr("offset"_id, to_python(static_cast<long long>(broken.offset))));
    raise_object(error.ptr());
  }
  return to_python(records);
}

inline constexpr const char* crc32c_doc =
    "Return the CRC-32C of `data` following bytes whose CRC-32C is `value`, as an int.";

inline constexpr auto crc32c_parameters = parameters({"data", {"value", 0}});

// Checksums chain: crc32c(b"b", crc32c(b"a")) equals crc32c(b"ab").
inline Object crc32c(Frame& f) {
  constexpr const auto& p = crc32c_parameters;
  Py_buffer view;
  check(PyObject_GetBuffer(f.arg(p["data"]).ptr(), &view, PyBUF_SIMPLE));
  unsigned long long value = PyLong_AsUnsignedLongLong(f.arg(p["value"]).ptr());
  // The all-ones result is also a valid integer, so only a pending exception marks failure.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    // A Py_buffer has no destructor, so it is released by hand before the throw.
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

inline constexpr const char* file_crc32c_doc = "Return the CRC-32C of the whole file at `path`, as an int.";

inline constexpr auto file_crc32c_parameters = parameters({"path"});

inline Object file_crc32c(Frame& f) {
  Handle path = f.arg(file_crc32c_parameters["path"]);
  Object raw = filesystem_path(path);
  std::uint32_t crc = 0;
  int error;
  {
    GilReleased released;
    error = core::file_crc32c(PyBytes_AS_STRING(raw.ptr()), crc);
  }
  // `crc` is used only when the error code is 0.
  if (error) raise_os_error(error, path);
  return steal(PyLong_FromUnsignedLong(crc));
}

}  // namespace tavro::engine

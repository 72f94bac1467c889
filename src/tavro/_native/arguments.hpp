// Arguments of the native modules' functions: a def line kept as a table that
// the binding and the function body share, so that a body takes an argument
// by its name; the whole-number checks; and the machine's cores, the default
// count of worker threads.
#pragma once

#include "tavro/_native/support.hpp"
// Python.h first (through support.hpp): it sets feature macros.
#include <sched.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <optional>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

namespace tavro::native {

// The cores this process may run on.
inline int machine_cores() {
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) return std::max(1, CPU_COUNT(&cpus));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

// A whole number from `low` to `high`: an int, or what operator.index takes,
// but never a bool. None gives the fallback, where there is one.
inline unsigned long long whole_number(Handle value, const char* what, unsigned long long low,
                                       unsigned long long high,
                                       std::optional<unsigned long long> fallback = std::nullopt) {
  if (value.is_none() && fallback) return *fallback;
  if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
    PyErr_Format(PyExc_TypeError, "%s must be an int, not %s", what, Py_TYPE(value.ptr())->tp_name);
    throw PythonError();
  }
  Object number = steal(PyNumber_Index(value.ptr()));
  int overflow = 0;
  const long long small = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
  if (small == -1 && PyErr_Occurred()) throw PythonError();
  unsigned long long whole = static_cast<unsigned long long>(small);
  bool in_range = !overflow && small >= 0;
  if (overflow > 0) {  // past 2**63: an unsigned 64-bit number may still hold it
    whole = PyLong_AsUnsignedLongLong(number.ptr());
    in_range = !(whole == ULLONG_MAX && PyErr_Occurred());
    PyErr_Clear();
  }
  if (!in_range || whole < low || whole > high) {
    if (high == ULLONG_MAX)
      PyErr_Format(PyExc_ValueError, "%s must be an int of at least %llu, not %R", what, low,
                   value.ptr());
    else
      PyErr_Format(PyExc_ValueError, "%s must be an int from %llu to %llu, not %R", what, low,
                   high, value.ptr());
    throw PythonError();
  }
  return whole;
}

// The largest count of threads or shards a run takes.
inline constexpr unsigned long long max_count = 1ULL << 16;

// A count of workers or shards, from 1 to max_count.
inline int count_of(Handle value, const char* what, int fallback) {
  return static_cast<int>(whole_number(value, what, 1, max_count, static_cast<unsigned long long>(fallback)));
}

// One entry of a def line: a name, "*", or a name with its default (None, a
// bool or an int).
struct ParameterEntry {
  enum Kind : unsigned char { required, none_default, bool_default, int_default };
  constexpr ParameterEntry(const char* name) : name(name) {}  // NOLINT: the common case
  constexpr ParameterEntry(const char* name, std::nullptr_t) : name(name), kind(none_default) {}
  template <class T>
  constexpr ParameterEntry(const char* name, T value)
      : name(name),
        kind(std::is_same_v<T, bool> ? bool_default : int_default),
        value(static_cast<long long>(value)) {}
  const char* name;
  Kind kind = required;
  long long value = 0;

  Parameter parameter() const {
    switch (kind) {
      case none_default:
        return Parameter(name, none());
      case bool_default:
        return Parameter(name, value != 0);
      case int_default:
        return Parameter(name, value);
      case required:
        break;
    }
    return Parameter(name);
  }
};

template <std::size_t N>
struct ParameterTable {
  constexpr explicit ParameterTable(const ParameterEntry (&entries)[N])
      : ParameterTable(entries, std::make_index_sequence<N>()) {}
  template <std::size_t... I>
  constexpr ParameterTable(const ParameterEntry (&entries)[N], std::index_sequence<I...>)
      : entries{entries[I]...} {}

  ParameterEntry entries[N];

  // Where the argument `name` sits in a Frame; a name the def line lacks does
  // not compile.
  consteval std::size_t operator[](std::string_view name) const {
    std::size_t slot = 0;
    for (const ParameterEntry& entry : entries) {
      if (std::string_view(entry.name) == name) return slot;
      if (std::string_view(entry.name) != "*") ++slot;
    }
    throw "no such parameter";
  }
};

template <std::size_t N>
consteval ParameterTable<N> parameters(const ParameterEntry (&entries)[N]) {
  return ParameterTable<N>(entries);
}

namespace detail {
template <std::size_t N, std::size_t... I>
bool define_from(const Module& m, const char* name, const char* doc, const ParameterTable<N>& table,
                 Body body, std::index_sequence<I...>) {
  return m.define(name, doc, {table.entries[I].parameter()...}, body);
}
}  // namespace detail

// `def name(...)` with the def line of `table`; false with the error set.
template <std::size_t N>
bool define(const Module& m, const char* name, const char* doc, const ParameterTable<N>& table,
            Body body) {
  return detail::define_from(m, name, doc, table, body, std::make_index_sequence<N>());
}

}  // namespace tavro::native

// References and errors: borrowed and owned objects, Python exceptions carried
// through C++, and the names a module's code reads.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <initializer_list>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tavro/_native/support/state.hpp"

namespace tavro::native {

// ---------------------------------------------------------------- errors

// The Python exception that is being raised, taken out of the interpreter so
// that C++ code unwinding on its way out cannot disturb it. Unwinding costs
// microseconds: a function body that can end where it fails returns raised()
// instead, and a throw is kept for errors that must cross C++ frames.
class PythonError : public std::exception {
 public:
  PythonError() {
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = PyErr_GetRaisedException();
#else
    PyErr_Fetch(&type_, &value_, &trace_);
#endif
  }
  PythonError(const PythonError& other) : PythonError(other.copy()) {}
  PythonError(PythonError&& other) noexcept { take(other); }
  PythonError& operator=(const PythonError&) = delete;
  ~PythonError() override { clear(); }

  const char* what() const noexcept override { return "a Python exception was raised"; }

  // Hands the exception back to the interpreter; the object is empty afterwards.
  void restore() {
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(std::exchange(exc_, nullptr));
#else
    PyErr_Restore(std::exchange(type_, nullptr), std::exchange(value_, nullptr),
                  std::exchange(trace_, nullptr));
#endif
  }

  // True when the exception is an instance of type (or of a subclass).
  bool matches(PyObject* type) const {
#if PY_VERSION_HEX >= 0x030C0000
    return exc_ && PyErr_GivenExceptionMatches(exc_, type);
#else
    return type_ && PyErr_GivenExceptionMatches(type_, type);
#endif
  }

 private:
  PythonError(int) {}
  PythonError copy() const {
    PythonError result(0);
#if PY_VERSION_HEX >= 0x030C0000
    result.exc_ = Py_XNewRef(exc_);
#else
    result.type_ = Py_XNewRef(type_);
    result.value_ = Py_XNewRef(value_);
    result.trace_ = Py_XNewRef(trace_);
#endif
    return result;
  }
  void take(PythonError& other) {
#if PY_VERSION_HEX >= 0x030C0000
    exc_ = std::exchange(other.exc_, nullptr);
#else
    type_ = std::exchange(other.type_, nullptr);
    value_ = std::exchange(other.value_, nullptr);
    trace_ = std::exchange(other.trace_, nullptr);
#endif
  }
  void clear() {
#if PY_VERSION_HEX >= 0x030C0000
    Py_CLEAR(exc_);
#else
    Py_CLEAR(type_);
    Py_CLEAR(value_);
    Py_CLEAR(trace_);
#endif
  }
#if PY_VERSION_HEX >= 0x030C0000
  PyObject* exc_ = nullptr;
#else
  PyObject* type_ = nullptr;
  PyObject* value_ = nullptr;
  PyObject* trace_ = nullptr;
#endif
};

// Throws the pending Python exception when a C API call reported failure.
inline PyObject* check(PyObject* result) {
  if (result == nullptr) throw PythonError();
  return result;
}
inline int check(int status) {
  if (status < 0) throw PythonError();
  return status;
}

// `raise value` as the interpreter sets it: an exception instance as it is, an
// exception class instantiated with no arguments, anything else a TypeError.
inline void set_raised(PyObject* value) {
  if (PyExceptionInstance_Check(value)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
  } else if (PyExceptionClass_Check(value)) {
    PyErr_SetNone(value);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
}

// Raises through the C++ frames in between, to the nearest `guarded`.
[[noreturn]] inline void raise(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  throw PythonError();
}
[[noreturn]] inline void raise(PyObject* type, PyObject* value) {
  PyErr_SetObject(type, value);
  throw PythonError();
}
// Raises the exception type itself, with no argument (`raise AssertionError`).
[[noreturn]] inline void raise(PyObject* type) {
  PyErr_SetNone(type);
  throw PythonError();
}
[[noreturn]] inline void raise_object(PyObject* value) {
  set_raised(value);
  throw PythonError();
}

// The boundary with the interpreter: nothing C++ escapes, a Python error is
// restored exactly once, and a failure is reported the way the API expects.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (PythonError& error) {
    error.restore();
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
  } catch (const std::exception& error) {
    PyErr_SetString(PyExc_SystemError, error.what());
  } catch (...) {
    PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
  }
  return nullptr;
}

// ---------------------------------------------------------------- names

// An interned string for a name made at run time, one per text and module
// state. Borrowed: the module state holds it. Null with the error set when it
// cannot be had.
inline PyObject* find_name(std::string_view text) {
  ModuleState* state = current_state();
  if (state == nullptr) return nullptr;
  std::string key(text);
  auto found = state->interned.find(key);
  if (found != state->interned.end()) return found->second;
  PyObject* name = PyUnicode_InternFromString(key.c_str());
  if (name != nullptr) state->interned.emplace(std::move(key), name);
  return name;
}

// The literal's string in the current module state; raises when it cannot be had.
inline PyObject* Name::ptr() const {
  PyObject* object = get();
  if (object == nullptr) throw PythonError();
  return object;
}

template <std::size_t N>
struct NameText {
  constexpr NameText(const char (&text)[N]) { std::copy_n(text, N, this->text); }  // NOLINT
  char text[N];
};

template <NameText T>
inline const NameSlot name_slot{T.text, sizeof(T.text) - 1, detail::next_name_index(),
                                sizeof(T.text) > 2 && T.text[0] == '_' && T.text[1] == '_'};

template <NameText T>
constexpr Name operator""_id() {
  return Name(&name_slot<T>);
}

// ---------------------------------------------------------------- references

class Object;

// A borrowed reference: valid while somebody else holds the object.
class Handle {
 public:
  Handle() = default;
  Handle(PyObject* ptr) : ptr_(ptr) {}     // NOLINT: borrowing is the common case
  Handle(Name name) : ptr_(name.ptr()) {}  // NOLINT: the literal's string
  PyObject* ptr() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  bool is(Handle other) const { return ptr_ == other.ptr_; }
  bool is_none() const { return ptr_ == Py_None; }
  Handle type() const { return reinterpret_cast<PyObject*>(Py_TYPE(ptr_)); }

  // The operations, failures reported as a value: an empty Object, or -1
  // where the answer is a count or a truth value, with the Python error set.
  // An empty handle stands for the failure of the step that made it and is
  // passed on untouched, so that `f.lookup("os"_id).getattr("environ"_id)`
  // needs one check at the end. Arguments are another matter: C++ computes
  // them all before the call, so a step that can run Python code must not be
  // an argument beside one that may have failed. Unwinding costs
  // microseconds; these cost nothing.
  Object getattr(Name name) const;
  Object getattr(Handle name) const;
  Object getitem(Handle key) const;
  int setattr(Name name, Handle value) const;
  int setitem(Handle key, Handle value) const;
  int delitem(Handle key) const;
  int has(Handle value) const;  // `value in self`
  Py_ssize_t length() const;
  int is_true() const;
  int eq(Handle other) const;  // `self == other`, by truth value
  int ne(Handle other) const;
  Object to_str() const;
  template <class... Args>
  Object invoke(Args&&... args) const;
  // `self.name(args...)`, without making the bound method.
  template <class... Args>
  Object call_method(Name name, Args&&... args) const;
  Object invoke_with(std::initializer_list<Handle> args,
                     std::initializer_list<struct Keyword> keywords) const;

 protected:
  PyObject* ptr_ = nullptr;
};

// An owned reference, released when the Object goes. An empty Object returned
// by a function body means the Python error it set.
class Object : public Handle {
 public:
  Object() = default;
  Object(const Object& other) : Handle(Py_XNewRef(other.ptr_)) {}
  Object(Object&& other) noexcept : Handle(std::exchange(other.ptr_, nullptr)) {}
  Object& operator=(Object other) noexcept {
    std::swap(ptr_, other.ptr_);
    return *this;
  }
  ~Object() { Py_XDECREF(ptr_); }

  // Gives the reference away, to a caller of the C API that steals it.
  PyObject* release() { return std::exchange(ptr_, nullptr); }

  friend Object steal(PyObject* ptr);
  friend Object own(PyObject* ptr);
  friend Object borrow(Handle handle);

 private:
  explicit Object(PyObject* ptr) : Handle(ptr) {}
};

// Takes over a new reference returned by the C API; null means an exception.
inline Object steal(PyObject* ptr) { return Object(check(ptr)); }
// Takes over a new reference without raising: an empty Object stands for the
// error the C API set (or, where a caller says so, for nothing found).
inline Object own(PyObject* ptr) { return Object(ptr); }
// Takes a new reference to an object somebody else holds.
inline Object borrow(Handle handle) { return Object(Py_XNewRef(handle.ptr())); }

// Sets a Python exception and gives the empty result that reports it, for a
// function body to `return raised(...)` without unwinding.
inline Object raised(PyObject* type, const char* message) {
  PyErr_SetString(type, message);
  return Object();
}
// An empty value is the failure of the step that made it, already set.
inline Object raised(Handle value) {
  if (value) set_raised(value.ptr());
  return Object();
}

inline Object none() { return borrow(Py_None); }

// ---------------------------------------------------------------- values

// A C++ value as a Python object, empty with the error set when it cannot be made.
inline Object value_of(Handle value) { return borrow(value); }
inline Object value_of(PyObject* value) { return borrow(value); }
inline Object value_of(Name name) { return borrow(name.get()); }
inline Object value_of(const Object& value) { return value; }
inline Object value_of(bool value) { return borrow(value ? Py_True : Py_False); }
inline Object value_of(int value) { return own(PyLong_FromLong(value)); }
inline Object value_of(long value) { return own(PyLong_FromLong(value)); }
inline Object value_of(long long value) { return own(PyLong_FromLongLong(value)); }
inline Object value_of(const char* value) { return own(PyUnicode_FromString(value)); }
inline Object value_of(std::string_view value) {
  return own(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// A C++ value as a Python object; raises when it cannot be made (an empty
// handle gives an empty object, as borrowing one does).
template <class T>
Object to_python(T&& value) {
  Object object = value_of(std::forward<T>(value));
  if (!object && PyErr_Occurred()) throw PythonError();
  return object;
}

// Two exact ints that fit a long compare by value, without a rich comparison
// and its result: 1 or 0, or -1 when the comparison is left to the caller.
// Kept out of line: inlined where one side is a constant of another type
// (None), GCC warns about the int layout the type check already rules out.
[[gnu::noinline]] inline int equal_ints(PyObject* left, PyObject* right) {
  if (!PyLong_CheckExact(left) || !PyLong_CheckExact(right)) return -1;
  if (left == right) return 1;
#if PY_VERSION_HEX >= 0x030C0000
  // Without a call: Lens.to_proto runs at 1.01x its twin on 3.13 this way,
  // at 0.91x with the two calls below.
  auto* left_long = reinterpret_cast<PyLongObject*>(left);
  auto* right_long = reinterpret_cast<PyLongObject*>(right);
  if (PyUnstable_Long_IsCompact(left_long) && PyUnstable_Long_IsCompact(right_long))
    return PyUnstable_Long_CompactValue(left_long) == PyUnstable_Long_CompactValue(right_long);
#endif
  int left_overflow = 0, right_overflow = 0;
  const long left_value = PyLong_AsLongAndOverflow(left, &left_overflow);
  const long right_value = PyLong_AsLongAndOverflow(right, &right_overflow);
  return left_overflow || right_overflow ? -1 : left_value == right_value;
}
inline int Handle::eq(Handle other) const {
  if (!ptr_ || !other) return -1;
  const int equal = equal_ints(ptr_, other.ptr());
  if (equal >= 0) return equal;
  Object result = own(PyObject_RichCompare(ptr_, other.ptr(), Py_EQ));
  return result ? PyObject_IsTrue(result.ptr()) : -1;
}
inline int Handle::ne(Handle other) const {
  if (!ptr_ || !other) return -1;
  const int equal = equal_ints(ptr_, other.ptr());
  if (equal >= 0) return !equal;
  Object result = own(PyObject_RichCompare(ptr_, other.ptr(), Py_NE));
  return result ? PyObject_IsTrue(result.ptr()) : -1;
}

// A keyword argument or dict entry of the value-returning forms: `{"file"_id, stream}`.
struct Keyword {
  Name name;
  Handle value;
};

inline Object Handle::getattr(Handle name) const {
  return ptr_ && name ? own(PyObject_GetAttr(ptr_, name.ptr())) : Object();
}
inline Object Handle::getitem(Handle key) const {
  return ptr_ && key ? own(PyObject_GetItem(ptr_, key.ptr())) : Object();
}
inline int Handle::setattr(Name name, Handle value) const {
  PyObject* key = name.get();
  if (!ptr_ || !value || !key) return -1;
  setattrofunc store = Py_TYPE(ptr_)->tp_setattro;
  return store ? store(ptr_, key, value.ptr()) : PyObject_SetAttr(ptr_, key, value.ptr());
}
inline int Handle::setitem(Handle key, Handle value) const {
  return ptr_ && key && value ? PyObject_SetItem(ptr_, key.ptr(), value.ptr()) : -1;
}
inline int Handle::delitem(Handle key) const {
  return ptr_ && key ? PyObject_DelItem(ptr_, key.ptr()) : -1;
}
inline int Handle::has(Handle value) const {
  return ptr_ && value ? PySequence_Contains(ptr_, value.ptr()) : -1;
}
inline Py_ssize_t Handle::length() const { return ptr_ ? PyObject_Size(ptr_) : -1; }
inline int Handle::is_true() const { return ptr_ ? PyObject_IsTrue(ptr_) : -1; }
inline Object Handle::to_str() const { return ptr_ ? own(PyObject_Str(ptr_)) : Object(); }

template <class... Args>
Object Handle::invoke(Args&&... args) const {
  std::array<Object, sizeof...(Args)> held{value_of(std::forward<Args>(args))...};
  std::array<PyObject*, sizeof...(Args) + 1> vector{};
  if (!ptr_) return Object();
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!held[i]) return Object();
    vector[i + 1] = held[i].ptr();
  }
  return own(PyObject_Vectorcall(ptr_, vector.data() + 1,
                                 sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

template <class... Args>
Object Handle::call_method(Name name, Args&&... args) const {
  std::array<Object, sizeof...(Args)> held{value_of(std::forward<Args>(args))...};
  std::array<PyObject*, sizeof...(Args) + 1> vector{ptr_};
  PyObject* key = name.get();
  if (!ptr_ || !key) return Object();
  for (std::size_t i = 0; i < held.size(); ++i) {
    if (!held[i]) return Object();
    vector[i + 1] = held[i].ptr();
  }
  return own(PyObject_VectorcallMethod(key, vector.data(),
                                       (sizeof...(Args) + 1) | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                       nullptr));
}

inline Object Handle::invoke_with(std::initializer_list<Handle> args,
                                  std::initializer_list<Keyword> keywords) const {
  if (!ptr_) return Object();
  std::vector<PyObject*> vector;
  vector.reserve(args.size() + keywords.size() + 1);
  vector.push_back(nullptr);
  for (Handle arg : args) {
    if (!arg) return Object();
    vector.push_back(arg.ptr());
  }
  Object names = own(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
  if (!names) return Object();
  Py_ssize_t i = 0;
  for (const Keyword& keyword : keywords) {
    PyObject* name = keyword.name.get();
    if (!name || !keyword.value) return Object();
    PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(name));
    vector.push_back(keyword.value.ptr());
  }
  return own(PyObject_Vectorcall(ptr_, vector.data() + 1,
                                 args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                 keywords.size() ? names.ptr() : nullptr));
}

// `{"a": x, "b": y}` with the keys as literals, filled in order; empty with
// the error set when an entry fails (or was the failure of an earlier step).
inline Object dict_with(std::initializer_list<Keyword> items) {
  Object result = own(PyDict_New());
  for (const Keyword& item : items) {
    PyObject* key = item.name.get();
    if (!result || !key || !item.value || PyDict_SetItem(result.ptr(), key, item.value.ptr()) < 0)
      return Object();
  }
  return result;
}

// `for item in iterable`, failures as values:
//   Loop loop(iterable);
//   while (Object item = loop.next()) { ... }
//   if (loop.failed()) return {};
class Loop {
 public:
  explicit Loop(Handle iterable)
      : iterator_(iterable ? own(PyObject_GetIter(iterable.ptr())) : Object()) {}
  Object next() { return iterator_ ? own(PyIter_Next(iterator_.ptr())) : Object(); }
  bool failed() const { return !iterator_ || PyErr_Occurred(); }

 private:
  Object iterator_;
};

inline Object tuple_of(std::initializer_list<Handle> items) {
  Object result = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (Handle item : items) PyTuple_SET_ITEM(result.ptr(), i++, Py_NewRef(item.ptr()));
  return result;
}

// `getattr(obj, name)` that tells a missing attribute apart: 1 with `out`
// set, 0 when there is no such attribute, -1 with the error set.
inline int lookup_optional_attr(Handle obj, std::string_view name, Object& out) {
  PyObject* key = find_name(name);
  if (key == nullptr) return -1;
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  const int found = PyObject_GetOptionalAttr(obj.ptr(), key, &value);
#else
  value = PyObject_GetAttr(obj.ptr(), key);
  int found = value ? 1 : -1;
  if (!value && PyErr_ExceptionMatches(PyExc_AttributeError)) {
    PyErr_Clear();
    found = 0;
  }
#endif
  if (found > 0) out = own(value);
  return found;
}

// The same, other errors raised.
inline bool optional_attr(Handle obj, std::string_view name, Object& out) {
  return check(lookup_optional_attr(obj, name, out)) != 0;
}

// A built-in by name: the interpreter's own objects, so `Exception` is the
// built-in class itself. Empty with NameError (or another error) set.
inline Object lookup_builtin(std::string_view name) {
  PyObject* key = find_name(name);
  if (key == nullptr) return {};
  PyObject* value = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
  if (value == nullptr && !PyErr_Occurred())
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
  return borrow(value);
}

// The same, raising (`builtin("range")`).
inline Object builtin(std::string_view name) {
  Object value = lookup_builtin(name);
  if (!value) throw PythonError();
  return value;
}

// The module named by a dotted path, importing it if needed.
inline Object import_module(const char* dotted) { return steal(PyImport_ImportModule(dotted)); }

// Whether `assert` statements run: they do unless the interpreter was started
// with -O. Read at call time, as the flag can only be set at start-up anyway.
inline bool assertions_enabled() {
  Handle flags = PySys_GetObject("flags");
  if (!flags) raise(PyExc_RuntimeError, "lost sys.flags");
  Object optimize = flags.getattr("optimize"_id);
  const int set = optimize.is_true();
  if (set < 0) throw PythonError();
  return !set;
}

}  // namespace tavro::native

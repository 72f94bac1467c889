// The support layer that every extension module of the package compiles in.
//
// A module source reads like the Python module it stands for: its exec
// function runs the body (imports, constants, functions, classes) in order, and
// each function is a C++ callable that receives its bound arguments in a Frame.
// What this header provides, and why a binding library does not do:
//   * Handle / Object: borrowed and owned references; ownership is explicit
//     (borrow, steal) and an Object releases its reference when it goes.
//   * PythonError: a raised Python exception carried through C++ and restored
//     once, at the boundary with the interpreter (guarded).
//   * Function: one heap type for the package's functions. Its instances have
//     writable __name__, __qualname__, __module__ and __doc__, bind like Python
//     functions in a class namespace, take arguments with the interpreter's own
//     TypeError wording, and look module-level names up at call time.
//   * Module / ClassBody: imports, bindings and class statements as a module
//     body performs them.
//   * GilReleased / lock_without_gil: never wait for anything with the GIL held.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro::native {

// ---------------------------------------------------------------- errors

// The Python exception that is being raised, taken out of the interpreter so
// that C++ code unwinding on its way out cannot disturb it.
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

// Raises a Python exception of the given type with a message.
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

// `raise value`: an exception instance is raised as it is, an exception class
// is instantiated with no arguments, anything else is the interpreter's error.
[[noreturn]] inline void raise_object(PyObject* value) {
  if (PyExceptionInstance_Check(value)) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(value)), value);
  } else if (PyExceptionClass_Check(value)) {
    PyErr_SetNone(value);
  } else {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
  }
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

// Interned strings for attribute and global names, made once per text. The
// key views the interned object's own UTF-8 buffer, which lives as long as it.
inline PyObject* intern(std::string_view text) {
  static std::unordered_map<std::string_view, PyObject*> names;
  auto found = names.find(text);
  if (found != names.end()) return found->second;
  PyObject* name = check(PyUnicode_InternFromString(std::string(text).c_str()));
  names.emplace(std::string_view(PyUnicode_AsUTF8(name), text.size()), name);
  return name;
}

// ---------------------------------------------------------------- references

class Object;
class Arg;
struct KeywordArg;

// A borrowed reference: valid while somebody else holds the object.
class Handle {
 public:
  Handle() = default;
  Handle(PyObject* ptr) : ptr_(ptr) {}  // NOLINT: borrowing is the common case
  PyObject* ptr() const { return ptr_; }
  explicit operator bool() const { return ptr_ != nullptr; }

  Object attr(std::string_view name) const;
  Object attr(Handle name) const;
  void set_attr(std::string_view name, Handle value) const;
  Object item(Handle key) const;
  Object item(Py_ssize_t index) const;
  void set_item(Handle key, Handle value) const;
  void del_item(Handle key) const;
  bool contains(Handle value) const;
  Py_ssize_t size() const;

  // Calls with positional arguments only.
  template <class... Args>
  Object operator()(Args&&... args) const;
  // Calls with positional and keyword arguments, in the given order.
  Object call(std::initializer_list<Arg> args, std::initializer_list<KeywordArg> keywords) const;

  bool truth() const { return check(PyObject_IsTrue(ptr_)) != 0; }
  bool is(Handle other) const { return ptr_ == other.ptr_; }
  bool is_none() const { return ptr_ == Py_None; }
  // `self == other` and `self != other`, taken by truth value.
  bool equals(Handle other) const;
  bool not_equals(Handle other) const;
  Object str() const;
  Handle type() const { return reinterpret_cast<PyObject*>(Py_TYPE(ptr_)); }

 protected:
  PyObject* ptr_ = nullptr;
};

// An owned reference, released when the Object goes.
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
  friend Object borrow(Handle handle);

 private:
  explicit Object(PyObject* ptr) : Handle(ptr) {}
};

// Takes over a new reference returned by the C API; null means an exception.
inline Object steal(PyObject* ptr) { return Object(check(ptr)); }
// Takes a new reference to an object somebody else holds.
inline Object borrow(Handle handle) { return Object(Py_XNewRef(handle.ptr())); }

inline Object none() { return borrow(Py_None); }
inline Object to_python(Handle value) { return borrow(value); }
inline Object to_python(const Object& value) { return value; }
inline Object to_python(bool value) { return borrow(value ? Py_True : Py_False); }
inline Object to_python(int value) { return steal(PyLong_FromLong(value)); }
inline Object to_python(long value) { return steal(PyLong_FromLong(value)); }
inline Object to_python(long long value) { return steal(PyLong_FromLongLong(value)); }
inline Object to_python(const char* value) { return steal(PyUnicode_FromString(value)); }
inline Object to_python(std::string_view value) {
  return steal(PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size())));
}

// An argument of a call: any object, or a C++ value turned into one.
class Arg {
 public:
  template <class T, class = std::enable_if_t<!std::is_same_v<std::decay_t<T>, Arg>>>
  Arg(T&& value) : object_(to_python(std::forward<T>(value))) {}  // NOLINT
  PyObject* ptr() const { return object_.ptr(); }

 private:
  Object object_;
};

struct KeywordArg {
  KeywordArg(std::string_view name, Arg value) : name(name), value(std::move(value)) {}
  std::string_view name;
  Arg value;
};

inline Object Handle::attr(std::string_view name) const { return attr(Handle(intern(name))); }
inline Object Handle::attr(Handle name) const { return steal(PyObject_GetAttr(ptr_, name.ptr())); }
inline void Handle::set_attr(std::string_view name, Handle value) const {
  check(PyObject_SetAttr(ptr_, intern(name), value.ptr()));
}
inline Object Handle::item(Handle key) const { return steal(PyObject_GetItem(ptr_, key.ptr())); }
inline Object Handle::item(Py_ssize_t index) const {
  return item(Handle(to_python(static_cast<long long>(index)).ptr()));
}
inline void Handle::set_item(Handle key, Handle value) const {
  check(PyObject_SetItem(ptr_, key.ptr(), value.ptr()));
}
inline void Handle::del_item(Handle key) const { check(PyObject_DelItem(ptr_, key.ptr())); }
inline bool Handle::contains(Handle value) const {
  return check(PySequence_Contains(ptr_, value.ptr())) != 0;
}
inline Py_ssize_t Handle::size() const {
  Py_ssize_t size = PyObject_Size(ptr_);
  if (size < 0) throw PythonError();
  return size;
}
inline bool Handle::equals(Handle other) const {
  return steal(PyObject_RichCompare(ptr_, other.ptr(), Py_EQ)).truth();
}
inline bool Handle::not_equals(Handle other) const {
  return steal(PyObject_RichCompare(ptr_, other.ptr(), Py_NE)).truth();
}
inline Object Handle::str() const { return steal(PyObject_Str(ptr_)); }

template <class... Args>
Object Handle::operator()(Args&&... args) const {
  std::array<Arg, sizeof...(Args)> held{Arg(std::forward<Args>(args))...};
  std::array<PyObject*, sizeof...(Args) + 1> vector{};
  for (std::size_t i = 0; i < held.size(); ++i) vector[i + 1] = held[i].ptr();
  return steal(PyObject_Vectorcall(ptr_, vector.data() + 1,
                                   sizeof...(Args) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

inline Object tuple_of(std::initializer_list<Handle> items) {
  Object result = steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
  Py_ssize_t i = 0;
  for (Handle item : items) PyTuple_SET_ITEM(result.ptr(), i++, Py_NewRef(item.ptr()));
  return result;
}

// A dict with string keys, filled in the given order: `{"a": x, "b": y}`.
inline Object dict_of(std::initializer_list<KeywordArg> items) {
  Object result = steal(PyDict_New());
  for (const KeywordArg& item : items) {
    check(PyDict_SetItem(result.ptr(), to_python(item.name).ptr(), item.value.ptr()));
  }
  return result;
}

inline Object Handle::call(std::initializer_list<Arg> args,
                           std::initializer_list<KeywordArg> keywords) const {
  std::vector<PyObject*> vector;
  vector.reserve(args.size() + keywords.size() + 1);
  vector.push_back(nullptr);
  for (const Arg& arg : args) vector.push_back(arg.ptr());
  Object names = steal(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
  Py_ssize_t i = 0;
  for (const KeywordArg& keyword : keywords) {
    PyTuple_SET_ITEM(names.ptr(), i++, Py_NewRef(intern(keyword.name)));
    vector.push_back(keyword.value.ptr());
  }
  return steal(PyObject_Vectorcall(ptr_, vector.data() + 1,
                                   args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET,
                                   keywords.size() ? names.ptr() : nullptr));
}

// `for (Object item : iterate(obj))`: the iteration protocol, errors raised.
class iterate {
 public:
  explicit iterate(Handle iterable) : iterator_(steal(PyObject_GetIter(iterable.ptr()))) {}
  class iterator {
   public:
    explicit iterator(Handle it) : it_(it) { advance(); }
    iterator() = default;
    Object operator*() const { return current_; }
    iterator& operator++() {
      advance();
      return *this;
    }
    bool operator!=(const iterator& other) const { return current_.ptr() != other.current_.ptr(); }

   private:
    void advance() {
      current_ = Object();
      PyObject* next = PyIter_Next(it_.ptr());
      if (next == nullptr && PyErr_Occurred()) throw PythonError();
      if (next) current_ = steal(next);
    }
    Handle it_;
    Object current_;
  };
  iterator begin() const { return iterator(iterator_); }
  iterator end() const { return iterator(); }

 private:
  Object iterator_;
};

// `getattr(obj, name)` that reports a missing attribute as false instead of
// raising AttributeError; other errors are raised.
inline bool optional_attr(Handle obj, std::string_view name, Object& out) {
  PyObject* value = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  int found = check(PyObject_GetOptionalAttr(obj.ptr(), intern(name), &value));
#else
  int found = check(_PyObject_LookupAttr(obj.ptr(), intern(name), &value));
#endif
  if (found) out = steal(value);
  return found != 0;
}

// A built-in by name (`builtin("range")`): the interpreter's own objects, so
// `Exception` is the built-in class itself.
inline Object builtin(std::string_view name) {
  PyObject* value = PyDict_GetItemWithError(PyEval_GetBuiltins(), intern(name));
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", intern(name));
    throw PythonError();
  }
  return borrow(value);
}

// The module named by a dotted path, importing it if needed.
inline Object import_module(const char* dotted) { return steal(PyImport_ImportModule(dotted)); }

// Whether `assert` statements run: they do unless the interpreter was started
// with -O. Read at call time, as the flag can only be set at start-up anyway.
inline bool assertions_enabled() {
  Handle flags = PySys_GetObject("flags");
  if (!flags) raise(PyExc_RuntimeError, "lost sys.flags");
  return !flags.attr("optimize").truth();
}

// ---------------------------------------------------------------- threads

// Lets other Python threads run while this one waits or works without Python.
class GilReleased {
 public:
  GilReleased() : state_(PyEval_SaveThread()) {}
  ~GilReleased() { PyEval_RestoreThread(state_); }
  GilReleased(const GilReleased&) = delete;
  GilReleased& operator=(const GilReleased&) = delete;

 private:
  PyThreadState* state_;
};

// Locks a mutex without ever waiting for it while the GIL is held: its holder
// may itself be waiting for the GIL.
inline std::unique_lock<std::mutex> lock_without_gil(std::mutex& mutex) {
  std::unique_lock<std::mutex> lock(mutex, std::try_to_lock);
  if (!lock.owns_lock()) {
    GilReleased released;
    lock.lock();
  }
  return lock;
}

// ---------------------------------------------------------------- functions

// What a Python `def` line declares: positional-or-keyword parameters (the last
// ones may have defaults), then optionally *args and **kwargs.
struct Parameters {
  static constexpr std::size_t max_named = 8;
  // Plain names: Parameters{"self", "path"}.
  Parameters(std::initializer_list<const char*> names) : names(names.begin(), names.end()) {}
  // Everything: Parameters({"dataset", "train"}, {true}) or Parameters({}, {}, "args", "kwargs").
  // A vector, not an initializer_list of string_view: {"a", "b"} must never be
  // read as one string_view made from two pointers.
  Parameters(std::vector<std::string_view> names = {}, std::vector<Arg> defaults = {},
             std::string_view varargs = {}, std::string_view varkw = {})
      : names(std::move(names)), defaults(std::move(defaults)), varargs(varargs), varkw(varkw) {}
  std::vector<std::string_view> names;
  std::vector<Arg> defaults;
  std::string_view varargs;
  std::string_view varkw;
};

struct FunctionObject;

// The arguments of one call bound to their parameters, and the function's
// module namespace for the names its body reads.
class Frame {
 public:
  Handle arg(std::size_t index) const { return slots_[index]; }
  Handle varargs() const { return varargs_; }
  Handle kwargs() const { return kwargs_; }
  // A module-level name: the module's namespace, then builtins, at every call.
  Object global(std::string_view name) const;
  Handle globals() const;

 private:
  friend Frame bind_arguments(FunctionObject*, PyObject* const*, Py_ssize_t, PyObject*);
  explicit Frame(FunctionObject* function) : function_(function) {}
  FunctionObject* function_;
  std::array<PyObject*, Parameters::max_named> slots_{};
  Object varargs_;
  Object kwargs_;
};

using Body = std::function<Object(Frame&)>;

struct FunctionData {
  Parameters parameters;
  std::vector<PyObject*> names;  // interned, for matching keywords
  Body body;
};

struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* globals;
  PyObject* dict;
  PyObject* weakrefs;
  FunctionData* data;
};

inline Handle Frame::globals() const { return function_->globals; }

inline Object Frame::global(std::string_view name) const {
  PyObject* key = intern(name);
  PyObject* value = PyDict_GetItemWithError(function_->globals, key);
  if (value == nullptr && !PyErr_Occurred()) {
    value = PyDict_GetItemWithError(PyEval_GetBuiltins(), key);
  }
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    throw PythonError();
  }
  return borrow(value);
}

namespace detail {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists them.
inline std::string list_names(const std::vector<std::string_view>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += "'";
    text += names[i];
    text += "'";
  }
  return text;
}

[[noreturn]] inline void raise_type_error(FunctionObject* function, const std::string& rest) {
  PyErr_Format(PyExc_TypeError, "%U() %s", function->qualname, rest.c_str());
  throw PythonError();
}

}  // namespace detail

// Binds a vectorcall's arguments the way the interpreter binds them for a
// Python function, checks in the same order, and words errors the same way.
inline Frame bind_arguments(FunctionObject* function, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  const FunctionData& data = *function->data;
  const Parameters& parameters = data.parameters;
  const auto count = static_cast<Py_ssize_t>(parameters.names.size());
  Frame frame(function);
  if (!parameters.varkw.empty()) frame.kwargs_ = steal(PyDict_New());
  Py_ssize_t taken = nargs < count ? nargs : count;
  for (Py_ssize_t i = 0; i < taken; ++i) frame.slots_[i] = args[i];
  if (!parameters.varargs.empty()) {
    frame.varargs_ = steal(PyTuple_New(nargs - taken));
    for (Py_ssize_t i = taken; i < nargs; ++i) {
      PyTuple_SET_ITEM(frame.varargs_.ptr(), i - taken, Py_NewRef(args[i]));
    }
  }
  Py_ssize_t nkeywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkeywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(keyword)) detail::raise_type_error(function, "keywords must be strings");
    Py_ssize_t slot = -1;
    for (Py_ssize_t i = 0; i < count && slot < 0; ++i) {
      if (data.names[i] == keyword) slot = i;
    }
    for (Py_ssize_t i = 0; i < count && slot < 0; ++i) {
      if (PyUnicode_Compare(data.names[i], keyword) == 0) slot = i;
    }
    if (slot < 0) {
      if (!frame.kwargs_) {
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%U'",
                     function->qualname, keyword);
        throw PythonError();
      }
      check(PyDict_SetItem(frame.kwargs_.ptr(), keyword, value));
      continue;
    }
    if (frame.slots_[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%U'",
                   function->qualname, keyword);
      throw PythonError();
    }
    frame.slots_[slot] = value;
  }
  const auto ndefaults = static_cast<Py_ssize_t>(parameters.defaults.size());
  if (nargs > count && parameters.varargs.empty()) {
    std::string takes;
    bool plural;
    if (ndefaults > 0) {
      takes = "from " + std::to_string(count - ndefaults) + " to " + std::to_string(count);
      plural = true;
    } else {
      takes = std::to_string(count);
      plural = count != 1;
    }
    detail::raise_type_error(function, "takes " + takes + " positional argument" +
                                           (plural ? "s" : "") + " but " + std::to_string(nargs) +
                                           (nargs == 1 ? " was" : " were") + " given");
  }
  const Py_ssize_t required = count - ndefaults;
  std::vector<std::string_view> missing;
  for (Py_ssize_t i = nargs; i < required; ++i) {
    if (frame.slots_[i] == nullptr) missing.push_back(parameters.names[i]);
  }
  if (!missing.empty()) {
    detail::raise_type_error(
        function, "missing " + std::to_string(missing.size()) + " required positional argument" +
                      (missing.size() == 1 ? "" : "s") + ": " + detail::list_names(missing));
  }
  for (Py_ssize_t i = required; i < count; ++i) {
    if (frame.slots_[i] == nullptr) frame.slots_[i] = parameters.defaults[i - required].ptr();
  }
  return frame;
}

namespace detail {

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  if (Py_EnterRecursiveCall(" while calling a Python object")) return nullptr;
  PyObject* result = guarded([&] {
    Frame frame = bind_arguments(function, args, PyVectorcall_NARGS(nargsf), kwnames);
    return function->data->body(frame).release();
  });
  Py_LeaveRecursiveCall();
  return result;
}

// Binds like a Python function: looked up on an instance it becomes a method.
inline PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(function->module);
  Py_VISIT(function->doc);
  Py_VISIT(function->globals);
  Py_VISIT(function->dict);
  return 0;
}

inline int function_clear(PyObject* self) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  Py_CLEAR(function->module);
  Py_CLEAR(function->doc);
  Py_CLEAR(function->globals);
  Py_CLEAR(function->dict);
  return 0;
}

inline void function_dealloc(PyObject* self) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (function->weakrefs) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(function->name);
  Py_CLEAR(function->qualname);
  delete function->data;
  type->tp_free(self);
  Py_DECREF(type);
}

inline PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>",
                              reinterpret_cast<FunctionObject*>(self)->qualname, self);
}

inline int set_text(PyObject** field, PyObject* value, const char* message) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, message);
    return -1;
  }
  Py_SETREF(*field, Py_NewRef(value));
  return 0;
}

inline PyObject* get_name(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->name);
}
inline int set_name(PyObject* self, PyObject* value, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->name, value,
                  "__name__ must be set to a string object");
}
inline PyObject* get_qualname(PyObject* self, void*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}
inline int set_qualname(PyObject* self, PyObject* value, void*) {
  return set_text(&reinterpret_cast<FunctionObject*>(self)->qualname, value,
                  "__qualname__ must be set to a string object");
}
inline PyObject* get_doc(PyObject* self, void*) {
  PyObject* doc = reinterpret_cast<FunctionObject*>(self)->doc;
  return Py_NewRef(doc ? doc : Py_None);
}
inline int set_doc(PyObject* self, PyObject* value, void*) {
  Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->doc, Py_NewRef(value ? value : Py_None));
  return 0;
}
inline PyObject* get_module(PyObject* self, void*) {
  PyObject* module = reinterpret_cast<FunctionObject*>(self)->module;
  return Py_NewRef(module ? module : Py_None);
}
inline int set_module(PyObject* self, PyObject* value, void*) {
  Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->module, Py_NewRef(value ? value : Py_None));
  return 0;
}

// What inspect.signature and help() show: the parameters as declared.
inline PyObject* get_signature(PyObject* self, void*) {
  return guarded([&] {
    const Parameters& parameters = reinterpret_cast<FunctionObject*>(self)->data->parameters;
    Object inspect = import_module("inspect");
    Object parameter = inspect.attr("Parameter");
    Object list = steal(PyList_New(0));
    const std::size_t required = parameters.names.size() - parameters.defaults.size();
    for (std::size_t i = 0; i < parameters.names.size(); ++i) {
      Object kind = parameter.attr("POSITIONAL_OR_KEYWORD");
      Object item =
          i < required
              ? parameter(parameters.names[i], kind)
              : parameter.call({parameters.names[i], kind},
                               {{"default", Handle(parameters.defaults[i - required].ptr())}});
      check(PyList_Append(list.ptr(), item.ptr()));
    }
    if (!parameters.varargs.empty()) {
      Object item = parameter(parameters.varargs, parameter.attr("VAR_POSITIONAL"));
      check(PyList_Append(list.ptr(), item.ptr()));
    }
    if (!parameters.varkw.empty()) {
      Object item = parameter(parameters.varkw, parameter.attr("VAR_KEYWORD"));
      check(PyList_Append(list.ptr(), item.ptr()));
    }
    return inspect.attr("Signature")(list).release();
  });
}

// One type per loaded module library; made at its first import and kept.
inline PyTypeObject* function_type() {
  static PyTypeObject* type = nullptr;
  if (type) return type;
  static PyMemberDef members[] = {
      {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
      {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
      {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  static PyGetSetDef getset[] = {
      {"__name__", get_name, set_name, nullptr, nullptr},
      {"__qualname__", get_qualname, set_qualname, nullptr, nullptr},
      {"__doc__", get_doc, set_doc, nullptr, nullptr},
      {"__module__", get_module, set_module, nullptr, nullptr},
      {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
      {"__signature__", get_signature, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
                                {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
                                {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
                                {Py_tp_members, members},
                                {Py_tp_getset, getset},
                                {0, nullptr}};
  static PyType_Spec type_spec = {"tavro.native_function", sizeof(FunctionObject), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                      Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                                      Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                                  slots};
  type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&type_spec)));
  return type;
}

}  // namespace detail

// Makes a function object. `doc` null means no docstring (__doc__ is None).
inline Object make_function(Handle globals, std::string_view qualname, const char* doc,
                            Parameters parameters, Body body) {
  if (parameters.names.size() > Parameters::max_named ||
      parameters.defaults.size() > parameters.names.size()) {
    raise(PyExc_SystemError, "bad parameters for a native function");
  }
  for (std::string_view parameter : parameters.names) {
    if (parameter.data() == nullptr || parameter.empty()) {
      raise(PyExc_SystemError, "unnamed parameter of a native function");
    }
  }
  std::string_view name =
      qualname.substr(qualname.rfind('.') == std::string_view::npos ? 0 : qualname.rfind('.') + 1);
  Object module_name = borrow(PyDict_GetItemWithError(globals.ptr(), intern("__name__")));
  if (!module_name && PyErr_Occurred()) throw PythonError();
  Object doc_object = doc ? to_python(doc) : none();
  Object name_object = to_python(name);
  Object qualname_object = to_python(qualname);
  auto data = std::make_unique<FunctionData>();
  for (std::string_view parameter : parameters.names) data->names.push_back(intern(parameter));
  data->parameters = std::move(parameters);
  data->body = std::move(body);
  PyTypeObject* type = detail::function_type();
  Object self = steal(type->tp_alloc(type, 0));
  auto* function = reinterpret_cast<FunctionObject*>(self.ptr());
  function->vectorcall = detail::function_vectorcall;
  function->name = name_object.release();
  function->qualname = qualname_object.release();
  function->module = module_name ? module_name.release() : Py_NewRef(Py_None);
  function->doc = doc_object.release();
  function->globals = Py_NewRef(globals.ptr());
  function->data = data.release();
  return self;
}

// ---------------------------------------------------------------- module bodies

// The module being executed, with the statements a module body is made of.
class Module : public Handle {
 public:
  explicit Module(PyObject* module) : Handle(module), globals_(PyModule_GetDict(module)) {}
  Handle globals() const { return globals_; }

  // `name = value`
  void set(std::string_view name, Handle value) const {
    check(PyDict_SetItem(globals_.ptr(), intern(name), value.ptr()));
  }
  Object get(std::string_view name) const { return globals_.item(Handle(intern(name))); }

  // `import a.b.c`: loads the module and binds the top-level package `a`.
  void import(const char* dotted) const {
    std::string_view path(dotted);
    set(path.substr(0, path.find('.')), import_top(dotted, Py_None));
  }
  // `import a.b.c as name`
  void import_as(const char* dotted, std::string_view as) const {
    std::string_view path(dotted);
    Object module = import_top(dotted, Py_None);
    for (std::size_t start = path.find('.'); start != std::string_view::npos;) {
      std::size_t end = path.find('.', start + 1);
      module = import_from(module, path.substr(start + 1, end - start - 1));
      start = end;
    }
    set(as, module);
  }
  // `from module import a, b`
  void from_import(const char* module, std::initializer_list<std::string_view> names) const {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (std::string_view name : names) pairs.emplace_back(name, name);
    from_import_as(module, pairs);
  }
  // `from module import a as x, b as y`
  void from_import_as(
      const char* module,
      const std::vector<std::pair<std::string_view, std::string_view>>& names) const {
    Object fromlist = steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (const auto& pair : names)
      PyTuple_SET_ITEM(fromlist.ptr(), i++, Py_NewRef(intern(pair.first)));
    Object source = import_top(module, fromlist);
    for (const auto& [name, as] : names) set(as, import_from(source, name));
  }

  // `def name(...)` at module level.
  void def(std::string_view name, const char* doc, Parameters parameters, Body body) const {
    set(name, function(name, doc, std::move(parameters), std::move(body)));
  }
  // A function of this module, e.g. a method or a nested function by qualname.
  Object function(std::string_view qualname, const char* doc, Parameters parameters,
                  Body body) const {
    return make_function(globals_, qualname, doc, std::move(parameters), std::move(body));
  }

 private:
  Object import_top(const char* dotted, Handle fromlist) const {
    return steal(PyImport_ImportModuleLevelObject(to_python(dotted).ptr(), globals_.ptr(), nullptr,
                                                  fromlist.ptr(), 0));
  }

  // One name of `from module import name`: an attribute, else a submodule
  // that is already loaded, else the interpreter's ImportError.
  static Object import_from(Handle module, std::string_view name) {
    Object value;
    if (optional_attr(module, name, value)) return value;
    const std::string text(name);
    Object package;
    if (!optional_attr(module, "__name__", package) || !PyUnicode_Check(package.ptr())) {
      PyErr_Format(PyExc_ImportError, "cannot import name '%s'", text.c_str());
      throw PythonError();
    }
    Object full = steal(PyUnicode_FromFormat("%U.%s", package.ptr(), text.c_str()));
    PyObject* loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.ptr());
    if (loaded) return borrow(loaded);
    if (PyErr_Occurred()) throw PythonError();
    PyObject* path = PyModule_GetFilenameObject(module.ptr());
    if (path == nullptr) PyErr_Clear();
    Object location = path ? steal(path) : none();
    Object message =
        location.is_none()
            ? steal(PyUnicode_FromFormat("cannot import name '%s' from %R (unknown location)",
                                         text.c_str(), package.ptr()))
            : steal(PyUnicode_FromFormat("cannot import name '%s' from %R (%U)", text.c_str(),
                                         package.ptr(), location.ptr()));
    PyErr_SetImportError(message.ptr(), package.ptr(), path ? location.ptr() : nullptr);
    throw PythonError();
  }

  Handle globals_;
};

// A class statement: the namespace is prepared by the metaclass of the bases,
// filled with __module__, __qualname__, __doc__ and the members in order, and
// the class made by calling the metaclass, as the interpreter does it.
class ClassBody {
 public:
  ClassBody(const Module& module, std::string_view name, std::initializer_list<Handle> bases,
            const char* doc)
      : module_(module), name_(name), bases_(tuple_of(bases)) {
    Object prepared = import_module("types").attr("prepare_class")(to_python(name_), bases_);
    metaclass_ = prepared.item(0);
    namespace_ = prepared.item(1);
    set("__module__", module.get("__name__"));
    set("__qualname__", to_python(name_));
    if (doc) set("__doc__", to_python(doc));
  }

  void set(std::string_view name, Handle value) const {
    namespace_.set_item(Handle(intern(name)), value);
  }
  Object get(std::string_view name) const { return namespace_.item(Handle(intern(name))); }

  // A function defined in the class body; its qualname is Class.name.
  Object function(std::string_view name, const char* doc, Parameters parameters, Body body) const {
    return module_.function(name_ + "." + std::string(name), doc, std::move(parameters),
                            std::move(body));
  }
  // `def name(...)` in the class body.
  void def(std::string_view name, const char* doc, Parameters parameters, Body body) const {
    set(name, function(name, doc, std::move(parameters), std::move(body)));
  }

  Object create() const { return metaclass_(to_python(name_), bases_, namespace_); }

 private:
  const Module& module_;
  std::string name_;
  Object bases_;
  Object metaclass_;
  Object namespace_;
};

// ---------------------------------------------------------------- statements

// The exception being raised, normalized and taken out of the interpreter.
inline Object take_raised() {
#if PY_VERSION_HEX >= 0x030C0000
  return steal(PyErr_GetRaisedException());
#else
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyErr_NormalizeException(&type, &value, &trace);
  Object type_owner = type ? steal(type) : Object();
  Object trace_owner = trace ? steal(trace) : Object();
  if (trace) check(PyException_SetTraceback(value, trace));
  return steal(value);
#endif
}

// A special method looked up on the type and bound, as the `with` statement does.
inline Object special_method(Handle object, const char* name, const char* missing) {
  Object found;
  if (!optional_attr(object.type(), name, found)) {
    PyErr_Format(PyExc_TypeError, "'%.200s' object does not support the context manager protocol%s",
                 Py_TYPE(object.ptr())->tp_name, missing);
    throw PythonError();
  }
  descrgetfunc get = Py_TYPE(found.ptr())->tp_descr_get;
  return get ? steal(get(found.ptr(), object.ptr(), object.type().ptr())) : found;
}

// `with manager as value: body(value)`: whatever ends the body, C++ errors
// included, is handed to __exit__, which may suppress it.
template <class Body>
void with_block(Handle manager, Body&& body) {
  Object enter = special_method(manager, "__enter__", "");
  Object exit = special_method(manager, "__exit__", " (missed __exit__ method)");
  Object value = enter();
  if (PyObject* done = guarded([&] {
        body(Handle(value));
        return Py_NewRef(Py_None);
      })) {
    steal(done);  // the body's None
    exit(none(), none(), none());
    return;
  }
  Object error = take_raised();
  PyObject* raw_trace = PyException_GetTraceback(error.ptr());
  Object trace = raw_trace ? steal(raw_trace) : none();
  bool suppress;
  try {
    suppress = exit(error.type(), error, trace).truth();
  } catch (PythonError& raised) {
    // As in a `with` statement, the error of __exit__ remembers the one it met.
    raised.restore();
    Object replaced = take_raised();
    if (!replaced.is(error)) PyException_SetContext(replaced.ptr(), Py_NewRef(error.ptr()));
    raise_object(replaced.ptr());
  }
  if (!suppress) raise_object(error.ptr());
}

// `first, second = pair`
inline std::pair<Object, Object> unpack_pair(Handle pair) {
  if (PyTuple_CheckExact(pair.ptr()) && PyTuple_GET_SIZE(pair.ptr()) == 2) {
    return {borrow(PyTuple_GET_ITEM(pair.ptr(), 0)), borrow(PyTuple_GET_ITEM(pair.ptr(), 1))};
  }
  Object items = steal(PySequence_Tuple(pair.ptr()));
  Py_ssize_t size = PyTuple_GET_SIZE(items.ptr());
  if (size != 2) {
    if (size > 2) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 2, got %zd)", size);
    throw PythonError();
  }
  return {items.item(0), items.item(1)};
}

// Runs a module body from the module's Py_mod_exec slot.
template <class Body>
int run_module_body(PyObject* module, Body&& body) {
  PyObject* ok = guarded([&] {
    Module m(module);
    body(m);
    return Py_NewRef(Py_None);
  });
  if (ok == nullptr) return -1;
  Py_DECREF(ok);
  return 0;
}

}  // namespace tavro::native

// Defines the module's initialisation function: multi-phase, so that the body
// runs in `exec_body` and a failing body leaves no module behind.
#if PY_VERSION_HEX >= 0x030C0000
#define TAVRO_MODULE_INTERPRETERS_SLOT \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define TAVRO_MODULE_INTERPRETERS_SLOT
#endif
#define TAVRO_MODULE(name, exec_body)                                                              \
  static int name##_exec(PyObject* module) {                                                       \
    return ::tavro::native::run_module_body(module, exec_body);                                    \
  }                                                                                                \
  static PyModuleDef_Slot name##_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(name##_exec)},   \
                                            TAVRO_MODULE_INTERPRETERS_SLOT{0, nullptr}};           \
  static PyModuleDef name##_definition = {                                                         \
      PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, name##_slots, nullptr, nullptr, nullptr}; \
  PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&name##_definition); }

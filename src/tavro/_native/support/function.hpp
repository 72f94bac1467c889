// The function type: one heap type for the package's functions. Its instances
// have writable __name__, __qualname__, __module__ and __doc__, bind like
// Python functions in a class namespace, take arguments with the interpreter's
// own TypeError wording, look module-level names up at call time, pickle by
// reference, and show the collector every object they hold.
#pragma once

#include "tavro/_native/support/lookups.hpp"
#include "tavro/_native/support/references.hpp"

#include <structmember.h>

namespace tavro::native {

// One parameter of a def line: "path", "*args", "**kwargs", a bare "*" that
// makes the names after it keyword-only, or a name with its default value,
// Parameter("train", true) or Parameter("progress", none()). The two-argument
// form is explicit, so that {"cls", "lens"} can never be read as a name and a
// default.
struct Parameter {
  Parameter(const char* name) : name(name) {}  // NOLINT: the common case
  template <class T>
  explicit Parameter(const char* name, T&& default_value)
      : name(name), default_value(to_python(std::forward<T>(default_value))) {}
  std::string_view name;
  Object default_value;
};

// What a def line declares: {"self", "path"}, {"*args", "**kwargs"},
// {"dataset", "tfrecord_paths", Parameter("train", true)},
// {"meta_info", "rows", "*", Parameter("num_shards", 4)}.
using Parameters = std::initializer_list<Parameter>;

struct FunctionObject;

// The arguments of one call bound to their parameters, and the function's
// module namespace for the names its body reads.
class Frame {
 public:
  static constexpr std::size_t max_named = 16;

  explicit Frame(FunctionObject* function) : function_(function) {}
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  Handle arg(std::size_t index) const { return args_[index]; }
  Handle varargs() const { return varargs_; }
  Handle kwargs() const { return kwargs_; }
  // What a nested function captured when it was made (new_function).
  Handle closure(std::size_t index) const;
  // A module-level name: the module's namespace, then builtins; empty with
  // NameError (or another error) set. A literal name ("os"_id) is cached until
  // either namespace changes.
  Object lookup(Name name) const;
  // `name.attribute` for a module-level name, failure as a value. Where dicts
  // are watched, the pair is cached until any dict it was read from changes.
  Object lookup_attribute(Name name, Name attribute) const;
  Handle globals() const;

  // Binds a vectorcall's arguments the way the interpreter binds them for a
  // Python function; false with the interpreter's TypeError set otherwise.
  bool bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

 private:
  bool bind_slowly(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
  FunctionObject* function_;
  PyObject* const* args_ = nullptr;  // the caller's array when it fits as it is
  std::array<PyObject*, max_named> slots_;
  Object varargs_;
  Object kwargs_;
};

// A function body. It cannot capture anything: what a nested function needs
// from the call that made it is passed as its closure, where the collector
// sees it.
using Body = Object (*)(Frame&);

struct FunctionObject {
  PyObject_HEAD vectorcallfunc vectorcall;
  Body body;
  Py_ssize_t count;       // named parameters, the keyword-only ones last
  Py_ssize_t positional;  // those of them that take a position
  // How many positional arguments, with no keywords, bind as the caller passed
  // them: count for a def line of plain names only, else -1 (never matched).
  Py_ssize_t as_given;
  PyObject* names;       // tuple of their interned names
  PyObject* defaults;    // tuple of the last positional parameters' defaults
  PyObject* kwdefaults;  // keyword-only name -> default, or null
  PyObject* varargs;     // name of *args, or null
  PyObject* varkw;       // name of **kwargs, or null
  PyObject* closure;     // tuple of captured objects
  PyObject* name;
  PyObject* qualname;
  PyObject* module;
  PyObject* doc;
  PyObject* globals;
  PyObject* builtins;  // fixed when the function is made, as for a Python function
  PyObject* dict;
  PyObject* weakrefs;
  ModuleState* state;  // of the module that made it, which its type keeps alive
};

inline Handle Frame::globals() const { return function_->globals; }
inline Handle Frame::closure(std::size_t index) const {
  return PyTuple_GET_ITEM(function_->closure, static_cast<Py_ssize_t>(index));
}

inline Object Frame::lookup(Name name) const {
  return borrow(module_global(*function_->state, function_->globals, function_->builtins, name));
}

inline Object Frame::lookup_attribute(Name name, Name attribute) const {
#if PY_VERSION_HEX >= 0x030C0000
  ModuleState& state = *function_->state;
  const DictWatch* watch = state.watch;
  if (watch == nullptr || watch->id < 0) return lookup(name).getattr(attribute);
  const GlobalAttributeCache& cache = attribute.entry(state).global_attribute;
  if (cache.module == name.slot() && cache.stamp == watch->epoch &&
      cache.globals == function_->globals && cache.builtins == function_->builtins) {
    return borrow(cache.value);
  }
  const std::uint64_t before = watch->epoch;
  Object module = lookup(name);
  Object value = module.getattr(attribute);
  if (!value || !PyModule_CheckExact(module.ptr()) || watch->epoch != before) return value;
  // Kept only when both steps were answered from dicts watched since before
  // they were read: then no change has happened to any of them.
  const LookupCache global = name.entry(state).global;
  const LookupCache member = attribute.entry(state).attribute;
  if (global.dict == function_->globals && global.builtins == function_->builtins &&
      global.stamp == before && global.value == module.ptr() &&
      member.dict == PyModule_GetDict(module.ptr()) && member.stamp == before &&
      member.value == value.ptr()) {
    attribute.entry(state).global_attribute = GlobalAttributeCache{
        function_->globals, function_->builtins, name.slot(), before, value.ptr()};
  }
  return value;
#else
  return lookup(name).getattr(attribute);
#endif
}

namespace detail {

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'", as the interpreter lists them.
inline std::string list_names(const std::vector<PyObject*>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += names.size() == 2 ? " and " : (i + 1 == names.size() ? ", and " : ", ");
    text += "'";
    text += PyUnicode_AsUTF8(names[i]);
    text += "'";
  }
  return text;
}

inline bool type_error(FunctionObject* function, const std::string& rest) {
  PyErr_Format(PyExc_TypeError, "%U() %s", function->qualname, rest.c_str());
  return false;
}

inline bool missing_arguments(FunctionObject* function, const char* kind,
                              const std::vector<PyObject*>& names) {
  return type_error(function, "missing " + std::to_string(names.size()) + " required " + kind +
                                  " argument" + (names.size() == 1 ? "" : "s") + ": " +
                                  list_names(names));
}

#if PY_VERSION_HEX >= 0x030D0000
// The interpreter's edit distance for "Did you mean": a case change costs
// half a move; names over 40 characters (after common affixes) never match.
inline std::size_t suggestion_distance(std::string_view a, std::string_view b,
                                       std::size_t max_cost) {
  constexpr std::size_t move = 2, longest = 40;
  while (!a.empty() && !b.empty() && a.front() == b.front()) a.remove_prefix(1), b.remove_prefix(1);
  while (!a.empty() && !b.empty() && a.back() == b.back()) a.remove_suffix(1), b.remove_suffix(1);
  if (a.empty() || b.empty()) return (a.size() + b.size()) * move;
  if (a.size() > longest || b.size() > longest) return max_cost + 1;
  if (b.size() < a.size()) std::swap(a, b);
  if ((b.size() - a.size()) * move > max_cost) return max_cost + 1;
  auto substitution = [](char x, char y) -> std::size_t {
    if ((x & 31) != (y & 31)) return move;
    if (x == y) return 0;
    if ('A' <= x && x <= 'Z') x += 'a' - 'A';
    if ('A' <= y && y <= 'Z') y += 'a' - 'A';
    return x == y ? 1 : move;
  };
  std::array<std::size_t, longest> row;
  for (std::size_t i = 0; i < a.size(); ++i) row[i] = (i + 1) * move;
  std::size_t result = 0;
  for (std::size_t j = 0; j < b.size(); ++j) {
    std::size_t distance = result = j * move, minimum = SIZE_MAX;
    for (std::size_t i = 0; i < a.size(); ++i) {
      const std::size_t substitute = distance + substitution(b[j], a[i]);
      distance = row[i];
      result = std::min(std::min(result, distance) + move, substitute);
      row[i] = result;
      minimum = std::min(minimum, result);
    }
    if (minimum > max_cost) return max_cost + 1;
  }
  return result;
}

// The parameter name the interpreter would suggest for `keyword`, or null.
inline PyObject* suggested_name(FunctionObject* function, PyObject* keyword) {
  Py_ssize_t size;
  const char* text = PyUnicode_AsUTF8AndSize(keyword, &size);
  if (text == nullptr) return nullptr;
  PyObject* best = nullptr;
  std::size_t best_distance = SIZE_MAX;
  for (Py_ssize_t i = 0; i < function->count; ++i) {
    PyObject* name = PyTuple_GET_ITEM(function->names, i);
    const int same = PyUnicode_Compare(keyword, name);
    if (same == 0) continue;
    if (same == -1 && PyErr_Occurred()) return nullptr;
    Py_ssize_t name_size;
    const char* name_text = PyUnicode_AsUTF8AndSize(name, &name_size);
    if (name_text == nullptr) return nullptr;
    // No more than a third of the characters involved may change.
    std::size_t max_distance = static_cast<std::size_t>(size + name_size + 3) * 2 / 6;
    max_distance = std::min(max_distance, best_distance - 1);
    const std::size_t distance = suggestion_distance(
        {text, static_cast<std::size_t>(size)}, {name_text, static_cast<std::size_t>(name_size)},
        max_distance);
    if (distance > max_distance) continue;
    if (best == nullptr || distance < best_distance) best = name, best_distance = distance;
  }
  return best;
}
#endif

inline bool unexpected_keyword(FunctionObject* function, PyObject* keyword) {
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* suggestion = suggested_name(function, keyword);
  PyErr_Clear();
  if (suggestion != nullptr) {
    PyErr_Format(PyExc_TypeError,
                 "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?",
                 function->qualname, keyword, suggestion);
    return false;
  }
#endif
  PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'",
               function->qualname, keyword);
  return false;
}

}  // namespace detail

inline bool Frame::bind(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  if (kwnames == nullptr && nargs == function_->as_given) {
    args_ = args;
    return true;
  }
  return bind_slowly(args, nargs, kwnames);
}

inline bool Frame::bind_slowly(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  FunctionObject* function = function_;
  const Py_ssize_t count = function->count, positional = function->positional;
  args_ = slots_.data();
  slots_.fill(nullptr);
  if (function->varkw && !(kwargs_ = own(PyDict_New()))) return false;
  Py_ssize_t taken = nargs < positional ? nargs : positional;
  for (Py_ssize_t i = 0; i < taken; ++i) slots_[i] = args[i];
  if (function->varargs) {
    varargs_ = own(PyTuple_New(nargs - taken));
    if (!varargs_) return false;
    for (Py_ssize_t i = taken; i < nargs; ++i) {
      PyTuple_SET_ITEM(varargs_.ptr(), i - taken, Py_NewRef(args[i]));
    }
  }
  Py_ssize_t nkeywords = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkeywords; ++k) {
    PyObject* keyword = PyTuple_GET_ITEM(kwnames, k);
    PyObject* value = args[nargs + k];
    if (!PyUnicode_Check(keyword)) return detail::type_error(function, "keywords must be strings");
    Py_ssize_t slot = -1;
    for (Py_ssize_t i = 0; i < count && slot < 0; ++i) {
      if (PyTuple_GET_ITEM(function->names, i) == keyword) slot = i;
    }
    // As the interpreter matches: by identity, then by `==`, which a str
    // subclass may answer (or fail) in its own way.
    for (Py_ssize_t i = 0; i < count && slot < 0; ++i) {
      const int equal =
          PyObject_RichCompareBool(PyTuple_GET_ITEM(function->names, i), keyword, Py_EQ);
      if (equal < 0) return false;
      if (equal) slot = i;
    }
    if (slot < 0) {
      if (!kwargs_) return detail::unexpected_keyword(function, keyword);
      if (PyDict_SetItem(kwargs_.ptr(), keyword, value) < 0) return false;
      continue;
    }
    if (slots_[slot] != nullptr) {
      PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'",
                   function->qualname, keyword);
      return false;
    }
    slots_[slot] = value;
  }
  const Py_ssize_t ndefaults = PyTuple_GET_SIZE(function->defaults);
  if (nargs > positional && !function->varargs) {
    std::string takes;
    bool plural;
    if (ndefaults > 0) {
      takes =
          "from " + std::to_string(positional - ndefaults) + " to " + std::to_string(positional);
      plural = true;
    } else {
      takes = std::to_string(positional);
      plural = positional != 1;
    }
    Py_ssize_t keyword_only = 0;
    for (Py_ssize_t i = positional; i < count; ++i) keyword_only += slots_[i] != nullptr;
    std::string given = std::to_string(nargs);
    if (keyword_only > 0) {
      given += std::string(" positional argument") + (nargs == 1 ? "" : "s") + " (and " +
               std::to_string(keyword_only) + " keyword-only argument" +
               (keyword_only == 1 ? "" : "s") + ")";
    }
    return detail::type_error(
        function, "takes " + takes + " positional argument" + (plural ? "s" : "") + " but " +
                      given + (nargs == 1 && keyword_only == 0 ? " was" : " were") + " given");
  }
  const Py_ssize_t required = positional - ndefaults;
  std::vector<PyObject*> missing;
  for (Py_ssize_t i = nargs; i < required; ++i) {
    if (slots_[i] == nullptr) missing.push_back(PyTuple_GET_ITEM(function->names, i));
  }
  if (!missing.empty()) return detail::missing_arguments(function, "positional", missing);
  for (Py_ssize_t i = required; i < positional; ++i) {
    if (slots_[i] == nullptr) slots_[i] = PyTuple_GET_ITEM(function->defaults, i - required);
  }
  for (Py_ssize_t i = positional; i < count; ++i) {
    if (slots_[i] != nullptr) continue;
    PyObject* name = PyTuple_GET_ITEM(function->names, i);
    PyObject* value =
        function->kwdefaults ? PyDict_GetItemWithError(function->kwdefaults, name) : nullptr;
    if (value == nullptr && PyErr_Occurred()) return false;
    if (value == nullptr) missing.push_back(name);
    slots_[i] = value;
  }
  if (!missing.empty()) return detail::missing_arguments(function, "keyword-only", missing);
  return true;
}

namespace detail {

constexpr std::size_t unchecked_calls = 16;

inline PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf,
                                     PyObject* kwnames) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  if (function->globals == nullptr) {
    // Only the collector clears a function, on its way to freeing it.
    PyErr_SetString(PyExc_SystemError, "call of a cleared function");
    return nullptr;
  }
  // The interpreter's recursion check costs two calls that find the thread
  // state; it is only needed once calls nest, so it starts past a few calls
  // in progress (of all threads: the count changes under the GIL only).
  std::size_t& calls = function->state->calls_in_progress;
  const bool checked = ++calls > unchecked_calls;
  if (checked && Py_EnterRecursiveCall(" while calling a Python object")) {
    --calls;
    return nullptr;
  }
  PyObject* result;
  {
    ActiveState active(function->state);
    result = guarded([&]() -> PyObject* {
      Frame frame(function);
      if (!frame.bind(args, PyVectorcall_NARGS(nargsf), kwnames)) return nullptr;
      return function->body(frame).release();
    });
  }
  if (checked) Py_LeaveRecursiveCall();
  --calls;
  return result;
}

// Binds like a Python function: looked up on an instance it becomes a method.
inline PyObject* function_descr_get(PyObject* self, PyObject* instance, PyObject*) {
  if (instance == nullptr || instance == Py_None) return Py_NewRef(self);
  return PyMethod_New(self, instance);
}

// The references the collector sees and may clear: one list for both, so that
// traverse and clear cannot drift apart.
constexpr PyObject* FunctionObject::*collected_fields[] = {
    &FunctionObject::defaults, &FunctionObject::kwdefaults, &FunctionObject::closure,
    &FunctionObject::module,   &FunctionObject::doc,        &FunctionObject::globals,
    &FunctionObject::builtins, &FunctionObject::dict};

inline int function_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  Py_VISIT(Py_TYPE(self));
  for (auto field : collected_fields) Py_VISIT(function->*field);
  return 0;
}

inline int function_clear(PyObject* self) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  for (auto field : collected_fields) Py_CLEAR(function->*field);
  return 0;
}

inline void function_dealloc(PyObject* self) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (function->weakrefs) PyObject_ClearWeakRefs(self);
  function_clear(self);
  Py_CLEAR(function->names);
  Py_CLEAR(function->varargs);
  Py_CLEAR(function->varkw);
  Py_CLEAR(function->name);
  Py_CLEAR(function->qualname);
  type->tp_free(self);
  Py_DECREF(type);
}

// True for a function of this library, whichever module made it.
inline bool is_function(PyObject* object) {
  return object && Py_TYPE(object)->tp_dealloc == function_dealloc;
}

}  // namespace detail

// The body that `self.name` runs when the object's class answers name with a
// property whose getter is one of our functions: a caller that knows that
// body may do its work in place of the call. Null otherwise.
inline Body property_body(Handle self, Name name) {
  PyTypeObject* type = Py_TYPE(self.ptr());
  if (type->tp_getattro != PyObject_GenericGetAttr) return nullptr;
  ModuleState* state = current_state();
  PyObject* member = state && state->property_getter ? class_member(type, name) : nullptr;
  if (member == nullptr || Py_TYPE(member) != &PyProperty_Type) return nullptr;
  // The getter read as its member descriptor reads it, without the look-up.
  Object getter = own(PyMember_GetOne(reinterpret_cast<const char*>(member),
                                      const_cast<PyMemberDef*>(state->property_getter)));
  if (!getter) PyErr_Clear();
  return detail::is_function(getter.ptr()) ? reinterpret_cast<FunctionObject*>(getter.ptr())->body
                                           : nullptr;
}

namespace detail {

inline PyObject* function_repr(PyObject* self) {
  return PyUnicode_FromFormat("<function %U at %p>",
                              reinterpret_cast<FunctionObject*>(self)->qualname, self);
}

// Pickled, copied and deep-copied by reference, as the interpreter treats a
// Python function: the pickler finds it again by module and qualified name,
// and refuses a nested one with its own message for local objects.
inline PyObject* function_reduce(PyObject* self, PyObject*) {
  return Py_NewRef(reinterpret_cast<FunctionObject*>(self)->qualname);
}

template <PyObject* FunctionObject::*field>
PyObject* get_field(PyObject* self, void*) {
  PyObject* value = reinterpret_cast<FunctionObject*>(self)->*field;
  return Py_NewRef(value ? value : Py_None);
}
// __name__ and __qualname__ take strings only; the message comes as the closure.
template <PyObject* FunctionObject::*field>
int set_text(PyObject* self, PyObject* value, void* message) {
  if (value == nullptr || !PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, static_cast<const char*>(message));
    return -1;
  }
  Py_SETREF(reinterpret_cast<FunctionObject*>(self)->*field, Py_NewRef(value));
  return 0;
}
// __doc__ and __module__ take anything; deleting them leaves None.
template <PyObject* FunctionObject::*field>
int set_any(PyObject* self, PyObject* value, void*) {
  Py_XSETREF(reinterpret_cast<FunctionObject*>(self)->*field, Py_NewRef(value ? value : Py_None));
  return 0;
}

// What inspect.signature and help() show: the parameters as declared.
inline PyObject* get_signature(PyObject* self, void*) {
  auto* function = reinterpret_cast<FunctionObject*>(self);
  ActiveState active(function->state);
  Object inspect = own(PyImport_ImportModule("inspect"));
  Object parameter = inspect.getattr("Parameter"_id);
  Object list = own(PyList_New(0));
  if (!parameter || !list) return nullptr;
  auto add = [&](PyObject* name, Name kind, PyObject* default_value) {
    Object kind_value = parameter.getattr(kind);
    if (!kind_value) return false;
    Object item = default_value ? parameter.invoke_with({name, kind_value},
                                                        {{"default"_id, default_value}})
                                : parameter.invoke(name, kind_value);
    return item && PyList_Append(list.ptr(), item.ptr()) == 0;
  };
  const Py_ssize_t defaults = function->defaults ? PyTuple_GET_SIZE(function->defaults) : 0;
  const Py_ssize_t required = function->positional - defaults;
  for (Py_ssize_t i = 0; i < function->positional; ++i) {
    if (!add(PyTuple_GET_ITEM(function->names, i), "POSITIONAL_OR_KEYWORD"_id,
             i < required ? nullptr : PyTuple_GET_ITEM(function->defaults, i - required))) {
      return nullptr;
    }
  }
  if (function->varargs && !add(function->varargs, "VAR_POSITIONAL"_id, nullptr)) return nullptr;
  for (Py_ssize_t i = function->positional; i < function->count; ++i) {
    PyObject* name = PyTuple_GET_ITEM(function->names, i);
    PyObject* default_value =
        function->kwdefaults ? PyDict_GetItemWithError(function->kwdefaults, name) : nullptr;
    if (default_value == nullptr && PyErr_Occurred()) return nullptr;
    if (!add(name, "KEYWORD_ONLY"_id, default_value)) return nullptr;
  }
  if (function->varkw && !add(function->varkw, "VAR_KEYWORD"_id, nullptr)) return nullptr;
  return inspect.getattr("Signature"_id).invoke(list).release();
}

// The function type of a module, made from the module when its body starts.
inline PyTypeObject* make_function_type(PyObject* module) {
  static PyMemberDef members[] = {
      {"__vectorcalloffset__", T_PYSSIZET, offsetof(FunctionObject, vectorcall), READONLY, nullptr},
      {"__dictoffset__", T_PYSSIZET, offsetof(FunctionObject, dict), READONLY, nullptr},
      {"__weaklistoffset__", T_PYSSIZET, offsetof(FunctionObject, weakrefs), READONLY, nullptr},
      {nullptr, 0, 0, 0, nullptr}};
  static PyGetSetDef getset[] = {
      {"__name__", get_field<&FunctionObject::name>, set_text<&FunctionObject::name>, nullptr,
       const_cast<char*>("__name__ must be set to a string object")},
      {"__qualname__", get_field<&FunctionObject::qualname>, set_text<&FunctionObject::qualname>,
       nullptr, const_cast<char*>("__qualname__ must be set to a string object")},
      {"__doc__", get_field<&FunctionObject::doc>, set_any<&FunctionObject::doc>, nullptr, nullptr},
      {"__module__", get_field<&FunctionObject::module>, set_any<&FunctionObject::module>, nullptr,
       nullptr},
      {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
      {"__signature__", get_signature, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr}};
  static PyMethodDef methods[] = {{"__reduce__", function_reduce, METH_NOARGS, nullptr},
                                  {nullptr, nullptr, 0, nullptr}};
  static PyType_Slot slots[] = {{Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
                                {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
                                {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
                                {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
                                {Py_tp_members, members},
                                {Py_tp_getset, getset},
                                {Py_tp_methods, methods},
                                {0, nullptr}};
  static PyType_Spec type_spec = {"tavro.native_function", sizeof(FunctionObject), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                      Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
                                      Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                                  slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
}

// The parameters of a def line, checked as the compiler checks them.
struct Signature {
  Object names;
  Py_ssize_t positional = 0;
  Object defaults;
  Object kwdefaults;
  Object varargs;
  Object varkw;
};

// False with SystemError set for a def line the compiler would refuse.
inline bool parse_parameters(Parameters parameters, Signature& result) {
  std::vector<PyObject*> names;
  std::vector<Object> defaults;
  bool keyword_only = false;
  for (const Parameter& parameter : parameters) {
    std::string_view text = parameter.name;
    const bool star = text.substr(0, 1) == "*", double_star = text.substr(0, 2) == "**";
    text.remove_prefix(double_star ? 2 : star ? 1 : 0);
    const bool bare_star = star && !double_star && text.empty();
    if ((text.empty() && !bare_star) || result.varkw || (star && parameter.default_value) ||
        (!star && (result.varargs || names.size() == Frame::max_named)) ||
        (star && !double_star && (result.varargs || keyword_only)) ||
        (!star && !keyword_only && !parameter.default_value && !defaults.empty())) {
      PyErr_SetString(PyExc_SystemError, "bad parameters for a native function");
      return false;
    }
    if (bare_star) {
      keyword_only = true;
      result.positional = static_cast<Py_ssize_t>(names.size());
      continue;
    }
    PyObject* name = find_name(text);
    if (name == nullptr) return false;
    if (double_star) {
      result.varkw = borrow(name);
    } else if (star) {
      result.varargs = borrow(name);
    } else if (keyword_only) {
      names.push_back(name);
      if (parameter.default_value) {
        if (!result.kwdefaults && !(result.kwdefaults = own(PyDict_New()))) return false;
        if (result.kwdefaults.setitem(name, parameter.default_value) < 0) return false;
      }
    } else {
      names.push_back(name);
      if (parameter.default_value) defaults.push_back(parameter.default_value);
    }
  }
  // A bare "*" must be followed by a name.
  if (keyword_only && result.positional == static_cast<Py_ssize_t>(names.size())) {
    PyErr_SetString(PyExc_SystemError, "bad parameters for a native function");
    return false;
  }
  if (!keyword_only) result.positional = static_cast<Py_ssize_t>(names.size());
  result.names = own(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
  result.defaults = own(PyTuple_New(static_cast<Py_ssize_t>(defaults.size())));
  if (!result.names || !result.defaults) return false;
  for (std::size_t i = 0; i < names.size(); ++i)
    PyTuple_SET_ITEM(result.names.ptr(), static_cast<Py_ssize_t>(i), Py_NewRef(names[i]));
  for (std::size_t i = 0; i < defaults.size(); ++i)
    PyTuple_SET_ITEM(result.defaults.ptr(), static_cast<Py_ssize_t>(i), defaults[i].release());
  return true;
}

}  // namespace detail

// Makes a function object. `doc` null means no docstring (__doc__ is None).
// A nested function gets what it needs from the call that made it as its
// closure, read back with Frame::closure. Empty with the error set when it
// cannot be made.
inline Object new_function(Handle globals, std::string_view qualname, const char* doc,
                           Parameters parameters, Body body,
                           std::initializer_list<Handle> closure = {}) {
  detail::Signature signature;
  if (!detail::parse_parameters(parameters, signature)) return {};
  std::string_view name =
      qualname.substr(qualname.rfind('.') == std::string_view::npos ? 0 : qualname.rfind('.') + 1);
  ModuleState* state = current_state();
  if (state == nullptr) return {};
  PyObject* module_key = "__name__"_id.get(*state);
  PyObject* builtins_key = "__builtins__"_id.get(*state);
  if (!module_key || !builtins_key) return {};
  Object module_name = borrow(PyDict_GetItemWithError(globals.ptr(), module_key));
  if (!module_name && PyErr_Occurred()) return {};
  // The builtins a Python function gets: its globals' __builtins__, else the current ones.
  PyObject* builtins = PyDict_GetItemWithError(globals.ptr(), builtins_key);
  if (builtins && PyModule_Check(builtins)) builtins = PyModule_GetDict(builtins);
  if (!builtins && PyErr_Occurred()) return {};
  if (!builtins || !PyDict_Check(builtins)) builtins = PyEval_GetBuiltins();
  Object doc_object = doc ? value_of(doc) : none();
  Object name_object = value_of(name);
  Object qualname_object = value_of(qualname);
  Object closure_object = own(PyTuple_New(static_cast<Py_ssize_t>(closure.size())));
  if (!doc_object || !name_object || !qualname_object || !closure_object) return {};
  Py_ssize_t i = 0;
  for (Handle item : closure) PyTuple_SET_ITEM(closure_object.ptr(), i++, Py_NewRef(item.ptr()));
  PyTypeObject* type = state->function_type;
  if (type == nullptr) {
    PyErr_SetString(PyExc_SystemError, "the module has been cleared");
    return {};
  }
  Object self = own(type->tp_alloc(type, 0));
  if (!self) return {};
  auto* function = reinterpret_cast<FunctionObject*>(self.ptr());
  function->state = state;
  function->vectorcall = detail::function_vectorcall;
  function->body = body;
  function->count = PyTuple_GET_SIZE(signature.names.ptr());
  function->positional = signature.positional;
  const bool plain =
      function->positional == function->count && !signature.varargs && !signature.varkw;
  function->as_given = plain ? function->count : -1;
  function->names = signature.names.release();
  function->defaults = signature.defaults.release();
  function->kwdefaults = signature.kwdefaults.release();
  function->varargs = signature.varargs.release();
  function->varkw = signature.varkw.release();
  function->closure = closure_object.release();
  function->name = name_object.release();
  function->qualname = qualname_object.release();
  function->module = module_name ? module_name.release() : Py_NewRef(Py_None);
  function->doc = doc_object.release();
  function->globals = Py_NewRef(globals.ptr());
  function->builtins = Py_NewRef(builtins);
  return self;
}

// ---------------------------------------------------------------- captured state

// C++ state that nested functions share, held by a Python object so that the
// collector sees the Python objects inside it: State names them in
// `int traverse(visitproc, void*)` and lets them go in `void clear()`.
namespace detail {

struct StateOps {
  int (*traverse)(void*, visitproc, void*);
  void (*clear)(void*);
  void (*destroy)(void*);
};

template <class State>
inline const StateOps state_ops = {[](void* state, visitproc visit, void* arg) {
                                     return static_cast<State*>(state)->traverse(visit, arg);
                                   },
                                   [](void* state) { static_cast<State*>(state)->clear(); },
                                   [](void* state) { delete static_cast<State*>(state); }};

struct StateObject {
  PyObject_HEAD void* state;
  const StateOps* ops;
};

inline int state_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* object = reinterpret_cast<StateObject*>(self);
  Py_VISIT(Py_TYPE(self));
  return object->state ? object->ops->traverse(object->state, visit, arg) : 0;
}

inline int state_clear(PyObject* self) {
  auto* object = reinterpret_cast<StateObject*>(self);
  if (object->state) object->ops->clear(object->state);
  return 0;
}

inline void state_dealloc(PyObject* self) {
  auto* object = reinterpret_cast<StateObject*>(self);
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  if (object->state) object->ops->destroy(std::exchange(object->state, nullptr));
  type->tp_free(self);
  Py_DECREF(type);
}

inline PyTypeObject* make_state_type(PyObject* module) {
  static PyType_Slot slots[] = {{Py_tp_traverse, reinterpret_cast<void*>(state_traverse)},
                                {Py_tp_clear, reinterpret_cast<void*>(state_clear)},
                                {Py_tp_dealloc, reinterpret_cast<void*>(state_dealloc)},
                                {0, nullptr}};
  static PyType_Spec type_spec = {"tavro.native_state", sizeof(StateObject), 0,
                                  Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC |
                                      Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
                                  slots};
  return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
}

inline PyTypeObject* state_type() {
  ModuleState* state = current_state();
  if (state == nullptr) throw PythonError();
  if (state->state_type == nullptr) raise(PyExc_SystemError, "the module has been cleared");
  return state->state_type;
}

}  // namespace detail

// A new State owned by a Python object, to be captured by nested functions.
template <class State, class... Args>
Object make_state(Args&&... args) {
  PyTypeObject* type = detail::state_type();
  Object self = steal(type->tp_alloc(type, 0));
  auto* object = reinterpret_cast<detail::StateObject*>(self.ptr());
  object->state = new State(std::forward<Args>(args)...);
  object->ops = &detail::state_ops<State>;
  return self;
}

// The State that make_state put in an object.
template <class State>
State& state_of(Handle holder) {
  auto* object = reinterpret_cast<detail::StateObject*>(holder.ptr());
  if (!holder || Py_TYPE(holder.ptr())->tp_dealloc != detail::state_dealloc ||
      object->ops != &detail::state_ops<State> || object->state == nullptr) {
    raise(PyExc_SystemError, "not the captured state expected");
  }
  return *static_cast<State*>(object->state);
}

}  // namespace tavro::native

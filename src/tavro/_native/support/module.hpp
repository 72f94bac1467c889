// Module and class bodies: imports, bindings, function definitions and class
// statements as a module body performs them, the `with` statement, and the
// module definition itself.
#pragma once

#include "tavro/_native/support/function.hpp"
#include "tavro/_native/support/references.hpp"

#include <new>
#include <type_traits>

namespace tavro::native {

// The module being executed, with the statements a module body is made of.
// Each statement reports failure as a value (false, or an empty Object, with
// the error set; an empty value to bind is the failure of the step that made
// it).
class Module : public Handle {
 public:
  explicit Module(PyObject* module) : Handle(module), globals_(PyModule_GetDict(module)) {}
  Handle globals() const { return globals_; }

  // `name = value`
  bool bind(std::string_view name, Handle value) const {
    PyObject* key = value ? find_name(name) : nullptr;
    return key && PyDict_SetItem(globals_.ptr(), key, value.ptr()) == 0;
  }
  // `name`, as the module body reads it.
  Object lookup(std::string_view name) const {
    PyObject* key = find_name(name);
    return key ? globals_.getitem(key) : Object();
  }
  // `import a.b.c`: loads the module and binds the top-level package `a`.
  bool import_package(const char* dotted) const {
    std::string_view path(dotted);
    return bind(path.substr(0, path.find('.')), import_top(dotted, Py_None));
  }
  // `import a.b.c as name`
  bool import_package_as(const char* dotted, std::string_view as) const {
    std::string_view path(dotted);
    Object module = import_top(dotted, Py_None);
    for (std::size_t start = path.find('.'); module && start != std::string_view::npos;) {
      std::size_t end = path.find('.', start + 1);
      module = import_from(module, path.substr(start + 1, end - start - 1));
      start = end;
    }
    return bind(as, module);
  }
  // `from module import a, b`
  bool import_names(const char* module, std::initializer_list<std::string_view> names) const {
    std::vector<std::pair<std::string_view, std::string_view>> pairs;
    for (std::string_view name : names) pairs.emplace_back(name, name);
    return import_names_as(module, pairs);
  }
  // `from module import a as x, b as y`
  bool import_names_as(
      const char* module,
      const std::vector<std::pair<std::string_view, std::string_view>>& names) const {
    Object fromlist = own(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    if (!fromlist) return false;
    Py_ssize_t i = 0;
    for (const auto& pair : names) {
      PyObject* name = find_name(pair.first);
      if (name == nullptr) return false;
      PyTuple_SET_ITEM(fromlist.ptr(), i++, Py_NewRef(name));
    }
    Object source = import_top(module, fromlist);
    if (!source) return false;
    for (const auto& [name, as] : names) {
      if (!bind(as, import_from(source, name))) return false;
    }
    return true;
  }
  // `def name(...)` at module level.
  bool define(std::string_view name, const char* doc, Parameters parameters, Body body) const {
    return bind(name, new_function(name, doc, parameters, body));
  }
  // A function of this module, e.g. a method by its qualified name.
  Object new_function(std::string_view qualname, const char* doc, Parameters parameters,
                      Body body) const {
    return ::tavro::native::new_function(globals_, qualname, doc, parameters, body);
  }

 private:
  Object import_top(const char* dotted, Handle fromlist) const {
    Object name = value_of(dotted);
    if (!name) return {};
    return own(PyImport_ImportModuleLevelObject(name.ptr(), globals_.ptr(), nullptr,
                                                fromlist.ptr(), 0));
  }

  // One name of `from module import name`: an attribute, else a submodule
  // that is already loaded, else the interpreter's ImportError.
  static Object import_from(Handle module, std::string_view name) {
    Object value;
    const int found = lookup_optional_attr(module, name, value);
    if (found != 0) return value;
    const std::string text(name);
    Object package;
    const int named = lookup_optional_attr(module, "__name__", package);
    if (named < 0) return {};
    if (named == 0 || !PyUnicode_Check(package.ptr())) {
      PyErr_Format(PyExc_ImportError, "cannot import name '%s'", text.c_str());
      return {};
    }
    Object full = own(PyUnicode_FromFormat("%U.%s", package.ptr(), text.c_str()));
    if (!full) return {};
    PyObject* loaded = PyDict_GetItemWithError(PyImport_GetModuleDict(), full.ptr());
    if (loaded || PyErr_Occurred()) return borrow(loaded);
    PyObject* path = PyModule_GetFilenameObject(module.ptr());
    if (path == nullptr) PyErr_Clear();
    Object location = path ? own(path) : none();
    Object message =
        location.is_none()
            ? own(PyUnicode_FromFormat("cannot import name '%s' from %R (unknown location)",
                                       text.c_str(), package.ptr()))
            : own(PyUnicode_FromFormat("cannot import name '%s' from %R (%U)", text.c_str(),
                                       package.ptr(), location.ptr()));
    if (message) PyErr_SetImportError(message.ptr(), package.ptr(), path ? location.ptr() : nullptr);
    return {};
  }

  Handle globals_;
};

namespace detail {

// A vectorcall's arguments as the tuple and dict of a tp_call; false with the
// error set.
inline bool as_tuple_and_dict(PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                              Object& positional, Object& keywords) {
  positional = own(PyTuple_New(nargs));
  if (!positional) return false;
  for (Py_ssize_t i = 0; i < nargs; ++i) PyTuple_SET_ITEM(positional.ptr(), i, Py_NewRef(args[i]));
  if (kwnames == nullptr) return true;
  keywords = own(PyDict_New());
  if (!keywords) return false;
  for (Py_ssize_t k = 0; k < PyTuple_GET_SIZE(kwnames); ++k) {
    if (PyDict_SetItem(keywords.ptr(), PyTuple_GET_ITEM(kwnames, k), args[nargs + k]) < 0)
      return false;
  }
  return true;
}

// `cls(...)` as type.__call__ does it when the class keeps object.__new__.
inline PyObject* call_type(PyObject* cls, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  Object positional, keywords;
  if (!as_tuple_and_dict(args, nargs, kwnames, positional, keywords)) return nullptr;
  return Py_TYPE(cls)->tp_call(cls, positional.ptr(), keywords.ptr());
}

// The rest of type.__call__ once __new__ has made self: the class's __init__
// slot with the arguments as a tuple and a dict.
inline PyObject* init_slowly(const Object& self, PyObject* const* args, Py_ssize_t nargs,
                             PyObject* kwnames) {
  Object positional, keywords;
  if (!as_tuple_and_dict(args, nargs, kwnames, positional, keywords)) return nullptr;
  initproc init = Py_TYPE(self.ptr())->tp_init;
  if (init && init(self.ptr(), positional.ptr(), keywords.ptr()) < 0) return nullptr;
  return Py_NewRef(self.ptr());
}

// Making an instance of a class whose __init__ is one of our functions:
// object.__new__, then __init__ called directly with the caller's arguments,
// without the argument tuple and the generic __init__ dispatch of
// type.__call__. A class whose __new__ or __init__ has been replaced since,
// or whose metaclass is not type, takes type.__call__. As there, __init__ is
// looked up after the allocation, which can run the collector and with it a
// finalizer that rebinds __init__; every reference is held across such calls.
inline PyObject* construct(PyObject* cls, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
  auto* type = reinterpret_cast<PyTypeObject*>(cls);
  const Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
  if (Py_TYPE(cls) != &PyType_Type || type->tp_new != PyBaseObject_Type.tp_new ||
      !is_function(class_member(type, "__init__"_id))) {
    return call_type(cls, args, nargs, kwnames);
  }
  Object no_arguments = own(PyTuple_New(0));
  if (!no_arguments) return nullptr;
  Object self = own(type->tp_new(type, no_arguments.ptr(), nullptr));
  if (!self) return nullptr;
  Object init = borrow(class_member(type, "__init__"_id));
  if (!is_function(init.ptr())) return init_slowly(self, args, nargs, kwnames);
  const Py_ssize_t total = nargs + (kwnames ? PyTuple_GET_SIZE(kwnames) : 0);
  Object result;
  if (nargsf & PY_VECTORCALL_ARGUMENTS_OFFSET) {
    // The caller lent the slot before its arguments: self goes there.
    auto** slot = const_cast<PyObject**>(args) - 1;
    PyObject* saved = *slot;
    *slot = self.ptr();
    result = own(function_vectorcall(init.ptr(), slot, static_cast<size_t>(nargs + 1), kwnames));
    *slot = saved;
  } else {
    std::vector<PyObject*> with_self(static_cast<std::size_t>(total + 1));
    with_self[0] = self.ptr();
    std::copy(args, args + total, with_self.begin() + 1);
    result = own(
        function_vectorcall(init.ptr(), with_self.data(), static_cast<size_t>(nargs + 1), kwnames));
  }
  if (!result) return nullptr;
  if (!result.is_none()) {
    PyErr_Format(PyExc_TypeError, "__init__() should return None, not '%.200s'",
                 Py_TYPE(result.ptr())->tp_name);
    return nullptr;
  }
  return self.release();
}

}  // namespace detail

// A class statement: the namespace is prepared by the metaclass of the bases,
// filled with __module__, __qualname__, __doc__ and the members in order, and
// the class made by calling the metaclass, as the interpreter does it. Made
// with std::nothrow, a failure to begin is its false truth value, and its
// statements report failure as Module's do.
class ClassBody {
 public:
  ClassBody(const Module& module, std::string_view name, std::initializer_list<Handle> bases,
            const char* doc, std::nothrow_t)
      : module_(module), name_(name) {
    ok_ = begin(bases, doc);
  }
  explicit operator bool() const { return ok_; }

  bool bind(std::string_view name, Handle value) const {
    PyObject* key = value ? find_name(name) : nullptr;
    return key && namespace_.setitem(key, value) == 0;
  }
  Object lookup(std::string_view name) const {
    PyObject* key = find_name(name);
    return key ? namespace_.getitem(key) : Object();
  }
  // A function defined in the class body; its qualname is Class.name.
  Object new_function(std::string_view name, const char* doc, Parameters parameters,
                      Body body) const {
    return module_.new_function(name_ + "." + std::string(name), doc, parameters, body);
  }
  // `def name(...)` in the class body.
  bool define(std::string_view name, const char* doc, Parameters parameters, Body body) const {
    return bind(name, new_function(name, doc, parameters, body));
  }
  // The class itself, made by the metaclass.
  Object finish() const {
    Object name = value_of(name_);
    if (!name) return {};
    Object cls = metaclass_.invoke(name, bases_, namespace_);
    if (!cls) return {};
    auto* type = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if (Py_TYPE(cls.ptr()) == &PyType_Type &&
        detail::is_function(class_member(type, "__init__"_id))) {
      type->tp_vectorcall = detail::construct;
    }
    return cls;
  }

 private:
  bool begin(std::initializer_list<Handle> bases, const char* doc) {
    bases_ = own(PyTuple_New(static_cast<Py_ssize_t>(bases.size())));
    if (!bases_) return false;
    Py_ssize_t i = 0;
    for (Handle base : bases) {
      if (!base) return false;
      PyTuple_SET_ITEM(bases_.ptr(), i++, Py_NewRef(base.ptr()));
    }
    Object name = value_of(name_);
    if (!name) return false;
    Object prepared =
        own(PyImport_ImportModule("types")).getattr("prepare_class"_id).invoke(name, bases_);
    if (!prepared) return false;
    metaclass_ = prepared.getitem(value_of(0));
    namespace_ = prepared.getitem(value_of(1));
    return metaclass_ && namespace_ && bind("__module__", module_.lookup("__name__")) &&
           bind("__qualname__", name) && (!doc || bind("__doc__", value_of(doc)));
  }

  const Module& module_;
  std::string name_;
  bool ok_ = false;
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
  Object value = enter.invoke();
  if (!value) throw PythonError();
  if (PyObject* done = guarded([&] {
        body(Handle(value));
        return Py_NewRef(Py_None);
      })) {
    steal(done);  // the body's None
    if (!exit.invoke(Py_None, Py_None, Py_None)) throw PythonError();
    return;
  }
  Object error = take_raised();
  PyObject* raw_trace = PyException_GetTraceback(error.ptr());
  Object trace = raw_trace ? steal(raw_trace) : none();
  bool suppress;
  try {
    suppress = check(exit.invoke(error.type(), error, trace).is_true()) != 0;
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
  return {borrow(PyTuple_GET_ITEM(items.ptr(), 0)), borrow(PyTuple_GET_ITEM(items.ptr(), 1))};
}

namespace detail {

inline ModuleState*& state_slot(PyObject* module) {
  return *static_cast<ModuleState**>(PyModule_GetState(module));
}

// Where interpreter_state() finds the module state, for entries that bring none.
inline int register_state(ModuleState* state) {
  PyObject* registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (registry == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "no interpreter state dict");
    return -1;
  }
  Object capsule = own(PyCapsule_New(state, registry_key(), nullptr));
  if (!capsule || PyDict_SetItemString(registry, registry_key(), capsule.ptr()) < 0) return -1;
  live_states.push_back(state);
  sole_state = live_states.size() == 1 ? state : nullptr;
  return 0;
}

inline void unregister_state(ModuleState* state) {
  PythonError pending;  // whatever is being raised meanwhile stays raised
  PyObject* registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
  PyObject* capsule = registry ? PyDict_GetItemString(registry, registry_key()) : nullptr;
  if (capsule && PyCapsule_GetPointer(capsule, registry_key()) == state)
    PyDict_DelItemString(registry, registry_key());
  PyErr_Clear();
  pending.restore();
  live_states.erase(std::remove(live_states.begin(), live_states.end(), state), live_states.end());
  sole_state = live_states.size() == 1 ? live_states.front() : nullptr;
}

// Lets the state's objects go; the state itself stays until the module goes.
inline void release_state(ModuleState& state) {
  Py_CLEAR(state.function_type);
  Py_CLEAR(state.state_type);
  state.watch = nullptr;
  Py_CLEAR(state.watch_owner);
  for (NameEntry& entry : state.names) {
    Py_CLEAR(entry.object);
    entry = NameEntry();
  }
  for (auto& interned : state.interned) Py_DECREF(interned.second);
  state.interned.clear();
}

inline int module_traverse(PyObject* module, visitproc visit, void* arg) {
  if (ModuleState* state = state_slot(module)) {
    Py_VISIT(state->function_type);
    Py_VISIT(state->state_type);
    Py_VISIT(state->watch_owner);
  }
  return 0;
}

inline int module_clear(PyObject* module) {
  if (ModuleState* state = state_slot(module)) release_state(*state);
  return 0;
}

inline void module_free(void* module) {
  ModuleState*& slot = state_slot(static_cast<PyObject*>(module));
  if (ModuleState* state = std::exchange(slot, nullptr)) {
    unregister_state(state);
    release_state(*state);
    delete state;
  }
}

}  // namespace detail

// Runs a module body from the module's Py_mod_exec slot, with the module's
// state made first: its heap types, made from the module, and room for every
// name literal of the library.
template <class Body>
int run_module_body(PyObject* module, Body&& body) {
  auto* state = new (std::nothrow) ModuleState;
  if (state == nullptr) {
    PyErr_NoMemory();
    return -1;
  }
  detail::state_slot(module) = state;
  PyObject* ok = guarded([&]() -> PyObject* {
    state->names.resize(detail::name_count());
    state->name_count = state->names.size();
    if (detail::register_state(state) < 0) return nullptr;
    state->function_type = detail::make_function_type(module);
    if (state->function_type == nullptr) return nullptr;
    state->state_type = detail::make_state_type(module);
    if (state->state_type == nullptr || detail::attach_watch(*state) < 0) return nullptr;
    for (const PyMemberDef* member = PyProperty_Type.tp_members; member && member->name; ++member) {
      if (std::string_view(member->name) == "fget") state->property_getter = member;
    }
    ActiveState active(state);
    Module m(module);
    if (!body(m)) return nullptr;
    return Py_NewRef(Py_None);
  });
  if (ok == nullptr) return -1;
  Py_DECREF(ok);
  return 0;
}

}  // namespace tavro::native

// Defines the module's initialisation function: multi-phase, so that the body
// runs in `exec_body` and a failing body leaves no module behind, with the
// module's state in the module object. Subinterpreters that share the main
// interpreter's GIL may load the module; one with a GIL of its own is refused
// by the interpreter, as the layer counts on the GIL serialising its callers.
// Nor is Py_mod_gil declared: its caches are plain memory that the GIL guards,
// so a free-threaded interpreter turns the GIL on when a module is imported.
#if PY_VERSION_HEX >= 0x030C0000
#define TAVRO_MODULE_INTERPRETERS_SLOT \
  {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_SUPPORTED},
#else
#define TAVRO_MODULE_INTERPRETERS_SLOT
#endif
#define TAVRO_MODULE(name, exec_body)                                                            \
  static int name##_exec(PyObject* module) {                                                     \
    return ::tavro::native::run_module_body(module, exec_body);                                  \
  }                                                                                              \
  static PyModuleDef_Slot name##_slots[] = {{Py_mod_exec, reinterpret_cast<void*>(name##_exec)}, \
                                            TAVRO_MODULE_INTERPRETERS_SLOT{0, nullptr}};         \
  static PyModuleDef name##_definition = {PyModuleDef_HEAD_INIT,                                 \
                                          #name,                                                 \
                                          nullptr,                                               \
                                          sizeof(::tavro::native::ModuleState*),                 \
                                          nullptr,                                               \
                                          name##_slots,                                          \
                                          ::tavro::native::detail::module_traverse,              \
                                          ::tavro::native::detail::module_clear,                 \
                                          ::tavro::native::detail::module_free};                 \
  PyMODINIT_FUNC PyInit_##name() { return PyModuleDef_Init(&name##_definition); }

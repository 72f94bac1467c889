// Cached look-ups of module globals, of attributes of imported modules and of
// class attributes, as the interpreter caches them for Python code: a cached
// value is used only while what it came from is unchanged, so every rebinding
// and every patch is seen.
#pragma once

#include "tavro/_native/support/references.hpp"

namespace tavro::native {

namespace detail {

#if PY_VERSION_HEX >= 0x030C0000
// Where dict version tags are deprecated, a dict watcher counts the changes of
// every dict a cache has read. The interpreter has few watcher slots, so the
// package's modules share one per interpreter, through its state dict; each
// module state holds it, and the callback, which is given nothing to find it
// with, finds it there.
inline constexpr char watch_key[] = "tavro.native.dict_watch";

inline DictWatch* interpreter_watch() {
  PyObject* registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
  PyObject* capsule = registry ? PyDict_GetItemString(registry, watch_key) : nullptr;
  return capsule ? static_cast<DictWatch*>(PyCapsule_GetPointer(capsule, watch_key)) : nullptr;
}

inline int on_dict_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) {
  if (DictWatch* watch = interpreter_watch()) ++watch->epoch;
  return 0;
}

inline void free_watch(PyObject* capsule) {
  delete static_cast<DictWatch*>(PyCapsule_GetPointer(capsule, watch_key));
}

// Gives the module state the interpreter's watch, made on first use; a watch
// whose id is negative (no watcher slot left) caches nothing.
inline int attach_watch(ModuleState& state) {
  PyObject* registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
  if (registry == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "no interpreter state dict");
    return -1;
  }
  Object capsule = borrow(PyDict_GetItemString(registry, watch_key));
  if (!capsule) {
    auto* made = new DictWatch{PyDict_AddWatcher(on_dict_event), 1};
    if (made->id < 0) PyErr_Clear();
    capsule = own(PyCapsule_New(made, watch_key, free_watch));
    if (!capsule) {
      delete made;
      return -1;
    }
    if (PyDict_SetItemString(registry, watch_key, capsule.ptr()) < 0) return -1;
  }
  state.watch = static_cast<DictWatch*>(PyCapsule_GetPointer(capsule.ptr(), watch_key));
  state.watch_owner = capsule.release();
  return state.watch ? 0 : -1;
}

inline bool fresh(const LookupCache& cache, const ModuleState& state) {
  const DictWatch* watch = state.watch;
  return watch && watch->id >= 0 && cache.stamp == watch->epoch;
}

// Starts watching the dicts and stamps the cache; false when they cannot be watched.
inline bool stamp(LookupCache& cache, ModuleState& state) {
  DictWatch* watch = state.watch;
  if (watch == nullptr || watch->id < 0) return false;
  if (PyDict_Watch(watch->id, cache.dict) < 0 ||
      (cache.builtins && PyDict_Watch(watch->id, cache.builtins) < 0)) {
    PyErr_Clear();
    return false;
  }
  cache.stamp = watch->epoch;
  return true;
}
#else
inline int attach_watch(ModuleState&) { return 0; }

// Every change of a dict gives it a new version tag, unique in the process;
// 3.11 has no public way to see changes, and no deprecation of this one. It
// pays: without these caches Lens.from_proto runs at 0.59x its Python twin,
// Lens.to_proto at 0.80x and get_env at 0.82x; with them at 1.03x, 1.11x, 0.94x.
inline std::uint64_t version(PyObject* dict) {
  return reinterpret_cast<PyDictObject*>(dict)->ma_version_tag;
}

inline bool fresh(const LookupCache& cache, const ModuleState&) {
  return version(cache.dict) == cache.stamp &&
         (cache.builtins == nullptr || version(cache.builtins) == cache.builtins_stamp);
}

inline bool stamp(LookupCache& cache, ModuleState&) {
  cache.stamp = version(cache.dict);
  if (cache.builtins) cache.builtins_stamp = version(cache.builtins);
  return true;
}
#endif

}  // namespace detail

// A module-level name as a function body reads it: the module's namespace,
// then builtins. Borrowed; null with NameError (or another error) set.
inline PyObject* module_global(ModuleState& state, PyObject* globals, PyObject* builtins,
                               Name name) {
  NameEntry& entry = name.entry(state);
  LookupCache& cache = entry.global;
  if (cache.dict == globals && cache.builtins == builtins && detail::fresh(cache, state))
    return cache.value;
  PyObject* key = name.get(state);
  if (key == nullptr) return nullptr;
  // Stamped before reading: a change made while reading leaves the cache stale.
  LookupCache fill{globals, builtins, 0, 0, nullptr};
  bool cacheable = detail::stamp(fill, state);
  PyObject* value = PyDict_GetItemWithError(globals, key);
  if (value == nullptr && !PyErr_Occurred()) value = PyDict_GetItemWithError(builtins, key);
  if (value == nullptr) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", key);
    return nullptr;
  }
  fill.value = value;
  // Re-found: the look-up may have run code that grew the names.
  name.entry(state).global = cacheable ? fill : LookupCache();
  return value;
}

// `module.name` for an exact module whose dict holds the name: borrowed, or
// null (no error set) when the look-up is not one the cache can answer.
inline PyObject* module_attribute(PyObject* module, Name name) {
  ModuleState* state = current_state();
  if (state == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  LookupCache& cache = name.entry(*state).attribute;
  PyObject* dict = PyModule_GetDict(module);
  if (cache.dict == dict && detail::fresh(cache, *state)) return cache.value;
  // Dunder names may be descriptors of the module type, which come first.
  if (name.dunder()) return nullptr;
  PyObject* key = name.get(*state);
  LookupCache fill{dict, nullptr, 0, 0, nullptr};
  if (key == nullptr || !detail::stamp(fill, *state)) {
    PyErr_Clear();
    return nullptr;
  }
  PyObject* value = PyDict_GetItemWithError(dict, key);
  if (value == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  fill.value = value;
  name.entry(*state).attribute = fill;
  return value;
}

namespace detail {

// What the class or one of its bases holds for name, before any descriptor is
// applied: borrowed (the class holds it), or null with no error set.
inline PyObject* lookup_in_bases(PyTypeObject* type, PyObject* name) {
  PyObject* mro = type->tp_mro;
  if (mro == nullptr) return nullptr;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
    auto* base = reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro, i));
#if PY_VERSION_HEX >= 0x030C0000
    Object dict = own(PyType_GetDict(base));
#else
    Object dict = borrow(base->tp_dict);
#endif
    if (!dict) break;
    if (PyObject* value = PyDict_GetItemWithError(dict.ptr(), name)) return value;
    if (PyErr_Occurred()) break;
  }
  PyErr_Clear();
  return nullptr;
}

// Gives the class a version tag if it has none; false when it cannot have one.
// Every change of a class or of its bases gives it a new one.
inline bool has_version(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
  return PyUnstable_Type_AssignVersionTag(type) && type->tp_version_tag != 0;
#else
  return PyType_HasFeature(type, Py_TPFLAGS_VALID_VERSION_TAG) && type->tp_version_tag != 0;
#endif
}

// The look-up behind class_member when its cache cannot answer, kept out
// of line so that the cached answer is inlined where it is asked for.
[[gnu::noinline]] inline PyObject* class_member_slowly(ModuleState& state, PyTypeObject* type,
                                                      Name name) {
  PyObject* key = name.get(state);
  if (key == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  // Versioned first: a change while looking leaves the cache stale.
  const bool versioned = has_version(type);
  const unsigned int version = type->tp_version_tag;
  PyObject* value = lookup_in_bases(type, key);
  if (versioned) name.entry(state).class_attribute = ClassCache{type, version, value};
  return value;
}

}  // namespace detail

// What the class or one of its bases holds for name, before descriptors:
// borrowed, or null (no error set). The last answer per name is kept for the
// class's version tag, "nothing" included. Reading the tag pays: without the
// cache Lens.to_proto runs at 0.80x its Python twin on 3.13 and 0.87x on 3.11,
// with it at 0.98x and 1.07x; a class call finds its __init__ here as well.
inline PyObject* class_member(PyTypeObject* type, Name name) {
  ModuleState* state = current_state();
  if (state == nullptr) {
    PyErr_Clear();
    return nullptr;
  }
  const ClassCache& cache = name.entry(*state).class_attribute;
  if (cache.type == type && cache.version != 0 && cache.version == type->tp_version_tag)
    return cache.value;
  return detail::class_member_slowly(*state, type, name);
}

// `cls.name` for a class made by `type` whose attribute is a plain value (no
// descriptor): borrowed, or null (no error set) when the cache cannot answer.
inline PyObject* class_attribute(PyObject* cls, Name name) {
  // Dunder names may be data descriptors of `type`, which come first.
  if (name.dunder()) return nullptr;
  PyObject* value = class_member(reinterpret_cast<PyTypeObject*>(cls), name);
  if (value == nullptr || Py_TYPE(value)->tp_descr_get) return nullptr;
  return value;
}

inline Object Handle::getattr(Name name) const {
  if (ptr_ == nullptr) return Object();
  if (PyModule_CheckExact(ptr_)) {
    if (PyObject* value = module_attribute(ptr_, name)) return borrow(value);
  } else if (Py_TYPE(ptr_) == &PyType_Type) {
    if (PyObject* value = class_attribute(ptr_, name)) return borrow(value);
  }
  PyObject* key = name.get();
  return key ? own(PyObject_GetAttr(ptr_, key)) : Object();
}

}  // namespace tavro::native

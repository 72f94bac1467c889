// Module state: what a module of the package keeps between calls (its heap
// types, the strings of its name literals and their look-up caches, run-time
// names, the interpreter's dict watch) lives in the module object, one per
// module and interpreter, as PEP 489 wants it. Nothing that holds a Python
// object is process-wide: a name literal is a text and an index, and each
// module state holds the index's string.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <structmember.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavro::native {

// What the last look-up of a name found in a dict, and the dict's state then;
// kept and checked by the look-ups in lookups.hpp.
struct LookupCache {
  PyObject* dict = nullptr;
  PyObject* builtins = nullptr;
  std::uint64_t stamp = 0;
  std::uint64_t builtins_stamp = 0;
  PyObject* value = nullptr;  // borrowed: the dict holds it while its stamp holds
};

// What the last look-up of a name on a class found, for the class's version.
struct ClassCache {
  PyTypeObject* type = nullptr;
  unsigned int version = 0;   // 0: no valid version
  PyObject* value = nullptr;  // borrowed: the class holds it while its version holds
};

// What the last `module.name` read through a module-level name found, and
// the dict watch's count of changes then (Frame::lookup_attribute).
struct GlobalAttributeCache {
  PyObject* globals = nullptr;
  PyObject* builtins = nullptr;
  const void* module = nullptr;  // the module-level name's literal
  std::uint64_t stamp = 0;
  PyObject* value = nullptr;  // borrowed: the module's dict holds it while the stamp holds
};

// One name literal in one module state: its interned string and its caches.
struct NameEntry {
  PyObject* object = nullptr;
  LookupCache global;
  LookupCache attribute;
  ClassCache class_attribute;
  GlobalAttributeCache global_attribute;
};

// Counts the changes of the dicts the caches have read, on the interpreters
// that deprecate version tags. One per interpreter, shared by the package's
// modules there (an interpreter has few watcher slots).
struct DictWatch {
  int id;
  std::uint64_t epoch;
};

struct ModuleState {
  PyTypeObject* function_type = nullptr;
  PyTypeObject* state_type = nullptr;
  std::vector<NameEntry> names;                          // by literal index
  std::size_t name_count = 0;                            // names.size(), kept at hand
  std::unordered_map<std::string, PyObject*> interned;  // names made at run time
  PyObject* watch_owner = nullptr;                       // the capsule that owns watch
  DictWatch* watch = nullptr;
  const PyMemberDef* property_getter = nullptr;          // property's `fget` member, if found
  std::size_t calls_in_progress = 0;                     // of the module's functions, all threads
};

namespace detail {

// The library's module state while it has exactly one (the common case: one
// interpreter, imported once): then all code of the library runs for that
// one, whoever calls it, and an entry that brings no state (a class call)
// needs no search. Changed under the GIL only, which every interpreter that
// may load the library shares (module.hpp). Kept because it pays: without it
// a class call searches the interpreter's dict for its state, and Listing()
// runs at 0.60x its Python twin on 3.11 (0.54x on 3.13), with it at 1.08x.
inline ModuleState* sole_state = nullptr;
inline std::vector<ModuleState*> live_states;

// The module state of the call in progress on this thread, set by each entry
// from Python into the library (function calls, module bodies).
inline thread_local ModuleState* active_state = nullptr;

// Where the interpreter's state dict keeps this library's newest module
// state: a key of its own per library (each module library has its own copy
// of this header).
inline const char* registry_key() {
  static char key[64];
  if (key[0] == '\0') {
    std::snprintf(key, sizeof key, "tavro.native.state.%p",
                  static_cast<const void*>(&active_state));
  }
  return key;
}

// The library's module state in the running interpreter, for entries that
// come with none (a class call, a getter): null, no error set, when the
// module is not loaded here.
inline ModuleState* interpreter_state() {
  PyObject* registry = PyInterpreterState_GetDict(PyInterpreterState_Get());
  PyObject* capsule = registry ? PyDict_GetItemString(registry, registry_key()) : nullptr;
  if (capsule == nullptr) return nullptr;
  auto* state = static_cast<ModuleState*>(PyCapsule_GetPointer(capsule, registry_key()));
  if (state == nullptr) PyErr_Clear();
  return state;
}

}  // namespace detail

// The module state that the code running now belongs to; null with a
// SystemError set when there is none.
inline ModuleState* current_state() {
  if (ModuleState* state = detail::sole_state) return state;
  if (ModuleState* state = detail::active_state) return state;
  if (ModuleState* state = detail::interpreter_state()) return state;
  PyErr_SetString(PyExc_SystemError, "the module is not loaded in this interpreter");
  return nullptr;
}

// Makes `state` the current one for the life of the guard. Needless while
// the library has a sole state; a call during which a second one appears
// finds its own through the interpreter.
class ActiveState {
 public:
  explicit ActiveState(ModuleState* state) : set_(detail::sole_state != state) {
    if (set_) saved_ = std::exchange(detail::active_state, state);
  }
  ~ActiveState() {
    if (set_) detail::active_state = saved_;
  }
  ActiveState(const ActiveState&) = delete;
  ActiveState& operator=(const ActiveState&) = delete;

 private:
  bool set_;
  ModuleState* saved_ = nullptr;
};

// ---------------------------------------------------------------- name literals

// One name written in the source: its text and its index in every module state.
struct NameSlot {
  const char* text;
  std::size_t size;
  std::size_t index;
  bool dunder;  // "__x": may name a descriptor of the object's type, which comes first
};

namespace detail {
// Literals are numbered when the library is loaded, before any module runs,
// so a module state can be made with room for all of them.
inline std::size_t& name_count() {
  static std::size_t count = 0;
  return count;
}
inline std::size_t next_name_index() { return name_count()++; }
}  // namespace detail

// A name literal, "environ"_id: one interned string per literal and module
// state, made on first use, so that no access hashes the name's text again.
class Name {
 public:
  constexpr explicit Name(const NameSlot* slot) : slot_(slot) {}
  std::string_view text() const { return {slot_->text, slot_->size}; }
  bool dunder() const { return slot_->dunder; }
  const NameSlot* slot() const { return slot_; }

  // The literal's entry in a module state: its string and its caches.
  NameEntry& entry(ModuleState& state) const {
    if (slot_->index >= state.name_count) [[unlikely]] {
      state.names.resize(slot_->index + 1);
      state.name_count = state.names.size();
    }
    return state.names[slot_->index];
  }
  // The interned string in the given state; null with the error set.
  PyObject* get(ModuleState& state) const {
    NameEntry& found = entry(state);
    return found.object ? found.object : make(found);
  }
  // The same, raising when it cannot be had (references.hpp).
  PyObject* ptr() const;
  // The interned string in the current state; null with the error set.
  PyObject* get() const {
    ModuleState* state = current_state();
    return state ? get(*state) : nullptr;
  }

 private:
  PyObject* make(NameEntry& entry) const {
    PyObject* name = PyUnicode_FromStringAndSize(slot_->text, static_cast<Py_ssize_t>(slot_->size));
    if (name == nullptr) return nullptr;
    PyUnicode_InternInPlace(&name);
    entry.object = name;  // owned by the module state
    return name;
  }
  const NameSlot* slot_;
};

}  // namespace tavro::native

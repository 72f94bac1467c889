// The support layer that every extension module of the package compiles in.
//
// A module source reads like the Python module it stands for: its exec
// function runs the body (imports, constants, functions, classes) in order, and
// each function is a C++ function that receives its bound arguments in a Frame.
// The layer is split by concern, each part small enough to read at a sitting:
//   * support/state.hpp: the module state (heap types, the strings and caches
//     of name literals, run-time names, the dict watch), one per module and
//     interpreter, and the one the running code belongs to.
//   * support/references.hpp: borrowed and owned references (Handle, Object),
//     Python errors carried through C++ (PythonError, guarded) or returned
//     (raised), the operations with their failures as values (getattr,
//     invoke, has, eq, Loop, ...), and name literals.
//   * support/lookups.hpp: module globals and attributes of imported modules,
//     cached until the dicts they come from change.
//   * support/function.hpp: the function type (parameters, argument binding,
//     pickling by reference, closures the collector sees).
//   * support/module.hpp: module and class bodies, `with`, the module definition.
//   * support/threads.hpp: GilReleased / lock_without_gil.
#pragma once

#include "tavro/_native/support/function.hpp"
#include "tavro/_native/support/lookups.hpp"
#include "tavro/_native/support/module.hpp"
#include "tavro/_native/support/references.hpp"
#include "tavro/_native/support/state.hpp"
#include "tavro/_native/support/threads.hpp"

// Reading and unsetting the environment variables the tracking component needs.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

// Membership is tested before the value is read, so an absent variable raises RunlogliteException,
// with a message such as "HOME not set", where os.environ.get alone would return None.
Object get_env(Frame& f) {
  Handle variable_name = f.arg(0);
  const int found = f.lookup("os"_id).getattr("environ"_id).has(variable_name);
  // Negative means the test itself failed, as distinct from 0 for an absent name; the empty Object
  // returned releases as null, which signals an error to the interpreter.
  if (found < 0) return {};
  if (!found) {
    Object exception_type = f.lookup("RunlogliteException"_id);
    if (!exception_type) return {};
    Object message = value_of("{} not set"_id).call_method("format"_id, variable_name);
    if (!message) return {};
    return raised(exception_type.invoke(message, f.lookup("INVALID_PARAMETER_VALUE"_id)));
  }
  // Called as a method, as `os.environ.get(...)` is: no bound method is made.
  return f.lookup("os"_id).getattr("environ"_id).call_method("get"_id, variable_name);
}

Object unset_variable(Frame& f) {
  Handle variable_name = f.arg(0);
  const int found = f.lookup("os"_id).getattr("environ"_id).has(variable_name);
  if (found < 0) return {};
  // Deletion is tried only for a name that is present, so unsetting an absent variable returns
  // None and raises no KeyError.
  if (found && f.lookup("os"_id).getattr("environ"_id).delitem(variable_name) < 0) return {};
  return none();
}

bool body(Module& m) {
  // The chain stops at the first step that fails, and binds the names both functions look up
  // before defining them.
  return m.import_package("os") &&
         m.import_names("tavro.tracking.exceptions", {"RunlogliteException"}) &&
         m.import_names("tavro.tracking.protos.quendra_pb2", {"INVALID_PARAMETER_VALUE"}) &&
         m.define("get_env", nullptr, {"variable_name"}, get_env) &&
         m.define("unset_variable", nullptr, {"variable_name"}, unset_variable);
}

}  // namespace

TAVRO_MODULE(env, body)

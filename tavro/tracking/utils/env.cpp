// Reading and unsetting the environment variables the tracking component needs.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

// Membership is tested before the value is read, so a variable set to an empty string is returned
// as such. Only one that is absent raises RunlogliteException, with the code
// INVALID_PARAMETER_VALUE.
Object get_env(Frame& f) {
  Handle variable_name = f.arg(0);
  if (!f.global("os"_id).attr("environ"_id).contains(variable_name)) {
    Object exception_type = f.global("RunlogliteException"_id);
    Object message = to_python("{} not set").attr("format"_id)(variable_name);
    Object error = exception_type(message, f.global("INVALID_PARAMETER_VALUE"_id));
    return raised(error);
  }
  return f.global("os"_id).attr("environ"_id).attr("get"_id)(variable_name);
}

// Deleting through os.environ also removes the variable from the process environment that child
// processes inherit. The test makes a second call harmless, since deleting an absent key would
// raise KeyError.
Object unset_variable(Frame& f) {
  Handle variable_name = f.arg(0);
  if (f.global("os"_id).attr("environ"_id).contains(variable_name)) {
    f.global("os"_id).attr("environ"_id).del_item(variable_name);
  }
  return none();
}

void body(Module& m) {
  m.import("os");
  m.from_import("tavro.tracking.exceptions", {"RunlogliteException"});
  m.from_import("tavro.tracking.protos.quendra_pb2", {"INVALID_PARAMETER_VALUE"});
  m.def("get_env", nullptr, {"variable_name"}, get_env);
  m.def("unset_variable", nullptr, {"variable_name"}, unset_variable);
}

}  // namespace

TAVRO_MODULE(env, body)

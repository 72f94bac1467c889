// The run-context provider that always applies: who runs what, and from where.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

// getuser() looks at environment variables such as LOGNAME and USER before it turns to the user
// database, so the fallback name is needed only where none of them is set and the database module
// cannot be imported.
Object _get_user(Frame& f) {
  try {
    return f.global("getpass"_id).attr("getuser"_id)();
  } catch (PythonError& error) {
    // Only a missing user database module means "unknown"; other failures are real.
    if (!error.matches(PyExc_ImportError)) throw;
    return f.global("_DEFAULT_USER"_id);
  }
}

// Returns the first entry of sys.argv unchanged, or None when the list is empty, as it can be in
// an embedded interpreter.
Object _get_main_file(Frame& f) {
  if (f.global("sys"_id).attr("argv"_id).size() > 0)
    return f.global("sys"_id).attr("argv"_id).item(0);
  return none();
}

// Only None leads to "<console>". An empty string in sys.argv[0] is a value like any other and is
// returned as it stands.
Object _get_source_name(Frame& f) {
  Object main_file = f.global("_get_main_file"_id)();
  if (!main_file.is_none()) return main_file;
  return to_python("<console>");
}

Object _get_source_type(Frame& f) { return f.global("SourceType"_id).attr("LOCAL"_id); }

// Answers true without looking at anything, so this provider's tags apply to every run.
Object in_context(Frame&) { return to_python(true); }

// Collects user, source name and source type by calling the module's helpers through their global
// names. A failure in one of them ends the call, and no partial dictionary is returned.
Object tags(Frame& f) {
  // Each entry is stored as soon as its key and value are known, in order.
  Object result = steal(PyDict_New());
  Object user_key = f.global("RUNLOG_USER"_id);
  result.set_item(user_key, f.global("_get_user"_id)());
  Object source_name_key = f.global("RUNLOG_SOURCE_NAME"_id);
  result.set_item(source_name_key, f.global("_get_source_name"_id)());
  Object source_type_key = f.global("RUNLOG_SOURCE_TYPE"_id);
  // The source type is passed through SourceType.to_string, so the tag holds the result of that
  // conversion and not the LOCAL constant itself.
  Object to_string = f.global("SourceType"_id).attr("to_string"_id);
  result.set_item(source_type_key, to_string(f.global("_get_source_type"_id)()));
  return result;
}

void body(Module& m) {
  m.import("sys");
  m.import("getpass");
  m.from_import("tavro.tracking.tracking.context.abstract_context", {"RunContextProvider"});
  m.from_import("tavro.tracking.entities", {"SourceType"});
  // These names supply the keys of the dictionary; tags() looks them up on each call.
  m.from_import("tavro.tracking.utils.runlog_tags",
                {"RUNLOG_USER", "RUNLOG_SOURCE_TYPE", "RUNLOG_SOURCE_NAME"});
  m.set("_DEFAULT_USER", to_python("unknown"));
  m.def("_get_user", "Get the current computer username.", {}, _get_user);
  m.def("_get_main_file", nullptr, {}, _get_main_file);
  m.def("_get_source_name", nullptr, {}, _get_source_name);
  m.def("_get_source_type", nullptr, {}, _get_source_type);

  ClassBody default_run_context(m, "DefaultRunContext", {m.get("RunContextProvider")}, nullptr);
  default_run_context.def("in_context", nullptr, {"self"}, in_context);
  default_run_context.def("tags", nullptr, {"self"}, tags);
  m.set("DefaultRunContext", default_run_context.create());
}

}  // namespace

TAVRO_MODULE(runorigin, body)

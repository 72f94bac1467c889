// The run-context provider that always applies: who runs what, and from where.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

// Supplies the default tags of a run: the user name, the source name and the source type. The tags
// method calls the module's helper functions by name, so rebinding one in the module changes what
// is recorded. The source name in turn depends on _get_main_file, whose None result stands for an
// empty argument list.
Object _get_user(Frame& f) {
  Object user = f.lookup("getpass"_id).getattr("getuser"_id).invoke();
  // Only a missing user database module means "unknown"; other failures are real.
  if (user || !PyErr_ExceptionMatches(PyExc_ImportError)) return user;
  // The error must be cleared before a value is returned, since the interpreter rejects a result
  // that arrives with an exception still set.
  PyErr_Clear();
  return f.lookup("_DEFAULT_USER"_id);
}

Object _get_main_file(Frame& f) {
  // A negative length means that reading sys.argv failed, which is kept apart from an empty list.
  // For ["train.py", "--fast"] the result is "train.py"; for [] it is None.
  const Py_ssize_t size = f.lookup("sys"_id).getattr("argv"_id).length();
  if (size < 0) return {};
  if (size > 0) return f.lookup("sys"_id).getattr("argv"_id).getitem(value_of(0));
  return none();
}

Object _get_source_name(Frame& f) {
  Object main_file = f.lookup("_get_main_file"_id).invoke();
  // This returns in two cases: an empty Object passes the error on, and a real file name goes out
  // unchanged. Only None falls through to the console label.
  if (!main_file || !main_file.is_none()) return main_file;
  return value_of("<console>"_id);
}

Object _get_source_type(Frame& f) { return f.lookup("SourceType"_id).getattr("LOCAL"_id); }

Object in_context(Frame&) { return value_of(true); }

Object tags(Frame& f) {
  // Each entry is stored as soon as its key and value are known, in order.
  Object result = own(PyDict_New());
  if (!result) return {};
  Object user_key = f.lookup("RUNLOG_USER"_id);
  if (!user_key || result.setitem(user_key, f.lookup("_get_user"_id).invoke()) < 0) return {};
  Object source_name_key = f.lookup("RUNLOG_SOURCE_NAME"_id);
  if (!source_name_key ||
      result.setitem(source_name_key, f.lookup("_get_source_name"_id).invoke()) < 0) {
    return {};
  }
  Object source_type_key = f.lookup("RUNLOG_SOURCE_TYPE"_id);
  if (!source_type_key) return {};
  // The type is stored as text, so the converter is fetched first and then applied to whatever
  // _get_source_type returns.
  Object to_string = f.lookup("SourceType"_id).getattr("to_string"_id);
  if (!to_string ||
      result.setitem(source_type_key,
                     to_string.invoke(f.lookup("_get_source_type"_id).invoke())) < 0) {
    return {};
  }
  return result;
}

bool body(Module& m) {
  // The chain stops at the first failure. The imports must come before the class below, which
  // looks up RunContextProvider as its base.
  if (!(m.import_package("sys") && m.import_package("getpass") &&
        m.import_names("tavro.tracking.tracking.context.abstract_context",
                       {"RunContextProvider"}) &&
        m.import_names("tavro.tracking.entities", {"SourceType"}) &&
        m.import_names("tavro.tracking.utils.runlog_tags",
                       {"RUNLOG_USER", "RUNLOG_SOURCE_TYPE", "RUNLOG_SOURCE_NAME"}) &&
        m.bind("_DEFAULT_USER", value_of("unknown")) &&
        m.define("_get_user", "Get the current computer username.", {}, _get_user) &&
        m.define("_get_main_file", nullptr, {}, _get_main_file) &&
        m.define("_get_source_name", nullptr, {}, _get_source_name) &&
        m.define("_get_source_type", nullptr, {}, _get_source_type))) {
    return false;
  }

  ClassBody default_run_context(m, "DefaultRunContext", {m.lookup("RunContextProvider")}, nullptr,
                                std::nothrow);
  return default_run_context &&
         default_run_context.define("in_context", nullptr, {"self"}, in_context) &&
         default_run_context.define("tags", nullptr, {"self"}, tags) &&
         m.bind("DefaultRunContext", default_run_context.finish());
}

}  // namespace

TAVRO_MODULE(runorigin, body)

// How the tracking component's log lines look and where they go.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

// Builds one logging configuration around the logger named by the argument: that logger sends
// records of level INFO and above to a single stream handler with the module's line format. Both
// the logger and the handler filter by level, so lowering one alone would not let debug lines
// through.
Object _configure_runlog_loggers(Frame& f) {
  Object dict_config = f.global("logging"_id).attr("config"_id).attr("dictConfig"_id);
  // disable_existing_loggers has to be given as false because dictConfig takes it as true by
  // default, which would silence loggers that other modules had already created.
  Object config = dict_of({
      {"version", 1},
      {"disable_existing_loggers", false},
      {"formatters", dict_of({{"runlog_formatter",
                               dict_of({{"format", f.global("LOGGING_LINE_FORMAT"_id)},
                                        {"datefmt", f.global("LOGGING_DATETIME_FORMAT"_id)}})}})},
      {"handlers",
       dict_of({{"runlog_handler", dict_of({{"level", "INFO"},
                                            {"formatter", "runlog_formatter"},
                                            {"class", "logging.StreamHandler"},
                                            // The stream object itself: the handler keeps writing
                                            // where standard error was at this call.
                                            {"stream", f.global("sys"_id).attr("stderr"_id)}})}})},
      {"loggers", steal(PyDict_New())},
  });
  // The logger's name is known only at run time, so its entry is added to the empty map
  // afterwards. Without propagation a record does not also reach the root logger's handlers, which
  // could print it twice.
  config.item(to_python("loggers"))
      .set_item(f.arg(0), dict_of({{"handlers", steal(Py_BuildValue("[s]", "runlog_handler"))},
                                   {"level", "INFO"},
                                   {"propagate", false}}));
  dict_config(config);
  return none();
}

// Acts as print(*args, file=sys.stderr, **kwargs). Standard error is looked up on each call, so a
// later redirection is followed here.
Object eprint(Frame& f) {
  Object print = f.global("print"_id);
  Object keywords = dict_of({{"file", f.global("sys"_id).attr("stderr"_id)}});
  for (Object key : iterate(f.kwargs())) {
    // The dictionary already holds "file", so passing file=... is rejected as Python would do it,
    // with "print() got multiple values for keyword argument 'file'". Others, such as sep or end,
    // are added.
    if (keywords.contains(key)) {
      PyErr_Format(PyExc_TypeError, "%s%s got multiple values for keyword argument '%U'",
                   PyEval_GetFuncName(print.ptr()), PyEval_GetFuncDesc(print.ptr()), key.ptr());
      throw PythonError();
    }
    keywords.set_item(key, f.kwargs().item(key));
  }
  steal(PyObject_Call(print.ptr(), f.varargs().ptr(), keywords.ptr()));
  return none();
}

void body(Module& m) {
  m.import("sys");
  m.import("logging");
  // logging.config is a submodule that importing logging alone does not load, and dictConfig is
  // reached through it.
  m.import("logging.config");
  m.set("LOGGING_LINE_FORMAT", to_python("%(asctime)s %(levelname)s %(name)s: %(message)s"));
  m.set("LOGGING_DATETIME_FORMAT", to_python("%Y/%m/%d %H:%M:%S"));
  m.def("_configure_runlog_loggers", nullptr, {"root_module_name"}, _configure_runlog_loggers);
  m.def("eprint", nullptr, {"*args", "**kwargs"}, eprint);
}

}  // namespace

TAVRO_MODULE(consolekit, body)

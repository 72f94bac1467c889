// How the tracking component's log lines look and where they go.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

// Sets up logging for one named logger and offers a print that writes to standard error. The
// configuration function reads both format strings from the module on each call, builds a
// dictionary and hands it to logging's dictConfig. Separately, eprint merges the caller's keywords
// with its own file argument and uses callee_text only to word the error for a clash.
Object _configure_runlog_loggers(Frame& f) {
  Object dict_config = f.lookup("logging"_id).getattr("config"_id).getattr("dictConfig"_id);
  if (!dict_config) return {};
  Object line_format = f.lookup("LOGGING_LINE_FORMAT"_id);
  if (!line_format) return {};
  Object datetime_format = f.lookup("LOGGING_DATETIME_FORMAT"_id);
  if (!datetime_format) return {};
  // The stream object itself: the handler keeps writing where standard error
  // was at this call.
  Object stream = f.lookup("sys"_id).getattr("stderr"_id);
  if (!stream) return {};
  // This dictionary goes into config while still empty and is filled further down, once the logger
  // entry exists; config sees the entry because it refers to the same object.
  Object loggers = own(PyDict_New());
  Object config = dict_with({
      {"version"_id, value_of(1)},
      {"disable_existing_loggers"_id, Py_False},
      {"formatters"_id,
       dict_with({{"runlog_formatter"_id,
                   dict_with({{"format"_id, line_format}, {"datefmt"_id, datetime_format}})}})},
      {"handlers"_id, dict_with({{"runlog_handler"_id,
                                  dict_with({{"level"_id, value_of("INFO"_id)},
                                             {"formatter"_id, value_of("runlog_formatter"_id)},
                                             {"class"_id, value_of("logging.StreamHandler"_id)},
                                             {"stream"_id, stream}})}})},
      {"loggers"_id, loggers},
  });
  if (!config) return {};
  Object handlers = own(Py_BuildValue("[s]", "runlog_handler"));
  if (!handlers) return {};
  // With propagate off, records stop here and are not printed again by handlers on the root
  // logger. Child loggers still arrive: configuring "tavro" also covers "tavro.tracking".
  Object logger = dict_with({{"handlers"_id, handlers},
                             {"level"_id, value_of("INFO"_id)},
                             {"propagate"_id, Py_False}});
  if (loggers.setitem(f.arg(0), logger) < 0) return {};
  if (!dict_config.invoke(config)) return {};
  return none();
}

// How the interpreter names a callee in a call's TypeError: "module.qualname()",
// bare "qualname()" for a builtin, else the object's str().
Object callee_text(Handle callee) {
  Object qualname = callee.getattr("__qualname__"_id);
  // Only a missing attribute leads to the str() fallback; any other error is passed on.
  if (!qualname) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
    PyErr_Clear();
    return own(PyObject_Str(callee.ptr()));
  }
  Object module = callee.getattr("__module__"_id);
  if (!module) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return {};
    PyErr_Clear();
  } else if (!module.is(Py_None)) {
    // The builtin print has module "builtins" and gives "print()", while a function show from a
    // module tools gives "tools.show()". A missing or None module also ends in the bare form.
    const int other = PyObject_RichCompareBool(module.ptr(), value_of("builtins"_id).ptr(), Py_NE);
    if (other < 0) return {};
    if (other) return own(PyUnicode_FromFormat("%S.%S()", module.ptr(), qualname.ptr()));
  }
  return own(PyUnicode_FromFormat("%S()", qualname.ptr()));
}

Object eprint(Frame& f) {
  Object print = f.lookup("print"_id);
  if (!print) return {};
  // The file entry goes in before the caller's keywords, so a caller who passes file= hits the
  // duplicate check instead of redirecting the output.
  Object keywords = dict_with({{"file"_id, f.lookup("sys"_id).getattr("stderr"_id)}});
  if (!keywords) return {};
  Loop loop(f.kwargs());
  while (Object key = loop.next()) {
    const int given = keywords.has(key);
    if (given < 0) return {};
    if (given) {
      Object callee = callee_text(print);
      // If naming the callee failed, its own error stays set and the TypeError is not raised over
      // it.
      if (callee) {
        PyErr_Format(PyExc_TypeError, "%U got multiple values for keyword argument '%S'",
                     callee.ptr(), key.ptr());
      }
      return {};
    }
    if (keywords.setitem(key, f.kwargs().getitem(key)) < 0) return {};
  }
  if (loop.failed()) return {};
  if (!own(PyObject_Call(print.ptr(), f.varargs().ptr(), keywords.ptr()))) return {};
  return none();
}

bool body(Module& m) {
  // logging.config is a submodule that importing logging alone does not promise to load, and the
  // configuration function reaches it as an attribute.
  return m.import_package("sys") && m.import_package("logging") &&
         m.import_package("logging.config") &&
         m.bind("LOGGING_LINE_FORMAT",
                value_of("%(asctime)s %(levelname)s %(name)s: %(message)s")) &&
         m.bind("LOGGING_DATETIME_FORMAT", value_of("%Y/%m/%d %H:%M:%S")) &&
         m.define("_configure_runlog_loggers", nullptr, {"root_module_name"},
                  _configure_runlog_loggers) &&
         m.define("eprint", nullptr, {"*args", "**kwargs"}, eprint);
}

}  // namespace

TAVRO_MODULE(consolekit, body)

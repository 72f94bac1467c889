// The filter that says which experiments a request asks for.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

// Raises `Exception("Could not get valid lens ...")` for a value that is not a
// key of the map cls.<name>, in the order the message is written: the
// value's str() first, then the keys the map has by then.
Object invalid(Frame& f, Handle cls, Name name, Handle value) {
  Object exception = f.lookup("Exception"_id);
  if (!exception) return {};
  Object text = value.to_str();
  if (!text) return {};
  Object keys_view = cls.getattr(name).getattr("keys"_id).invoke();
  if (!keys_view) return {};
  Object keys_text = own(PySequence_List(keys_view.ptr())).to_str();
  if (!keys_text) return {};
  Object message = own(PyUnicode_FromFormat(
      "Could not get valid lens corresponding to string %U. Valid lenses are %U", text.ptr(),
      keys_text.ptr()));
  return raised(exception.invoke(message));
}

// Looks value up in the map cls.<name>, or raises the composed Exception.
Object convert(Frame& f, Handle cls, Name name, Handle value) {
  Object map = cls.getattr(name);
  if (!map) return {};
  // A dict and a str or int key run no Python code while looking: one look-up
  // answers both `in` and `[]`.
  if (PyDict_CheckExact(map.ptr()) &&
      (PyUnicode_CheckExact(value.ptr()) || PyLong_CheckExact(value.ptr()))) {
    if (PyObject* found = PyDict_GetItemWithError(map.ptr(), value.ptr())) return borrow(found);
    if (PyErr_Occurred()) return {};
    return invalid(f, cls, name, value);
  }
  const int found = map.has(value);
  if (found < 0) return {};
  if (!found) return invalid(f, cls, name, value);
  return cls.getattr(name).getitem(value);
}

Object from_string(Frame& f) { return convert(f, f.arg(0), "_STRING_TO_VIEW"_id, f.arg(1)); }

Object to_string(Frame& f) { return convert(f, f.arg(0), "_VIEW_TO_STRING"_id, f.arg(1)); }

// The proto module's constant `name`, read at call time.
Object proto_constant(Frame& f, Name name) {
  return f.lookup_attribute("service_lite_pb2"_id, name);
}

Object to_proto(Frame& f) {
  Handle cls = f.arg(0), lens = f.arg(1);
  for (Name constant : {"ACTIVE_ONLY"_id, "DELETED_ONLY"_id, "ALL"_id}) {
    const int equal = lens.eq(cls.getattr(constant));
    if (equal < 0) return {};
    if (equal) return proto_constant(f, constant);
  }
  Object error = f.lookup("ValueError"_id);
  if (!error) return {};
  return raised(error.invoke(value_of("Unexpected lens: {}"_id).call_method("format"_id, lens)));
}

Object from_proto(Frame& f) {
  Handle cls = f.arg(0), proto_lens = f.arg(1);
  for (Name constant : {"ACTIVE_ONLY"_id, "DELETED_ONLY"_id, "ALL"_id}) {
    const int equal = proto_lens.eq(proto_constant(f, constant));
    if (equal < 0) return {};
    if (equal) return cls.getattr(constant);
  }
  Object error = f.lookup("ValueError"_id);
  if (!error) return {};
  return raised(
      error.invoke(value_of("Unexpected proto_lens: {}"_id).call_method("format"_id, proto_lens)));
}

bool body(Module& m) {
  if (!m.import_names("tavro.tracking.protos", {"service_lite_pb2"})) return false;

  ClassBody lens(m, "Lens", {}, "Enum to filter requested experiment types.", std::nothrow);
  if (!lens) return false;
  Object range = lookup_builtin("range").invoke(1, 4);
  if (!range) return false;
  Object values = own(PySequence_Tuple(range.ptr()));
  if (!values || !lens.bind("ACTIVE_ONLY", values.getitem(value_of(0))) ||
      !lens.bind("DELETED_ONLY", values.getitem(value_of(1))) ||
      !lens.bind("ALL", values.getitem(value_of(2)))) {
    return false;
  }
  // The names are interned, as the compiler interns such constants: a caller's
  // literal then matches its key by identity.
  Object view_to_string = own(PyDict_New());
  if (!view_to_string ||
      view_to_string.setitem(lens.lookup("ACTIVE_ONLY"), value_of("active_only"_id)) < 0 ||
      view_to_string.setitem(lens.lookup("DELETED_ONLY"), value_of("deleted_only"_id)) < 0 ||
      view_to_string.setitem(lens.lookup("ALL"), value_of("all"_id)) < 0 ||
      !lens.bind("_VIEW_TO_STRING", view_to_string)) {
    return false;
  }
  Object string_to_view = own(PyDict_New());
  if (!string_to_view) return false;
  Loop items(lens.lookup("_VIEW_TO_STRING").call_method("items"_id));
  while (Object item = items.next()) {
    Object key = item.getitem(value_of(1));
    if (!key || string_to_view.setitem(key, item.getitem(value_of(0))) < 0) return false;
  }
  if (items.failed() || !lens.bind("_STRING_TO_VIEW", string_to_view)) return false;
  Object classmethod = lookup_builtin("classmethod");
  return classmethod &&
         lens.bind("from_string",
                   classmethod.invoke(
                       lens.new_function("from_string", nullptr, {"cls", "view_str"}, from_string))) &&
         lens.bind("to_string", classmethod.invoke(lens.new_function(
                                    "to_string", nullptr, {"cls", "lens"}, to_string))) &&
         lens.bind("to_proto", classmethod.invoke(
                                   lens.new_function("to_proto", nullptr, {"cls", "lens"}, to_proto))) &&
         lens.bind("from_proto",
                   classmethod.invoke(
                       lens.new_function("from_proto", nullptr, {"cls", "proto_lens"}, from_proto))) &&
         m.bind("Lens", lens.finish());
}

}  // namespace

TAVRO_MODULE(lens, body)

// The filter that says which experiments a request asks for.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

// "Could not get valid lens ..." for a value that is not a key of the map.
Object invalid(Frame& f, Handle value, Handle mapping) {
  Object keys = steal(PySequence_List(mapping.attr("keys"_id)().ptr()));
  Object message = steal(PyUnicode_FromFormat(
      "Could not get valid lens corresponding to string %S. Valid lenses are %S", value.ptr(),
      keys.ptr()));
  return raised(f.global("Exception"_id)(message));
}

// Looks value up in the map cls.<name>, or raises the composed Exception.
Object convert(Frame& f, Handle cls, Name name, Handle value) {
  Object mapping = cls.attr(name);
  if (!mapping.contains(value)) return invalid(f, value, cls.attr(name));
  return cls.attr(name).item(value);
}

Object from_string(Frame& f) { return convert(f, f.arg(0), "_STRING_TO_VIEW"_id, f.arg(1)); }

Object to_string(Frame& f) { return convert(f, f.arg(0), "_VIEW_TO_STRING"_id, f.arg(1)); }

Object to_proto(Frame& f) {
  Handle cls = f.arg(0), lens = f.arg(1);
  if (lens.equals(cls.attr("ACTIVE_ONLY"_id))) {
    return f.global("service_lite_pb2"_id).attr("ACTIVE_ONLY"_id);
  }
  if (lens.equals(cls.attr("DELETED_ONLY"_id))) {
    return f.global("service_lite_pb2"_id).attr("DELETED_ONLY"_id);
  }
  if (lens.equals(cls.attr("ALL"_id))) return f.global("service_lite_pb2"_id).attr("ALL"_id);
  Object message = to_python("Unexpected lens: {}").attr("format"_id)(lens);
  return raised(f.global("ValueError"_id)(message));
}

Object from_proto(Frame& f) {
  Handle cls = f.arg(0), proto_lens = f.arg(1);
  if (proto_lens.equals(f.global("service_lite_pb2"_id).attr("ACTIVE_ONLY"_id))) {
    return cls.attr("ACTIVE_ONLY"_id);
  }
  if (proto_lens.equals(f.global("service_lite_pb2"_id).attr("DELETED_ONLY"_id))) {
    return cls.attr("DELETED_ONLY"_id);
  }
  if (proto_lens.equals(f.global("service_lite_pb2"_id).attr("ALL"_id))) return cls.attr("ALL"_id);
  Object message = to_python("Unexpected proto_lens: {}").attr("format"_id)(proto_lens);
  return raised(f.global("ValueError"_id)(message));
}

void body(Module& m) {
  m.from_import("tavro.tracking.protos", {"service_lite_pb2"});

  ClassBody lens(m, "Lens", {}, "Enum to filter requested experiment types.");
  Object values = steal(PySequence_Tuple(builtin("range")(1, 4).ptr()));
  lens.set("ACTIVE_ONLY", values.item(0));
  lens.set("DELETED_ONLY", values.item(1));
  lens.set("ALL", values.item(2));
  Object view_to_string = dict_of({});
  view_to_string.set_item(lens.get("ACTIVE_ONLY"), to_python("active_only"));
  view_to_string.set_item(lens.get("DELETED_ONLY"), to_python("deleted_only"));
  view_to_string.set_item(lens.get("ALL"), to_python("all"));
  lens.set("_VIEW_TO_STRING", view_to_string);
  Object string_to_view = dict_of({});
  for (Object item : iterate(lens.get("_VIEW_TO_STRING").attr("items")())) {
    string_to_view.set_item(item.item(1), item.item(0));
  }
  lens.set("_STRING_TO_VIEW", string_to_view);
  Object classmethod = builtin("classmethod");
  lens.set("from_string",
           classmethod(lens.function("from_string", nullptr, {"cls", "view_str"}, from_string)));
  lens.set("to_string",
           classmethod(lens.function("to_string", nullptr, {"cls", "lens"}, to_string)));
  lens.set("to_proto", classmethod(lens.function("to_proto", nullptr, {"cls", "lens"}, to_proto)));
  lens.set("from_proto",
           classmethod(lens.function("from_proto", nullptr, {"cls", "proto_lens"}, from_proto)));
  m.set("Lens", lens.create());
}

}  // namespace

TAVRO_MODULE(lens, body)

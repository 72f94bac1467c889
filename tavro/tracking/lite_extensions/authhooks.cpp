// Identity and token hooks for the tracking component's lite server.
#include "tavro/_native/support.hpp"

namespace {

using namespace tavro::native;

Object get_username(Frame&) { return none(); }

Object get_token(Frame& f) { return f.lookup("ACCESS_TOKEN"_id); }

Object get_invalid_token(Frame& f) { return f.lookup("INVALID_ACCESS_TOKEN"_id); }

void body(Module& m) {
  // Deployments replace both settings by assigning to the module attributes.
  m.set("ACCESS_TOKEN", to_python("pebblecrown"));
  m.set("INVALID_ACCESS_TOKEN", to_python("marigoldstream"));
  m.def("get_username", nullptr, {"self"}, get_username);
  m.def("get_token", nullptr, {}, get_token);
  m.def("get_invalid_token", nullptr, {}, get_invalid_token);
}

}  // namespace

TAVRO_MODULE(authhooks, body)

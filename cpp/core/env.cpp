#include <tv/core.hpp>

namespace tv {

nb::object getenv(nb::handle name) {
  // os.environ is looked up anew each time: tests and hosts replace or
  // patch it, and the variables are to be read at every use.
  nb::object environ = nb::module_::import_("os").attr("environ");
  return environ.attr("get")(name);
}

nb::object getenv(const char* name) { return getenv(nb::str(name)); }

bool env_flag(nb::handle name, const char* fallback,
              std::initializer_list<const char*> true_words) {
  nb::object value = getenv(name);
  if (value.is_none()) value = nb::str(fallback);
  nb::object word = lower(strip(value));
  for (const char* w : true_words) {
    if (word.equal(nb::str(w))) return true;
  }
  return false;
}

bool env_flag(const char* name, const char* fallback,
              std::initializer_list<const char*> true_words) {
  return env_flag(nb::str(name), fallback, true_words);
}

}  // namespace tv

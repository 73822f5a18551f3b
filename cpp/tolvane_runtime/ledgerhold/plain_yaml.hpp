// The tenants file's YAML without the YAML library's per-node Python work.
//
// The file only ever holds plain data (mappings, sequences, text, numbers,
// booleans, null, and the bytes, sets, dates and datetimes that the store
// also takes), and the library always gives it the same few shapes. The
// writer here emits exactly the bytes that the library's C emitter writes,
// with the file's options, for all of them; the reader parses exactly the
// shapes the library gives all of the file's data and builds what the
// library's safe loader builds from them. Either
// gives up (returns false) the moment it meets anything else, and the caller
// then takes the library's general path, so an edited file or an unusual
// object still gets the library's own answer.
#pragma once

#include "ledgerhold.hpp"

#include <cstddef>
#include <string>
#include <unordered_map>
#include <vector>

namespace tv::ledgerhold {

// What a plain scalar's text resolves to under YAML 1.1's implicit types,
// exactly as the library's resolver decides it.
enum class Implicit { Str, Bool, Float, Int, Merge, Null, Timestamp, Value, Yaml };

Implicit resolve_plain(const char* text, std::size_t size);

// Whether the library's tables that the fast paths mirror are still the ones
// it ships with: resolvers for both directions, representers for writing and
// constructors for reading. A host that customised them gets the general path.
bool standard_dumper(nb::handle dumper_class);
bool standard_loader(nb::handle loader_class);

// A character of the base64 alphabet, as the library writes bytes in it.
inline bool is_base64_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '+' || c == '/' || c == '=';
}

// Whether the loader class constructs `tag` with the safe constructor's own
// `method`, as shipped.
bool standard_constructor(nb::handle loader_class, const char* tag, const char* method);

// The library's own forms for the types beyond plain data that the file
// holds: bytes as "!!binary" base64, a set as a "!!set" mapping of its
// elements to nulls, a date or a datetime as a timestamp.
enum class Form { None, Binary, Set, Date, DateTime };

// Which objects of other types than the exact plain ones (str, int, float,
// bool, None, dict, list) the file holds as plain data, as the library's safe
// representer and the writers decide it together:
// - a subclass of text, an integer (a boolean cannot be one), a float, a
//   mapping or a list that the representer has nothing of its own for, and
//   would refuse, as the plain value it holds: an enum member or a str
//   subclass as its characters, an OrderedDict as a mapping;
// - a tuple as a list, as the representer writes it.
// A representer that the host registered for the type, one of its bases or
// every object wins: the object is then the representer's own business.
class PlainTypes {
 public:
  // `dumper`: the dumper class, or one of its instances, whose tables decide.
  explicit PlainTypes(nb::handle dumper);

  // Whether `p`, of a type other than the exact plain ones, is such a
  // subclass instance. Decided once per type; may run the type's own
  // Python code (its hash, its __mro__).
  bool subclass_as_plain(PyObject* p);

  bool tuple_as_list() const { return tuple_as_list_; }

  // The form `p` takes, if it is exactly bytes, a set, a date or a datetime
  // and the representer for its type is the library's own. Form::None for
  // anything else: a subclass, which the library refuses, or a type whose
  // representer the host replaced (or took away, leaving a base class's or
  // every object's), which is the representer's own business.
  Form form_of(PyObject* p) const;

 private:
  nb::object representers_, multi_representers_;
  bool tuple_as_list_;
  PyTypeObject *date_type_, *datetime_type_;
  bool binary_, set_, date_, datetime_;  // whose representer is the library's
  std::unordered_map<PyTypeObject*, bool> decided_;
  std::vector<nb::object> types_;  // keeps the decided types, and their addresses, alive
};

// The value that a subclass instance `subclass_as_plain` takes holds, as an
// object of the exact type; read from its storage, none of its methods run.
nb::object plain_value(PyObject* p);

// Appends the document, a mapping, as yaml.dump(document, Dumper=CSafeDumper,
// default_flow_style=False, sort_keys=False, allow_unicode=True) writes it,
// with `dumper` (that class) deciding the types beyond plain data as
// PlainTypes says. Returns false, with `out` in an unspecified state, for
// anything else; Python errors (an int too long to print) propagate.
bool write_plain_yaml(nb::handle document, nb::handle dumper, std::string& out);

// Parses UTF-8 bytes as yaml.safe_load does; false (and no object) for any
// text outside the shapes the writer produces, including text the library
// would reject, so that its error is the one reported. The rarer forms of
// numbers and timestamps are built by `loader_class`'s own constructors.
bool read_plain_yaml(const char* data, std::size_t size, nb::handle loader_class,
                     nb::object& result);

// Keeps the cyclic garbage collector off while it lives, then restores it.
// Parsing a large document creates one container after another, none of
// which can be garbage yet; letting the collector walk the whole heap again
// and again meanwhile costs more than the parse itself.
class CollectorPaused {
 public:
  CollectorPaused() : was_enabled_(PyGC_Disable() != 0) {}
  ~CollectorPaused() {
    if (was_enabled_) PyGC_Enable();
  }
  CollectorPaused(const CollectorPaused&) = delete;
  CollectorPaused& operator=(const CollectorPaused&) = delete;

 private:
  bool was_enabled_;
};

// Called once at module initialisation: keeps the library's tables as they
// are then, to tell later whether anyone changed them.
void init_plain_yaml(nb::handle yaml);

}  // namespace tv::ledgerhold

// The tenants file's YAML without the YAML library's per-node Python work.
//
// The file only ever holds plain data (mappings, sequences, text, numbers,
// booleans, null), and the writer always gives it the same few shapes. The
// writer here emits exactly the bytes that the library's C emitter writes for
// such data with the file's options; the reader parses exactly those shapes
// and builds what the library's safe loader builds from them. Either gives up
// (returns false) the moment it meets anything else, and the caller then takes
// the library's general path, so an edited file or an unusual object still
// gets the library's own answer.
#pragma once

#include "ledgerhold.hpp"

#include <cstddef>
#include <string>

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

// Appends the document, a mapping, as yaml.dump(document, Dumper=CSafeDumper,
// default_flow_style=False, sort_keys=False, allow_unicode=True) writes it.
// Returns false, with `out` in an unspecified state, for anything but plain
// data; Python errors (an int too long to print) propagate.
bool write_plain_yaml(nb::handle document, std::string& out);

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

// The tenants file: every tenant's configurations and tenant secrets in one
// YAML document, rewritten whole and loaded back at start.
//
// It holds credentials in the clear, so it is written as a private file that
// is always created anew, and reaches the disk before it replaces the old one.
#include "ledgerhold.hpp"
#include "plain_yaml.hpp"

#include <dlfcn.h>

namespace tv::ledgerhold {

namespace {

constexpr const char* kWrote = "Wrote tenants file";
constexpr const char* kInvalid = "Ignoring invalid tenants file";
constexpr const char* kCouldNotLoad = "Could not load tenant config";
constexpr const char* kLegacy =
    "Skipping legacy connector-scoped secrets; re-save credentials per named config";
constexpr const char* kLoaded = "Loaded tenants file";
constexpr const char* kUndeclaredLoaded =
    "Loaded persisted secrets for %d connector(s) with no declared secret shape; these were "
    "stored before the declaration requirement and are served unvalidated. Call "
    "undeclared_persisted_connectors() for the ids";

nb::module_ os_module() { return nb::module_::import_("os"); }

nb::object path_of(nb::handle text) { return nb::module_::import_("pathlib").attr("Path")(text); }

nb::object as_text(nb::handle path) { return steal_or_throw(PyObject_Str(path.ptr())); }

bool is_mapping(nb::handle o) { return PyDict_Check(o.ptr()); }

// The section under `key`, treating a missing or false value as an empty
// mapping.
nb::object section(nb::handle document, const char* key) {
  nb::object value = mapping_get(document, nb::str(key));
  if (value.is_none() || !truthy(value)) return nb::dict();
  return value;
}

nb::dict extra(std::initializer_list<std::pair<const char*, nb::handle>> attributes) {
  nb::dict d;
  for (const auto& [k, v] : attributes) d[k] = v;
  return d;
}

nb::object yaml_class(const char* fast, const char* portable) {
  nb::object yaml = module_global("yaml");
  if (nb::hasattr(yaml, fast)) return yaml.attr(fast);
  return yaml.attr(portable);
}

// --- location ------------------------------------------------------------------

nb::object tenants_path(nb::handle for_write) {
  nb::object value = getenv("TV_TENANTS_PATH");
  value = value.is_none() ? nb::str("") : strip(value);
  if (PyUnicode_GET_LENGTH(value.ptr()) == 0) {
    value = getenv("TV_PLAYGROUND_TENANTS_PATH");
    value = value.is_none() ? nb::str("") : strip(value);
  }
  if (PyUnicode_GET_LENGTH(value.ptr()) > 0) return path_of(value);
  nb::object fallback = module_global("DEFAULT_TENANTS_PATH");
  if (truthy(for_write)) return fallback;
  if (truthy(fallback.attr("is_file")())) return fallback;
  nb::object legacy = module_global("_LEGACY_TENANTS_PATH");
  if (truthy(legacy.attr("is_file")())) return legacy;
  return fallback;
}

// The repository root: three directories above this module's own file, with
// symbolic links resolved.
nb::object repository_root() {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&repository_root), &info) == 0 || info.dli_fname == nullptr) {
    raise(PyExc_ImportError, "cannot locate the ledgerhold module file");
  }
  nb::object file = path_of(nb::str(info.dli_fname)).attr("resolve")();
  return file.attr("parents")[2];
}

// --- saving --------------------------------------------------------------------

// Builds the YAML representation graph of plain data the way the library's
// safe representer does (same nodes, tags, styles and anchors for shared
// containers), without its per-node Python dispatch; anything else, or a
// type whose representer the host replaced, goes to the representer itself.
//
// A subclass of a type the file holds (text, an integer, a number, a mapping,
// a list), which the library has no representer for, is written as the plain
// value it holds: an enum member or a str subclass as its characters. That is
// what a load gives back, and one such value would otherwise stop every save.
// A tuple is written as the list the library writes for it, its items as
// the items of any list: an enum member in a tuple is written as its value
// too. See PlainTypes.
class Representer {
 public:
  explicit Representer(nb::handle dumper) : dumper_(nb::borrow(dumper)), types_(dumper) {
    nb::module_ yaml = nb::module_::import_("yaml");
    nb::object nodes = yaml.attr("nodes");
    scalar_ = nodes.attr("ScalarNode");
    mapping_ = nodes.attr("MappingNode");
    sequence_ = nodes.attr("SequenceNode");
    represented_ = dumper_.attr("represented_objects");
    keeper_ = dumper_.attr("object_keeper");
    style_ = dumper_.attr("default_style");
    flow_style_ = dumper_.attr("default_flow_style");
    nb::object table = dumper_.attr("yaml_representers");
    nb::object safe = yaml.attr("representer").attr("SafeRepresenter");
    auto standard = [&](PyTypeObject* type, const char* method) {
      nb::object mine = mapping_get(table, nb::handle(reinterpret_cast<PyObject*>(type)));
      return mine.is(safe.attr(method));
    };
    fast_none_ = standard(Py_TYPE(Py_None), "represent_none");
    fast_str_ = standard(&PyUnicode_Type, "represent_str");
    fast_bool_ = standard(&PyBool_Type, "represent_bool");
    fast_int_ = standard(&PyLong_Type, "represent_int");
    fast_dict_ = standard(&PyDict_Type, "represent_dict") && !truthy(dumper_.attr("sort_keys"));
    fast_list_ = standard(&PyList_Type, "represent_list");
  }

  // The walk keeps its own stack of the collections being represented (see
  // WalkStack): the writer takes this path for documents deeper than its
  // own, which a small thread's stack could not hold a recursion for.
  nb::object represent(nb::handle data) {
    WalkStack<Collection> walk(" while representing YAML");
    nb::object node = represent_or_enter(data, walk);
    if (node.is_valid()) return node;
    for (;;) {
      Collection& c = walk.top();
      const Py_ssize_t n = PyList_GET_SIZE(c.items.ptr());
      if (c.next == (c.mapping ? 2 * n : n)) {
        nb::object done = std::move(c.node);
        walk.pop();
        if (walk.empty()) return done;
        put(walk.top(), done);
        continue;
      }
      // A mapping's items are (key, value) pairs, represented in that order.
      PyObject* item = PyList_GET_ITEM(c.items.ptr(), c.mapping ? c.next / 2 : c.next);
      if (c.mapping) item = PyTuple_GET_ITEM(item, c.next % 2);
      ++c.next;
      nb::object child = represent_or_enter(nb::borrow(item), walk);
      if (child.is_valid()) put(walk.top(), child);
    }
  }

 private:
  // A mapping or sequence whose node is being filled, and how far.
  struct Collection {
    nb::object node;
    nb::object value;  // the node's list of entries
    nb::object items;  // a snapshot of the collection's items
    nb::object key;    // a mapping's represented key, waiting for its value
    Py_ssize_t next = 0;
    bool mapping = false;
  };

  // Takes the node of the item `c` handed out last.
  static void put(Collection& c, nb::handle child) {
    if (c.mapping && c.next % 2 == 1) {
      c.key = nb::borrow(child);
      return;
    }
    nb::object entry = c.mapping ? nb::object(nb::make_tuple(c.key, child)) : nb::borrow(child);
    c.key.reset();
    if (PyList_Append(c.value.ptr(), entry.ptr()) < 0) throw_error_already_set();
  }

  // The node of `data` when it has no entries of its own to represent (a
  // scalar, a collection represented already, anything the library's
  // representer takes); otherwise the collection is entered, and an invalid
  // object returned.
  nb::object represent_or_enter(nb::handle data, WalkStack<Collection>& walk) {
    nb::object current = nb::borrow(data);
    for (;;) {
      PyObject* p = current.ptr();
      if (p == Py_None && fast_none_) return scalar("tag:yaml.org,2002:null", nb::str("null"));
      if (PyBool_Check(p) && fast_bool_) {
        return scalar("tag:yaml.org,2002:bool", nb::str(p == Py_True ? "true" : "false"));
      }
      if (PyLong_CheckExact(p) && fast_int_) {
        return scalar("tag:yaml.org,2002:int", steal_or_throw(PyObject_Str(p)));
      }
      if (PyUnicode_CheckExact(p) && fast_str_) return scalar("tag:yaml.org,2002:str", current);
      if ((PyDict_CheckExact(p) && fast_dict_) || (PyList_CheckExact(p) && fast_list_)) {
        return collection(current, walk);
      }
      if (PyTuple_CheckExact(p) && types_.tuple_as_list()) {
        // The empty tuple is one shared object, which the library never
        // writes as an alias.
        if (PyTuple_GET_SIZE(p) == 0) {
          return sequence_("tag:yaml.org,2002:seq", nb::list(), nb::arg("flow_style") = flow_style_);
        }
        return collection(current, walk);
      }
      if (!types_.subclass_as_plain(p)) return dumper_.attr("represent_data")(current);
      // Mappings and lists are read from their own storage, as the exact
      // types are, and keep their anchors when shared.
      if ((PyDict_Check(p) && fast_dict_) || (PyList_Check(p) && fast_list_)) {
        return collection(current, walk);
      }
      current = plain_value(p);
    }
  }

  nb::object collection(nb::handle data, WalkStack<Collection>& walk) {
    PyObject* p = data.ptr();
    nb::object key = steal_or_throw(PyLong_FromVoidPtr(p));
    PyObject* seen = PyDict_GetItemWithError(represented_.ptr(), key.ptr());
    if (seen != nullptr) return nb::borrow(seen);
    if (PyErr_Occurred()) throw_error_already_set();
    if (PyList_Append(keeper_.ptr(), p) < 0) throw_error_already_set();
    Collection& c = walk.push(p);
    c.mapping = PyDict_Check(p);
    c.value = nb::list();
    c.node = (c.mapping ? mapping_ : sequence_)(
        c.mapping ? "tag:yaml.org,2002:map" : "tag:yaml.org,2002:seq", c.value,
        nb::arg("flow_style") = flow_style_);
    if (PyDict_SetItem(represented_.ptr(), key.ptr(), c.node.ptr()) < 0) {
      throw_error_already_set();
    }
    // The list's own items, also for a subclass that iterates otherwise.
    c.items = steal_or_throw(c.mapping            ? PyDict_Items(p)
                             : PyTuple_Check(p) ? PySequence_List(p)
                                                : PyList_GetSlice(p, 0, PY_SSIZE_T_MAX));
    return {};
  }

  nb::object scalar(const char* tag, nb::handle value) {
    return scalar_(tag, value, nb::arg("style") = style_);
  }

  nb::object dumper_, scalar_, mapping_, sequence_, represented_, keeper_, style_, flow_style_;
  PlainTypes types_;
  bool fast_none_, fast_str_, fast_bool_, fast_int_, fast_dict_, fast_list_;
};

// yaml.dump(document, Dumper=<safe dumper>, default_flow_style=False,
// sort_keys=False, allow_unicode=True), with the C emitter where the library
// has it.
nb::object dump_yaml(nb::handle document) {
  nb::object stream = nb::module_::import_("io").attr("StringIO")();
  nb::object dumper = yaml_class("CSafeDumper", "SafeDumper")(
      stream, nb::arg("default_flow_style") = false, nb::arg("allow_unicode") = true,
      nb::arg("sort_keys") = false);
  try {
    dumper.attr("open")();
    nb::object node = Representer(dumper).represent(document);
    dumper.attr("serialize")(node);
    dumper.attr("close")();
  } catch (...) {
    call_quietly(dumper, "dispose");
    throw;
  }
  dumper.attr("dispose")();
  return stream.attr("getvalue")();
}

// The document's bytes: written directly when it is plain data and the
// library is as shipped, else through the library itself.
nb::object encode_document(nb::handle document) {
  nb::object dumper = nb::getattr(module_global("yaml"), "CSafeDumper", nb::none());
  if (!dumper.is_none() && standard_dumper(dumper)) {
    std::string out;
    if (write_plain_yaml(document, dumper, out)) return nb::bytes(out.data(), out.size());
  }
  return dump_yaml(document).attr("encode")("utf-8");
}

nb::object export_secrets_mirror() {
  nb::dict copy;
  for_each_item(module_global("_nested_secrets_mirror"), [&](nb::handle t, nb::handle connectors) {
    nb::dict tenant;
    for_each_item(connectors, [&](nb::handle c, nb::handle configs) {
      nb::dict connector;
      for_each_item(configs, [&](nb::handle name, nb::handle secrets) {
        connector[name] = steal_or_throw(
            PyObject_CallOneArg(reinterpret_cast<PyObject*>(&PyDict_Type), secrets.ptr()));
      });
      tenant[c] = connector;
    });
    copy[t] = tenant;
  });
  return copy;
}

// The temporary file beside the target: its last suffix replaced, so that
// tenants.yaml and tenants.yml both become tenants.yaml.tmp.
nb::object temporary_path(nb::handle path) { return path.attr("with_suffix")(".yaml.tmp"); }

// Closes a file descriptor opened through os.open on every way out.
class Descriptor {
 public:
  explicit Descriptor(nb::object fd) : fd_(std::move(fd)) {}
  ~Descriptor() {
    if (!fd_.is_valid()) return;
    call_quietly(os_module(), "close", {fd_});
  }
  nb::handle get() const { return fd_; }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

 private:
  nb::object fd_;
};

// Writes `data` to a temporary file created for this save alone and moves it
// over `path`: a stale temporary file or a link planted in its place never
// decides the new file's target or permissions, and the content is on disk
// before the rename makes it the tenants file.
void write_atomically(nb::handle path, nb::handle data) {
  nb::module_ os = os_module();
  nb::object tmp = temporary_path(path);
  try {
    os.attr("unlink")(tmp);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_FileNotFoundError)) throw;
  }
  long flags = nb::cast<long>(os.attr("O_WRONLY")) | nb::cast<long>(os.attr("O_CREAT")) |
               nb::cast<long>(os.attr("O_EXCL")) | nb::cast<long>(os.attr("O_NOFOLLOW")) |
               nb::cast<long>(os.attr("O_CLOEXEC"));
  bool created = false;
  try {
    {
      Descriptor fd(os.attr("open")(tmp, flags, 0600));
      created = true;
      // The creation mode is filtered by the umask; the file is private whatever it is.
      os.attr("fchmod")(fd.get(), 0600);
      nb::object view = steal_or_throw(PyMemoryView_FromObject(data.ptr()));
      Py_ssize_t total = PyBytes_GET_SIZE(data.ptr()), done = 0;
      while (done < total) {
        nb::object chunk = view[nb::slice(nb::int_(done), nb::none(), nb::none())];
        done += nb::cast<Py_ssize_t>(os.attr("write")(fd.get(), chunk));
      }
      os.attr("fsync")(fd.get());
    }
    os.attr("replace")(tmp, path);
  } catch (...) {
    if (created) {
      // A temporary copy of the credentials is not left lying around.
      call_quietly(tmp, "unlink", {nb::handle(Py_True)});
    }
    throw;
  }
  Descriptor dir(os.attr("open")(path.attr("parent"),
                                 nb::cast<long>(os.attr("O_RDONLY")) |
                                     nb::cast<long>(os.attr("O_DIRECTORY"))));
  os.attr("fsync")(dir.get());
}

// --- defaults ----------------------------------------------------------------

bool asks_default(nb::handle doc) {
  static PyObject* key = intern("default");
  return PyDict_Check(doc.ptr()) && dict_get(doc, key) == Py_True;
}

// The document of a scope that a load makes the default, as the store's
// create decides it: the last that asks to be it, else the first.
Py_ssize_t loaded_default(nb::handle docs) {
  Py_ssize_t chosen = 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(docs.ptr()); ++i) {
    if (asks_default(PyList_GET_ITEM(docs.ptr(), i))) chosen = i;
  }
  return chosen;
}

// A copy of the exported document `docs[i]` with "default" set to `value`,
// put in its place; the document itself may be the store's.
void set_default_key(nb::handle docs, Py_ssize_t i, PyObject* value) {
  static PyObject* key = intern("default");
  nb::object copy = steal_or_throw(PyDict_Copy(PyList_GET_ITEM(docs.ptr(), i)));
  if (PyDict_SetItem(copy.ptr(), key, value) < 0) throw_error_already_set();
  if (PyList_SetItem(docs.ptr(), i, copy.release().ptr()) < 0) throw_error_already_set();
}

// The store's default of a scope is its records' flag, which set_default,
// delete and create move without touching the stored documents, so the
// documents' own "default" keys may name another configuration. Where a load
// would then pick another default than the store's, the written documents say
// which one it is: the default's document asks to be it and no later one
// does. A scope that a load restores as it is keeps its documents unchanged,
// and so the file's bytes.
void keep_defaults(nb::handle store, nb::handle tenants) {
  if (!PyDict_Check(tenants.ptr())) return;
  static PyObject* name_key = intern("name");
  nb::object not_found = module_global("ConfigNotFoundError");
  nb::object resolve = store.attr("resolve");
  Py_ssize_t tp = 0;
  PyObject *tenant_id, *connectors;
  while (PyDict_Next(tenants.ptr(), &tp, &tenant_id, &connectors)) {
    if (!PyDict_Check(connectors)) continue;
    Py_ssize_t cp = 0;
    PyObject *connector_id, *docs;
    while (PyDict_Next(connectors, &cp, &connector_id, &docs)) {
      if (!PyList_Check(docs) || PyList_GET_SIZE(docs) == 0) continue;
      nb::object current;
      try {
        current = resolve(nb::handle(tenant_id), nb::handle(connector_id), nb::none()).attr("name");
      } catch (nb::python_error& e) {
        // Emptied since the export: a later save writes what is left.
        if (!error_matches(e, not_found)) throw;
        continue;
      }
      Py_ssize_t index = -1;
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(docs) && index < 0; ++i) {
        nb::handle doc = PyList_GET_ITEM(docs, i);
        PyObject* name = PyDict_Check(doc.ptr()) ? dict_get(doc, name_key) : nullptr;
        if (name != nullptr && equals(name, current)) index = i;
      }
      if (index < 0 || index == loaded_default(docs)) continue;
      if (!asks_default(PyList_GET_ITEM(docs, index))) set_default_key(docs, index, Py_True);
      for (Py_ssize_t i = index + 1; i < PyList_GET_SIZE(docs); ++i) {
        if (asks_default(PyList_GET_ITEM(docs, i))) set_default_key(docs, i, Py_False);
      }
    }
  }
}

// --- a document that cannot be written ------------------------------------------

// Where the document fails to encode: the first configuration whose document
// or secrets fail alone, as "tenant ..., connector ..., configuration ...",
// or None when none does.
nb::object failing_configuration(nb::handle document) {
  auto fails = [](nb::handle section, nb::handle t, nb::handle c, nb::handle entry) {
    nb::dict part, tenant, connector;
    connector[c] = entry;
    tenant[t] = connector;
    part[section] = tenant;
    try {
      encode_document(part);
      return false;
    } catch (nb::python_error& e) {
      if (!error_matches(e, PyExc_Exception)) throw;
      return true;
    }
  };
  auto where = [](nb::handle t, nb::handle c, nb::handle name) -> nb::object {
    return format("tenant %R, connector %R, configuration %R", t.ptr(), c.ptr(), name.ptr());
  };
  nb::str tenants_key("tenants"), secrets_key("secrets");
  nb::object tenants = mapping_get(document, tenants_key);
  if (PyDict_Check(tenants.ptr())) {
    for (auto [t, connectors] : nb::borrow<nb::dict>(tenants)) {
      if (!PyDict_Check(connectors.ptr())) continue;
      for (auto [c, docs] : nb::borrow<nb::dict>(connectors)) {
        if (!PyList_Check(docs.ptr())) continue;
        for (nb::handle doc : docs) {
          nb::object one = steal_or_throw(PyList_New(0));
          append(one, doc);
          if (fails(tenants_key, t, c, one)) return where(t, c, mapping_get(doc, nb::str("name")));
        }
      }
    }
  }
  nb::object secrets = mapping_get(document, secrets_key);
  if (PyDict_Check(secrets.ptr())) {
    for (auto [t, connectors] : nb::borrow<nb::dict>(secrets)) {
      if (!PyDict_Check(connectors.ptr())) continue;
      for (auto [c, configs] : nb::borrow<nb::dict>(connectors)) {
        if (!PyDict_Check(configs.ptr())) continue;
        for (auto [name, entries] : nb::borrow<nb::dict>(configs)) {
          nb::dict one;
          one[name] = entries;
          if (fails(secrets_key, t, c, one)) return where(t, c, name);
        }
      }
    }
  }
  return nb::none();
}

// The writer's error without what it holds of the document: an encoder's
// error keeps only the offending characters, and the representer's names the
// type of the object it refused rather than holding the object, which can be
// a secret. The rest pass as they are.
nb::object blanked_save_error(nb::handle error) {
  if (PyErr_GivenExceptionMatches(error.ptr(), PyExc_UnicodeEncodeError)) {
    return blanked_parse_error(error);
  }
  nb::object refused = module_global("yaml").attr("representer").attr("RepresenterError");
  if (!PyErr_GivenExceptionMatches(error.ptr(), refused.ptr())) return nb::borrow(error);
  nb::object args = error.attr("args");
  nb::object message;
  if (PyTuple_GET_SIZE(args.ptr()) == 2 && PyUnicode_CheckExact(PyTuple_GET_ITEM(args.ptr(), 0))) {
    nb::handle object = PyTuple_GET_ITEM(args.ptr(), 1);
    nb::object type_name = type_qualname(object);
    message = format("%U of type %R", PyTuple_GET_ITEM(args.ptr(), 0), type_name.ptr());
  } else {
    message = nb::str("cannot represent an object");
  }
  return new_error(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()))), message);
}

// Raises the writer's error blanked, with a note naming the configuration
// that cannot be written, so that the one tenant whose value stops the saves
// can be found; the note names no value.
[[noreturn]] void raise_save_error(nb::handle error, nb::handle document) {
  nb::object raised = blanked_save_error(error);
  nb::object where = failing_configuration(document);
  if (!where.is_none()) {
    raised.attr("add_note")(format("the tenants file was not written: %U cannot be saved",
                                   where.ptr()));
  }
  if (raised.is(error)) {
    PyErr_SetRaisedException(nb::borrow(error).release().ptr());
    throw nb::python_error();
  }
  raise_in_handler(raised, nb::none());
}

void save_tenants(nb::handle store) {
  nb::object path = module_global("tenants_path")(nb::arg("for_write") = true);
  {
    LockGuard lock(module_global("_lock"));
    nb::dict document;
    document["tenants"] = store.attr("export_all")();
    keep_defaults(store, document["tenants"]);
    document["secrets"] = module_global("_export_secrets_mirror")();
    // Serialised before any file is touched: a document the writer cannot
    // represent leaves everything as it was.
    nb::object data;
    try {
      data = encode_document(document);
    } catch (nb::python_error& e) {
      if (!error_matches(e, PyExc_Exception)) throw;
      raise_save_error(e.value(), document);
    }
    path.attr("parent").attr("mkdir")(nb::arg("parents") = true, nb::arg("exist_ok") = true);
    write_atomically(path, data);
  }
  log_info(kWrote, {}, extra({{"path", as_text(path)}}));
}

// --- loading -------------------------------------------------------------------

// The safe constructors convert a scalar tagged !!int, !!float or !!bool with
// the interpreter's own conversions, whose errors quote the scalar: a value
// written unquoted as "!!int " and a secret. The same error without it (the
// key of a KeyError is the scalar itself); any other error as it is.
nb::object without_quoted_scalar(nb::handle error) {
  PyObject* e = error.ptr();
  nb::handle type(reinterpret_cast<PyObject*>(Py_TYPE(e)));
  if (type.is(PyExc_KeyError)) return steal_or_throw(PyObject_CallNoArgs(type.ptr()));
  if (!type.is(PyExc_ValueError)) return nb::borrow(error);
  nb::object text = steal_or_throw(PyObject_Str(e));
  for (const char* conversion : {"invalid literal for int() with base ",
                                 "could not convert string to float: "}) {
    const nb::str prefix(conversion);
    const Py_ssize_t hit = PyUnicode_Tailmatch(text.ptr(), prefix.ptr(), 0, PY_SSIZE_T_MAX, -1);
    if (hit < 0) throw_error_already_set();
    if (hit == 0) continue;
    const nb::str separator(": ");
    const Py_ssize_t at = PyUnicode_Find(text.ptr(), separator.ptr(), 0, PY_SSIZE_T_MAX, 1);
    if (at == -2) throw_error_already_set();
    if (at < 0) break;
    return new_error(type, steal_or_throw(PyUnicode_Substring(text.ptr(), 0, at)));
  }
  return nb::borrow(error);
}

// The file's document: read directly when it has the shapes the writer
// gives it, else by the library from the file's text, as text mode reads it
// (strict UTF-8, any line ending read as a line feed).
nb::object parse_document(nb::handle data) {
  nb::object loader = yaml_class("CSafeLoader", "SafeLoader");
  if (PyBytes_CheckExact(data.ptr()) && standard_loader(loader)) {
    nb::object document;
    const char* bytes = PyBytes_AS_STRING(data.ptr());
    auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(data.ptr()));
    if (read_plain_yaml(bytes, size, loader, document)) return document;
  }
  nb::object text;
  try {
    text = data.attr("decode")("utf-8");
  } catch (nb::python_error& e) {
    // The decoder's error would carry the whole file, secrets included.
    if (!error_matches(e, PyExc_UnicodeDecodeError)) throw;
    raise_blanked_unicode_error(e.value());
  }
  if (contains(text, nb::str("\r"))) {
    text = text.attr("replace")("\r\n", "\n").attr("replace")("\r", "\n");
  }
  nb::object yaml = module_global("yaml");
  try {
    return yaml.attr("load")(text, nb::arg("Loader") = loader);
  } catch (nb::python_error& e) {
    // PyYAML's own reader (where libyaml is absent) puts the whole file into
    // the marks of its errors, and a line of it into their text; either
    // reader's errors quote tags, aliases and the like, which a value
    // written unquoted begins with.
    if (error_matches(e, yaml.attr("YAMLError"))) raise_blanked_parse_error(e.value());
    nb::object conversion = without_quoted_scalar(e.value());
    if (conversion.is(e.value())) throw;
    raise_in_handler(conversion, nb::none());
  }
}

bool is_legacy_connector_secrets(nb::handle kv) {
  if (!is_mapping(kv) || !truthy(kv)) return false;
  for (auto [key, value] : nb::borrow<nb::dict>(kv)) {
    (void)key;
    if (is_mapping(value)) return false;
  }
  return true;
}

// Calls fn(key, value) for each entry of a mapping parsed from the file.
// Nothing else holds the parsed document, so a plain dict cannot change while
// it is walked and needs no snapshot.
template <typename Fn>
void for_each_parsed(nb::handle mapping, Fn&& fn) {
  if (!PyDict_CheckExact(mapping.ptr())) {
    for_each_item(mapping, fn);
    return;
  }
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  while (PyDict_Next(mapping.ptr(), &pos, &key, &value)) fn(nb::handle(key), nb::handle(value));
}

void load_configurations(nb::handle store, nb::handle tenants) {
  nb::object not_found = module_global("ConfigNotFoundError");
  for_each_parsed(tenants, [&](nb::handle tenant_id, nb::handle connectors) {
    if (!is_mapping(connectors)) return;
    for_each_parsed(connectors, [&](nb::handle connector_id, nb::handle docs) {
      if (!PyList_Check(docs.ptr())) return;
      nb::object snapshot = steal_or_throw(PySequence_List(docs.ptr()));
      for (nb::handle doc : snapshot) {
        if (!is_mapping(doc)) continue;
        nb::object raw_name = mapping_get(doc, nb::str("name"));
        if (raw_name.is_none() || !truthy(raw_name)) continue;
        nb::object name = text_of(raw_name);
        try {
          store.attr("create")(tenant_id, connector_id, doc);
          continue;
        } catch (nb::python_error& e) {
          // An interrupt, or an exit requested meanwhile, ends the load.
          if (!error_matches(e, PyExc_Exception)) throw;
          // Replaced by the update below: a name the store holds already.
        }
        try {
          store.attr("update")(tenant_id, connector_id, name, doc);
        } catch (nb::python_error& e) {
          if (!e.matches(not_found)) throw;
          log_warning(kCouldNotLoad, {},
                      extra({{"tenant_id", tenant_id},
                             {"connector_id", connector_id},
                             {"config_name", name}}));
        }
      }
    });
  });
}

// Rebuilds the mirror from the file's secrets section and returns the flat
// map of overlay entries. The new mirror is in place from the start, so an
// error part-way leaves it holding what was rebuilt so far.
nb::object load_secrets(nb::handle secrets) {
  nb::dict book;
  this_module().attr("_nested_secrets_mirror") = book;
  nb::dict flat;
  if (!is_mapping(secrets)) return flat;
  static PyObject* kwnames = nb::make_tuple("config_name").release().ptr();
  auto level = [](nb::handle map, nb::handle key) {
    nb::object found = nb::borrow(PyDict_SetDefault(map.ptr(), key.ptr(), nb::dict().ptr()));
    if (!found.is_valid()) throw_error_already_set();
    return found;
  };
  for_each_parsed(secrets, [&](nb::handle tenant_id, nb::handle connectors) {
    if (!is_mapping(connectors)) return;
    for_each_parsed(connectors, [&](nb::handle connector_id, nb::handle configs) {
      if (!is_mapping(configs)) return;
      if (truthy(module_global("_is_legacy_connector_secrets")(configs))) {
        log_warning(kLegacy, {});
        return;
      }
      nb::object key_fn = module_global("tenant_scoped_secret_key");
      for_each_parsed(configs, [&](nb::handle raw_name, nb::handle entries) {
        if (!is_mapping(entries)) return;
        nb::object name = text_of(raw_name);
        nb::object config;  // created with the configuration's first secret
        for_each_parsed(entries, [&](nb::handle raw_key, nb::handle raw_value) {
          nb::object logical_key = text_of(raw_key);
          nb::object value = text_of(raw_value);
          PyObject* argv[] = {tenant_id.ptr(), connector_id.ptr(), logical_key.ptr(), name.ptr()};
          nb::object overlay_key =
              steal_or_throw(PyObject_Vectorcall(key_fn.ptr(), argv, 3, kwnames));
          if (PyDict_SetItem(flat.ptr(), overlay_key.ptr(), value.ptr()) < 0) {
            throw_error_already_set();
          }
          if (!config.is_valid()) config = level(level(level(book, tenant_id), connector_id), name);
          if (PyDict_SetItem(config.ptr(), logical_key.ptr(), value.ptr()) < 0) {
            throw_error_already_set();
          }
        });
      });
    });
  });
  return flat;
}

// Parses the file's bytes, merges its configurations into the store and
// rebuilds the mirror, leaving the overlay's new contents in `flat`; false,
// with nothing changed, when the document is not a mapping.
bool merge_file(nb::handle store, nb::handle data, nb::object& tenants, nb::object& flat) {
  // The document, the store's new records and the new mirror are built at
  // once, all of them new containers; see CollectorPause. The bytes are read
  // before it, and the overlay and the log are called after it. The store is
  // called inside it, document by document: a wait for the store's lock
  // there (with the GIL released) only postpones collection.
  CollectorPause pause;
  nb::object document = parse_document(data);
  if (!truthy(document)) document = nb::dict();
  if (!is_mapping(document)) return false;
  tenants = section(document, "tenants");
  if (is_mapping(tenants)) load_configurations(store, tenants);
  flat = load_secrets(section(document, "secrets"));
  return true;
}

void load_tenants(nb::handle store) {
  nb::object path = module_global("tenants_path")();
  if (!truthy(path.attr("is_file")())) return;
  LockGuard lock(module_global("_lock"));
  nb::object data = path.attr("read_bytes")();
  nb::object path_text = as_text(path);
  nb::object tenants, flat;
  if (!merge_file(store, data, tenants, flat)) {
    log_warning(kInvalid, {}, extra({{"path", path_text}}));
    return;
  }
  module_global("OverlaySecretProvider").attr("instance")().attr("replace_all")(flat);

  nb::object count = nb::int_(is_mapping(tenants) ? PyDict_GET_SIZE(tenants.ptr()) : 0);
  log_info(kLoaded, {}, extra({{"path", path_text}, {"tenants", count}}));
  nb::object undeclared = module_global("_undeclared_in_mirror")();
  if (truthy(undeclared)) {
    log_warning(kUndeclaredLoaded, {nb::int_(PyObject_Length(undeclared.ptr()))});
  }
}

}  // namespace

void define_tenants_file(nb::module_& m) {
  // The YAML library's safe classes, C-accelerated where it has them.
  m.attr("yaml") = nb::module_::import_("yaml");
  init_plain_yaml(m.attr("yaml"));
  nb::object root = repository_root();
  m.attr("_REPO_ROOT") = root;
  m.attr("DEFAULT_TENANTS_PATH") = root.attr("joinpath")("config", "tenants.yaml");
  m.attr("_LEGACY_TENANTS_PATH") = root.attr("joinpath")("config", "playground_tenants.yaml");

  def(m, "tenants_path", &tenants_path, "(*, for_write: bool = False) -> pathlib.Path",
      "The tenants file's path: TV_TENANTS_PATH, else TV_PLAYGROUND_TENANTS_PATH, else "
      "the default file beside the package (or, for reads while it does not exist, the "
      "legacy file). Installed from a wheel, set TV_TENANTS_PATH.");
  def(m, "_export_secrets_mirror", &export_secrets_mirror,
      "() -> dict[str, dict[str, dict[str, dict[str, str]]]]",
      "A copy of the secrets mirror for the tenants file; the caller holds the module lock.");
  def(m, "_is_legacy_connector_secrets", &is_legacy_connector_secrets, "(kv: Any) -> bool",
      "True for a connector block of secrets kept per connector rather than per "
      "configuration: a non-empty mapping none of whose values is a mapping.");
  def(m, "save_tenants", &save_tenants, "(store: ConnectorSettlebook) -> None",
      "Rewrite the tenants file from the store's export and the secrets mirror.\n\n"
      "Where the documents' own 'default' keys would make a load pick another default "
      "than the store's, the written documents say which one it is. Subclasses of "
      "str, int, float, dict and list are written as their plain values. "
      "The YAML is written to a new private (0600) temporary file, flushed and "
      "fsynced, renamed over the old file, and the folder is fsynced. The module "
      "lock is held throughout, then the store's. One writer process per file: "
      "saves from two processes race, and the last rename wins. Raises OSError, "
      "yaml.YAMLError or UnicodeEncodeError, leaving the old file as it was; an error "
      "of the writer holds no value and carries a note naming the tenant, connector "
      "and configuration that cannot be saved.");
  def(m, "load_tenants", &load_tenants, "(store: ConnectorSettlebook) -> None",
      "Merge the tenants file's configurations into the store (create, else update "
      "when create raises an Exception) and replace the secrets mirror and the "
      "secrets overlay with its secrets.\n\n"
      "A missing file loads nothing. The secret-shape gate is not applied. A stored "
      "document that is not a mapping, or whose name is missing, None or empty, is skipped "
      "without a warning, and the next save_tenants leaves it out of the file.");
}

}  // namespace tv::ledgerhold

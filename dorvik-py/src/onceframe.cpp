/*
 * Presents the engine's once-frame to Python as two classes: OnceFrame, built from one or more
 * reader objects, and RealizedOnceFrame, a read-only mapping from output names to column dicts.
 * Reader objects become ReaderSpecs, build_reader turns each spec into an engine reader, and
 * apply_reader_spec either starts a frame or adds a reader to one. Frame methods first parse their
 * arguments, then mark the frame busy with InUse, run the engine call under binding::interruptible
 * and unwrap its result. realize returns a RealizedOnceFrame, whose slots convert the stored Arrow
 * batches to Python dicts on every access.
 */
#include "onceframe.hpp"

#include <string>
#include <utility>
#include <vector>

#include "arrow_py.hpp"
#include "binding/args.hpp"
#include "binding/convert.hpp"
#include "binding/interrupt.hpp"
#include "binding/object.hpp"
#include "dorvik_reader/readers.hpp"
#include "program.hpp"
#include "schema.hpp"

namespace dorvik::onceframe {

namespace core = dorvik_interface_onceframe;
using binding::argument;
using binding::Binding;
using binding::guard;
using binding::Ref;
using binding::unwrap;

// --- readers -----------------------------------------------------------------

dorvik_error::Result<core::OnceReaderPtr> build_reader(const reader::ReaderSpec& spec) {
  namespace r = dorvik_reader::readers;
  // There is one overload for each ReaderSpec alternative, and std::visit picks the one for the
  // type the spec holds. Building a CSV, Parquet or Farvelund reader can fail, and
  // DORVIK_ASSIGN_OR_RETURN passes that error back. Each optional setting is applied only when
  // present, so otherwise the reader keeps its own default.
  struct Visitor {
    dorvik_error::Result<core::OnceReaderPtr> operator()(const reader::CsvSpec& s) const {
      DORVIK_ASSIGN_OR_RETURN(auto built, r::csv::CsvReader::from_uris(s.paths));
      if (s.batch_size) built->set_batch_size(*s.batch_size);
      return core::OnceReaderPtr(std::move(built));
    }
    dorvik_error::Result<core::OnceReaderPtr> operator()(const reader::ParquetSpec& s) const {
      DORVIK_ASSIGN_OR_RETURN(auto built, r::parquet::ParquetReader::from_uris(s.paths));
      if (s.batch_size) built->set_batch_size(*s.batch_size);
      return core::OnceReaderPtr(std::move(built));
    }
    dorvik_error::Result<core::OnceReaderPtr> operator()(const reader::JsonPathSpec& s) const {
      auto built = r::json::JsonReader::create(s.path);
      if (s.batch_size) built->set_batch_size(*s.batch_size);
      return core::OnceReaderPtr(std::move(built));
    }
    dorvik_error::Result<core::OnceReaderPtr> operator()(const reader::JsonInlineSpec& s) const {
      auto built = r::json::JsonReader::from_inline(s.text);
      if (s.batch_size) built->set_batch_size(*s.batch_size);
      return core::OnceReaderPtr(std::move(built));
    }
    dorvik_error::Result<core::OnceReaderPtr> operator()(const reader::FarvelundSpec& s) const {
      DORVIK_ASSIGN_OR_RETURN(auto built, r::farvelund::FarvelundReader::create(s.base_url, s.api_key, s.dataset));
      if (s.max_batches) built->set_max_batches(*s.max_batches);
      if (s.latest) built->set_latest(*s.latest);
      return core::OnceReaderPtr(std::move(built));
    }
  };
  return std::visit(Visitor{}, spec);
}

// With no frame yet, the reader starts one; otherwise with_reader consumes the frame and returns
// it with the reader added. A build error is raised by unwrap as RuntimeError.
core::OnceFrame apply_reader_spec(std::optional<core::OnceFrame> frame, const reader::ReaderSpec& spec) {
  core::OnceReaderPtr built = unwrap(build_reader(spec));
  if (!frame) return core::OnceFrame::create(std::move(built));
  return std::move(*frame).with_reader(std::move(built));
}

// --- conversion --------------------------------------------------------------

Ref output_value_to_py(const core::OutputValue& value) {
  // A batch output becomes one dict built from all of its chunks. A map output becomes a dict from
  // each key to the dict of its batch, in the map's iteration order.
  if (value.is_batch()) {
    std::vector<const arrow::RecordBatch*> chunks;
    for (const auto& chunk : value.chunks()) chunks.push_back(chunk.get());
    return arrow_py::chunks_to_py_dict(chunks);
  }
  Ref dict = binding::check(PyDict_New());
  for (const auto& [key, batch] : value.map()) {
    Ref k = binding::to_py_str(key);
    Ref v = arrow_py::record_batch_to_py_dict(*batch);
    binding::check_status(PyDict_SetItem(dict.get(), k.get(), v.get()));
  }
  return dict;
}

namespace {

// --- RealizedOnceFrame -------------------------------------------------------

using RealizedCls = binding::Class<core::RealizedOnceFrame, Binding::ThreadBound>;

// The key is converted under the argument name "key", and lookups compare that text with the
// output names.
std::string key_arg(PyObject* key) {
  return argument("key", [&] { return binding::to_str(key); });
}

// keys() and iteration both use this list, so they give the names in the same order as values()
// and items().
Ref names_list(const core::RealizedOnceFrame& r) {
  Ref list = binding::check(PyList_New(0));
  for (const auto& [name, value] : r.outputs()) {
    Ref n = binding::to_py_str(name);
    binding::check_status(PyList_Append(list.get(), n.get()));
  }
  return list;
}

PyObject* realized_get(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const auto& r = RealizedCls::get(self);
    auto [key_obj, default_obj] = binding::unpack<2>(args, kwargs, "get", {"key", "default"}, 1);
    std::string key = key_arg(key_obj);
    auto it = r.outputs().find(key);
    // default_obj is null when no default was passed, so a missing key returns None; Py_NewRef
    // supplies the new reference a method must return.
    if (it == r.outputs().end()) return Py_NewRef(default_obj != nullptr ? default_obj : Py_None);
    return output_value_to_py(it->second).release();
  });
}

PyObject* realized_keys(PyObject* self, PyObject*) {
  return guard([&] { return names_list(RealizedCls::get(self)).release(); });
}

PyObject* realized_values(PyObject* self, PyObject*) {
  return guard([&] {
    const auto& r = RealizedCls::get(self);
    Ref list = binding::check(PyList_New(0));
    for (const auto& [name, value] : r.outputs()) {
      Ref v = output_value_to_py(value);
      binding::check_status(PyList_Append(list.get(), v.get()));
    }
    return list.release();
  });
}

PyObject* realized_items(PyObject* self, PyObject*) {
  return guard([&] {
    const auto& r = RealizedCls::get(self);
    Ref list = binding::check(PyList_New(0));
    for (const auto& [name, value] : r.outputs()) {
      Ref n = binding::to_py_str(name);
      Ref v = output_value_to_py(value);
      Ref pair = binding::check(PyTuple_Pack(2, n.get(), v.get()));
      binding::check_status(PyList_Append(list.get(), pair.get()));
    }
    return list.release();
  });
}

PyObject* realized_subscript(PyObject* self, PyObject* key_obj) {
  return guard([&] {
    const auto& r = RealizedCls::get(self);
    std::string key = key_arg(key_obj);
    auto it = r.outputs().find(key);
    if (it == r.outputs().end()) {
      // KeyError carries the caller's original key object, not the converted text.
      PyErr_SetObject(PyExc_KeyError, key_obj);
      binding::raised();
    }
    return output_value_to_py(it->second).release();
  });
}

int realized_contains(PyObject* self, PyObject* key_obj) {
  return guard([&] {
    const auto& r = RealizedCls::get(self);
    std::string key = key_arg(key_obj);
    // guard turns any failure into -1, which together with 1 and 0 matches what sq_contains
    // expects.
    return r.outputs().contains(key) ? 1 : 0;
  });
}

Py_ssize_t realized_len(PyObject* self) {
  // This one function fills both mp_length and sq_length, so len() gives the same count through
  // either protocol.
  return guard([&] { return static_cast<Py_ssize_t>(RealizedCls::get(self).outputs().size()); });
}

PyObject* realized_iter(PyObject* self) {
  return guard([&] {
    // The iterator walks a list of names taken at this moment.
    Ref names = names_list(RealizedCls::get(self));
    return binding::check(PyObject_GetIter(names.get())).release();
  });
}

PyObject* realized_str(PyObject* self) {
  return guard([&] { return binding::to_py_str(RealizedCls::get(self).display()).release(); });
}

// realized_methods and realized_slots together give the dict-like interface of RealizedOnceFrame.
PyMethodDef realized_methods[] = {
    DORVIK_KW_METHOD("get", realized_get, "get($self, key, default=None)"),
    DORVIK_NOARGS_METHOD("keys", realized_keys, "keys($self)"),
    DORVIK_NOARGS_METHOD("values", realized_values, "values($self)"),
    DORVIK_NOARGS_METHOD("items", realized_items, "items($self)"),
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot realized_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(RealizedCls::dealloc)},
    {Py_tp_methods, realized_methods},
    {Py_mp_subscript, reinterpret_cast<void*>(realized_subscript)},
    {Py_mp_length, reinterpret_cast<void*>(realized_len)},
    {Py_sq_length, reinterpret_cast<void*>(realized_len)},
    {Py_sq_contains, reinterpret_cast<void*>(realized_contains)},
    {Py_tp_iter, reinterpret_cast<void*>(realized_iter)},
    {Py_tp_str, reinterpret_cast<void*>(realized_str)},
    {Py_tp_repr, reinterpret_cast<void*>(realized_str)},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION means Python code cannot call the class; instances come only from
// RealizedCls::wrap in frame_realize.
PyType_Spec realized_spec = {"dorvik.RealizedOnceFrame", 0, 0,
                             Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, realized_slots};

// --- OnceFrame ---------------------------------------------------------------

using FrameCls = binding::Class<core::OnceFrame, Binding::ThreadBound>;

// Frames with a call under way on this thread. Signal handlers run Python
// code in the middle of a call (the engine looks for signals while it
// works); a handler that uses the same frame again is refused.
thread_local std::vector<const core::OnceFrame*> frames_in_use;

// Marks a frame busy for the length of one call. The constructor raises RuntimeError when the
// frame is already on this thread's list, so an entry is never present twice, and the destructor
// removes it even when the call throws.
class InUse {
 public:
  explicit InUse(const core::OnceFrame& frame) : frame_(&frame) {
    for (const core::OnceFrame* f : frames_in_use) {
      if (f == frame_) binding::raise(PyExc_RuntimeError, "OnceFrame is in use by a call that has not returned");
    }
    frames_in_use.push_back(frame_);
  }
  ~InUse() { std::erase(frames_in_use, frame_); }
  InUse(const InUse&) = delete;
  InUse& operator=(const InUse&) = delete;

 private:
  const core::OnceFrame* frame_;
};

// An empty sequence, or one with any item that is not a reader, gives false; such an object is
// then passed to reader_spec as a single reader, and reader_spec decides the error.
bool is_list_of_readers(PyObject* obj) {
  if (!PyList_Check(obj) && !PyTuple_Check(obj)) return false;
  Ref seq = binding::check(PySequence_Fast(obj, "expected a sequence"));
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
  if (n == 0) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (!reader::is_reader_object(PySequence_Fast_GET_ITEM(seq.get(), i))) return false;
  }
  return true;
}

// Every spec is converted before any reader is built, so a bad reader at any position raises
// before any engine reader exists.
PyObject* frame_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    auto [reader_obj] = binding::unpack<1>(args, kwargs, "OnceFrame", {"reader"});
    std::vector<reader::ReaderSpec> specs;
    if (is_list_of_readers(reader_obj)) {
      Ref seq = binding::check(PySequence_Fast(reader_obj, "expected a sequence"));
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
      for (Py_ssize_t i = 0; i < n; ++i) specs.push_back(reader::reader_spec(PySequence_Fast_GET_ITEM(seq.get(), i)));
    } else {
      specs.push_back(reader::reader_spec(reader_obj));
    }
    std::optional<core::OnceFrame> frame;
    // specs is never empty: the list path needs at least one reader, and the other path pushes
    // one. The optional therefore always holds a frame after this loop, and the first spec creates
    // it.
    for (const auto& spec : specs) frame = apply_reader_spec(std::move(frame), spec);
    // Passing type lets a subclass of OnceFrame get instances of its own type.
    return FrameCls::wrap(std::move(*frame), type).release();
  });
}

std::optional<std::size_t> index_arg(PyObject* obj) {
  // The index is optional and, when given, is converted with to_usize.
  return argument("index", [&] { return binding::optional_of(obj, binding::to_usize); });
}

PyObject* frame_with_reader(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    core::OnceFrame& frame = FrameCls::get(self);
    auto [reader_obj] = binding::unpack<1>(args, kwargs, "with_reader", {"reader"});
    reader::ReaderSpec spec = reader::reader_spec(reader_obj);
    // InUse is taken after the arguments are parsed and before the build, so a signal handler that
    // reuses this frame during the build is refused.
    InUse in_use(frame);
    core::OnceReaderPtr built = unwrap(build_reader(spec));
    frame.add_reader(std::move(built));
    // The frame changes in place and self is returned, so calls can be chained.
    return Py_NewRef(self);
  });
}

PyObject* frame_schema(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const core::OnceFrame& frame = FrameCls::get(self);
    auto [index_obj] = binding::unpack<1>(args, kwargs, "schema", {"index"}, 0);
    auto index = index_arg(index_obj);
    InUse in_use(frame);
    // The engine's schema call runs under interruptible, and any engine error becomes RuntimeError
    // through unwrap.
    return schema::wrap(unwrap(binding::interruptible([&] { return frame.schema(index); }))).release();
  });
}

PyObject* frame_schema_of_columns(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const core::OnceFrame& frame = FrameCls::get(self);
    auto [columns_obj, index_obj] =
        binding::unpack<2>(args, kwargs, "schema_of_columns", {"columns", "index"}, 1);
    // Columns are converted before InUse is taken, so a bad argument never marks the frame busy.
    std::vector<std::string> columns = argument("columns", [&] { return binding::to_str_seq(columns_obj); });
    auto index = index_arg(index_obj);
    InUse in_use(frame);
    return schema::wrap(unwrap(binding::interruptible([&] { return frame.schema_of_columns(columns, index); })))
        .release();
  });
}

PyObject* frame_describe(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    const core::OnceFrame& frame = FrameCls::get(self);
    auto [index_obj] = binding::unpack<1>(args, kwargs, "describe", {"index"}, 0);
    auto index = index_arg(index_obj);
    InUse in_use(frame);
    return binding::to_py_str(unwrap(binding::interruptible([&] { return frame.describe(index); }))).release();
  });
}

// One renaming map: a dict whose keys and values are all str.
core::RenameMap rename_map(PyObject* obj) {
  // Both keys and values must convert to str; a non-dict raises TypeError naming the type that was
  // given.
  if (!PyDict_Check(obj)) binding::raise(PyExc_TypeError, "expected dict, got " + binding::type_name(obj));
  core::RenameMap map;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    Ref k = Ref::borrow(key);
    Ref v = Ref::borrow(value);
    // Each item is held as an owned reference while to_str converts it.
    map[binding::to_str(k.get())] = binding::to_str(v.get());
  }
  return map;
}

PyObject* frame_realize(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guard([&] {
    core::OnceFrame& frame = FrameCls::get(self);
    auto [program_obj, rename_obj] = binding::unpack<2>(args, kwargs, "realize", {"program", "rename"}, 1);
    const program::PyProgram& p =
        argument("program", [&]() -> const program::PyProgram& { return program::to_program(program_obj); });
    std::optional<std::vector<core::RenameMap>> rename = argument("rename", [&] {
      return binding::optional_of(rename_obj, [](PyObject* o) { return binding::to_seq(o, rename_map); });
    });
    // realize takes a mutable frame and may change its state, so it is guarded like the other
    // calls.
    InUse in_use(frame);
    core::RealizedOnceFrame realized = unwrap(binding::interruptible([&] { return frame.realize(p.program, rename); }));
    return RealizedCls::wrap(std::move(realized)).release();
  });
}

PyObject* frame_str(PyObject* self) {
  return guard([&] {
    const core::OnceFrame& frame = FrameCls::get(self);
    // str() and repr() describe reader 0 and also take InUse, so printing the frame from a signal
    // handler during one of its own calls raises.
    InUse in_use(frame);
    return binding::to_py_str(unwrap(binding::interruptible([&] { return frame.describe(0); }))).release();
  });
}

PyMethodDef frame_methods[] = {
    DORVIK_KW_METHOD("with_reader", frame_with_reader, "with_reader($self, reader)"),
    DORVIK_KW_METHOD("schema", frame_schema, "schema($self, index=None)"),
    DORVIK_KW_METHOD("schema_of_columns", frame_schema_of_columns, "schema_of_columns($self, columns, index=None)"),
    DORVIK_KW_METHOD("describe", frame_describe, "describe($self, index=None)"),
    DORVIK_KW_METHOD("realize", frame_realize, "realize($self, program, rename=None)"),
    {nullptr, nullptr, 0, nullptr},
};

// Unlike RealizedOnceFrame, this type sets Py_tp_new, so Python code can construct
// OnceFrame(reader).
PyType_Slot frame_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(frame_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(FrameCls::dealloc)},
    {Py_tp_doc, const_cast<char*>(DORVIK_SIGNATURE_DOC("OnceFrame(reader)"))},
    {Py_tp_methods, frame_methods},
    {Py_tp_str, reinterpret_cast<void*>(frame_str)},
    {Py_tp_repr, reinterpret_cast<void*>(frame_str)},
    {0, nullptr},
};

PyType_Spec frame_spec = {"dorvik.OnceFrame", 0, 0, Py_TPFLAGS_DEFAULT, frame_slots};

}  // namespace

// The module entry point adds these type objects to the module.
PyTypeObject* onceframe_type() { return FrameCls::create(frame_spec); }
PyTypeObject* realized_type() { return RealizedCls::create(realized_spec); }

}  // namespace dorvik::onceframe

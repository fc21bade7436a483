// The compact JSON form of a program graph.

#include <algorithm>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <arrow/type.h>
#include <arrow/util/key_value_metadata.h>
#include <fmt/format.h>

#include "vantu_frontend/frontend/json_text.hpp"
#include "vantu_frontend/frontend/program.hpp"
#include "vantu_frontend/frontend/type_name.hpp"

namespace vantu_frontend::frontend::program {

namespace {

using dorvik_error::Error;
using dorvik_error::fail;
using json_text::write_string;

// Appends JSON pieces to a string the caller owns. Only a reference is held, so the string must
// outlive the writer. Callers place the commas between elements themselves.
class Writer {
 public:
  explicit Writer(std::string& out) : out_(out) {}

  void raw(std::string_view text) { out_ += text; }
  void str(std::string_view text) { write_string(out_, text); }
  void uint(std::size_t value) { out_ += fmt::format("{}", value); }
  void opt_uint(const std::optional<std::size_t>& value) {
    if (value) uint(*value);
    else raw("null");
  }
  void opt_int(const std::optional<Offset>& value) {
    if (value) out_ += fmt::format("{}", *value);
    else raw("null");
  }
  void boolean(bool value) { raw(value ? "true" : "false"); }
  void f64(double value) { json_text::write_f64(out_, value); }
  // Writes a quoted key and its colon; the value must be written directly after it.
  void key(std::string_view name) {
    str(name);
    out_.push_back(':');
  }
  // The separator before the next element of an object or array.
  void comma() { out_.push_back(','); }

  void index_list(const std::vector<Index>& values) {
    raw("[");
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) comma();
      uint(values[i]);
    }
    raw("]");
  }

  void string_list(const std::vector<std::string>& values) {
    raw("[");
    for (std::size_t i = 0; i < values.size(); ++i) {
      if (i > 0) comma();
      str(values[i]);
    }
    raw("]");
  }

  // Percentile carries its fraction, as in {"Percentile":{"x":0.5}}, and every other kind is a
  // bare string. A non-finite x comes out as null through f64.
  void reduce_kind(const ReduceKind& kind) {
    if (kind.tag == ReduceKind::Tag::Percentile) {
      raw("{\"Percentile\":{\"x\":");
      f64(kind.x);
      raw("}}");
    } else {
      str(to_string(kind.tag));
    }
  }

  // Kinds with a count become an object such as {"Lead":{"n":3}}, and kinds without one become a
  // bare string such as "Cumsum".
  void unary_kind(const UnaryOpKind& kind) {
    if (kind.has_count()) {
      raw("{");
      key(to_string(kind.tag));
      raw("{\"n\":");
      uint(kind.n);
      raw("}}");
    } else {
      str(to_string(kind.tag));
    }
  }

  // A selector is written as "All", {"Names":[...]} or {"Indices":[...]}.
  void selector(const ColumnSelector& sel) {
    switch (sel.tag) {
      case ColumnSelector::Tag::All: str("All"); break;
      case ColumnSelector::Tag::Names:
        raw("{\"Names\":");
        string_list(sel.names);
        raw("}");
        break;
      case ColumnSelector::Tag::Indices:
        raw("{\"Indices\":");
        index_list(sel.indices);
        raw("}");
        break;
    }
  }

  void literal(const Literal& lit) {
    if (lit.tag == Literal::Tag::F64) {
      raw("{\"F64\":");
      f64(lit.f64);
    } else {
      raw("{\"String\":");
      str(lit.string);
    }
    raw("}");
  }

  // Wraps the op's fields in a one-key object named after its variant alternative, e.g.
  // {"Filter":{"on":2,"mask":5}}. std::visit picks the matching fields overload.
  void op(const Op& op) {
    raw("{");
    key(op_name(op));
    raw("{");
    std::visit([this](const auto& o) { fields(o); }, op);
    raw("}}");
  }

  // The fields overloads chain calls with the comma operator, which runs them left to right, so
  // keys appear in the text in the order written here.
  void fields(const BinaryOp& o) {
    key("kind"), str(to_string(o.kind)), comma();
    key("lhs"), uint(o.lhs), comma();
    key("rhs"), uint(o.rhs);
  }
  void fields(const Reduce& o) {
    key("kind"), reduce_kind(o.kind), comma();
    key("on"), uint(o.on);
  }
  void fields(const UnaryOp& o) {
    key("kind"), unary_kind(o.kind), comma();
    key("on"), uint(o.on);
  }
  void fields(const Filter& o) {
    key("on"), uint(o.on), comma();
    key("mask"), uint(o.mask);
  }
  void fields(const Where& o) {
    key("mask"), uint(o.mask), comma();
    key("then"), uint(o.then), comma();
    key("else_"), uint(o.else_);
  }
  void fields(const Columns& o) {
    // A Columns op that reads an input directly has no on index, and on is written as null.
    key("on"), opt_uint(o.on), comma();
    key("index"), uint(o.index), comma();
    key("selector"), selector(o.selector);
  }
  void fields(const Slice& o) {
    key("on"), uint(o.on), comma();
    key("start"), opt_int(o.start), comma();
    key("end"), opt_int(o.end);
  }
  void fields(const Output& o) {
    key("name"), str(o.name), comma();
    key("value"), uint(o.value);
  }
  void fields(const Constant& o) { key("value"), literal(o.value); }
  void fields(const Rolling& o) {
    key("on"), uint(o.on), comma();
    key("n"), uint(o.n);
  }
  void fields(const Concat& o) { key("who"), index_list(o.who); }
  void fields(const GroupBy& o) {
    key("keys"), uint(o.keys), comma();
    key("values"), uint(o.values);
  }
  void fields(const GroupReduce& o) {
    key("keys"), uint(o.keys), comma();
    key("values"), uint(o.values), comma();
    // kinds is a JSON array that keeps the stored order of the reduce kinds.
    key("kinds"), raw("[");
    for (std::size_t i = 0; i < o.kinds.size(); ++i) {
      if (i > 0) comma();
      reduce_kind(o.kinds[i]);
    }
    raw("]");
  }
  void fields(const Join& o) {
    key("left"), uint(o.left), comma();
    key("right"), uint(o.right), comma();
    key("left_on"), uint(o.left_on), comma();
    key("right_on"), uint(o.right_on), comma();
    key("kind"), str(to_string(o.kind));
  }
  void fields(const OrderBy& o) {
    key("what"), uint(o.what), comma();
    key("by"), uint(o.by), comma();
    key("ascending"), boolean(o.ascending);
  }

  // Metadata entries in key order, so the text is stable.
  void metadata_map(const std::shared_ptr<const arrow::KeyValueMetadata>& meta) {
    // A null metadata pointer leaves the list empty and writes {}. Because the sort is stable,
    // entries with equal keys keep their stored order.
    std::vector<std::pair<std::string, std::string>> entries;
    if (meta) {
      for (int64_t i = 0; i < meta->size(); ++i) entries.emplace_back(meta->key(i), meta->value(i));
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    raw("{");
    for (std::size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) comma();
      key(entries[i].first);
      str(entries[i].second);
    }
    raw("}");
  }

  // Every field is written with dict_id 0 and dict_is_ordered false, whatever its type. data_type
  // comes from write_data_type_json.
  void schema(const dorvik_schema::Schema& schema) {
    const auto& s = *schema.arrow_schema();
    raw("{\"fields\":[");
    for (int i = 0; i < s.num_fields(); ++i) {
      if (i > 0) comma();
      const auto& f = *s.field(i);
      raw("{");
      key("name"), str(f.name()), comma();
      key("data_type"), type_name::write_data_type_json(out_, *f.type()), comma();
      key("nullable"), boolean(f.nullable()), comma();
      key("dict_id"), raw("0"), comma();
      key("dict_is_ordered"), boolean(false), comma();
      key("metadata"), metadata_map(f.metadata());
      raw("}");
    }
    raw("],\"metadata\":");
    metadata_map(s.metadata());
    raw("}");
  }

  // A signature slot that was never filled is written as null. A filled slot is written as "All"
  // or {"Subset":[names]}.
  void scope(const std::optional<Scope>& entry) {
    if (!entry) {
      raw("null");
    } else if (entry->tag == Scope::Tag::All) {
      str("All");
    } else {
      raw("{\"Subset\":");
      string_list(entry->subset);
      raw("}");
    }
  }

 private:
  std::string& out_;
};

}  // namespace

// Builds {"op_pool":[...],"metadata":{"schema_map":{...}},"signature":{"entries":[...]},"root":n}.
// It holds read locks on the op pool, metadata and signature at the same time, taken in that
// order. If any read fails, an error is returned before any text is written.
Result<std::string> Program::ir() const {
  std::string out;
  out.reserve(128);

  auto pool = op_pool_->read();
  if (!pool) return fail(Error::json("poisoned op_pool lock"));
  auto metadata = metadata_->read();
  if (!metadata) return fail(Error::json("poisoned metadata lock"));
  auto signature = signature_->read();
  if (!signature) return fail(Error::json("poisoned signature lock"));

  Writer w(out);
  w.raw("{\"op_pool\":[");
  const auto& ops = (*pool)->ops;
  for (std::size_t i = 0; i < ops.size(); ++i) {
    if (i > 0) w.comma();
    w.op(ops[i]);
  }
  w.raw("],\"metadata\":{\"schema_map\":{");
  bool first = true;
  // Schemas appear in the iteration order of schema_map, with each output name as the key.
  for (const auto& [name, schema] : (*metadata)->schema_map) {
    if (!first) w.comma();
    first = false;
    w.key(name);
    w.schema(schema);
  }
  w.raw("}},\"signature\":{\"entries\":[");
  const auto& entries = (*signature)->entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) w.comma();
    w.scope(entries[i]);
  }
  w.raw("]},\"root\":");
  // root is null when this program has no root op.
  w.opt_uint(root_);
  w.raw("}");

  // Released in the order signature, metadata, op pool.
  signature.reset();
  metadata.reset();
  pool.reset();
  return out;
}

}  // namespace vantu_frontend::frontend::program

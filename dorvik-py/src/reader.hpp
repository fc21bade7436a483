#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The four Python reader classes. They only record how a reader is to be
// built; the engine reader is created when one is bound to a OnceFrame.
namespace dorvik::reader {

struct FarvelundSpec {
  std::string base_url;
  std::string api_key;
  std::string dataset;
  std::optional<std::size_t> max_batches;
  std::optional<bool> latest;
};
struct CsvSpec {
  std::vector<std::string> paths;
  std::optional<std::size_t> batch_size;
};
struct ParquetSpec {
  std::vector<std::string> paths;
  std::optional<std::size_t> batch_size;
};
struct JsonPathSpec {
  std::string path;
  std::optional<std::size_t> batch_size;
};
struct JsonInlineSpec {
  std::string text;
  std::optional<std::size_t> batch_size;
};

// The description of one reader to build.
using ReaderSpec = std::variant<FarvelundSpec, CsvSpec, ParquetSpec, JsonPathSpec, JsonInlineSpec>;

PyTypeObject* csv_reader_type();
PyTypeObject* parquet_reader_type();
PyTypeObject* json_reader_type();
PyTypeObject* farvelund_reader_type();

// True for an instance of one of the four reader classes.
bool is_reader_object(PyObject* obj);

// A reader object or inline JSON data (dict, list, tuple) as a ReaderSpec.
// Raises (binding::Raised) ValueError for anything else and passes the
// inline conversion's errors unchanged.
ReaderSpec reader_spec(PyObject* obj);

}  // namespace dorvik::reader

#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <optional>

#include "binding/ref.hpp"
#include "dorvik_error/error.hpp"
#include "dorvik_interface_onceframe/onceframe.hpp"
#include "reader.hpp"

// The Python classes `OnceFrame` and `RealizedOnceFrame`.
namespace dorvik::onceframe {

PyTypeObject* onceframe_type();
PyTypeObject* realized_type();

// The engine reader that a spec describes.
dorvik_error::Result<dorvik_interface_onceframe::OnceReaderPtr> build_reader(const reader::ReaderSpec& spec);

// Binds the reader of `spec` to `core` (or to a new core when there is
// none). Raises RuntimeError when the reader cannot be built; `core` is then
// left as it was.
dorvik_interface_onceframe::OnceFrame apply_reader_spec(std::optional<dorvik_interface_onceframe::OnceFrame> core,
                                                        const reader::ReaderSpec& spec);

// An output as Python objects: a dict of lists, or for a grouped output a
// dict from group key text to such a dict.
binding::Ref output_value_to_py(const dorvik_interface_onceframe::OutputValue& value);

}  // namespace dorvik::onceframe

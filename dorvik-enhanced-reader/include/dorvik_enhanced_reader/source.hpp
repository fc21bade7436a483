#pragma once

// Opening a location (local path, file:// URI or http(s) URL) as a stream of
// bytes, or reading it whole, with a progress bar on standard error when that
// is a terminal.

#include <memory>
#include <string>
#include <string_view>

#include <arrow/io/file.h>
#include <arrow/io/interfaces.h>

#include "dorvik_error/error.hpp"

namespace dorvik_enhanced_reader {

using dorvik_error::Result;

// An owned reader of bytes; it owns what it reads from (a file, or an HTTP
// transfer with its progress bar) and releases it when dropped.
using ByteReader = std::shared_ptr<arrow::io::InputStream>;

class Source {
 public:
  virtual ~Source() = default;
  virtual Result<ByteReader> read(const std::string& location) const = 0;
};

// Local files; no progress bar.
class LocalSource final : public Source {
 public:
  Result<ByteReader> read(const std::string& path) const override;
};

// http(s) URLs: a GET whose body streams in while it is read, with a
// "downloading" bar; a final status outside 2xx is "http error: {}".
class HttpSource final : public Source {
 public:
  Result<ByteReader> read(const std::string& url) const override;
};

// `uri` classified and opened.
Result<ByteReader> autoread(std::string_view uri);

// The whole content of `uri`, with a "reading" bar for local files and a
// "downloading" bar for http(s) URLs.
Result<std::string> autoread_to_bytes(std::string_view uri);

// A local file opened for random access (errors as "I/O error: {}.").
Result<std::shared_ptr<arrow::io::ReadableFile>> open_file(const std::string& path);

}  // namespace dorvik_enhanced_reader

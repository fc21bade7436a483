#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dorvik_error/error.hpp"

namespace dorvik_enhanced_reader::parse {

using dorvik_error::Result;

// A classified location: a local file path, or an http(s) URL as given.
struct ParsedUri {
  bool is_local = true;
  std::string value;
};

// "" -> InvalidUri; "http://..." / "https://..." -> URL; "file://" prefixes
// removed (nothing left -> InvalidUri with the location); any other "://"
// -> UnsupportedUri; anything else is a local path. Case-sensitive.
Result<ParsedUri> parse(std::string_view uri);

// The path of a local location; nothing for an http(s) URL.
Result<std::optional<std::string>> local_path(std::string_view uri);

}  // namespace dorvik_enhanced_reader::parse

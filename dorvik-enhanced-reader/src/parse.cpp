#include "dorvik_enhanced_reader/parse.hpp"

namespace dorvik_enhanced_reader::parse {

using dorvik_error::Error;
using dorvik_error::fail;

Result<ParsedUri> parse(std::string_view uri) {
  if (uri.empty()) return fail(Error::invalid_uri(""));
  // The OS and the HTTP client take C strings: an embedded NUL would silently
  // cut the location short and open something else.
  if (uri.find('\0') != std::string_view::npos) return fail(Error::nul());
  if (uri.starts_with("http://") || uri.starts_with("https://")) {
    return ParsedUri{false, std::string(uri)};
  }
  constexpr std::string_view kFile = "file://";
  if (uri.starts_with(kFile)) {
    std::string_view rest = uri;
    while (rest.starts_with(kFile)) rest.remove_prefix(kFile.size());
    if (rest.empty()) return fail(Error::invalid_uri(std::string(uri)));
    return ParsedUri{true, std::string(rest)};
  }
  if (uri.find("://") != std::string_view::npos) return fail(Error::unsupported_uri(std::string(uri)));
  return ParsedUri{true, std::string(uri)};
}

Result<std::optional<std::string>> local_path(std::string_view uri) {
  DORVIK_ASSIGN_OR_RETURN(ParsedUri parsed, parse(uri));
  if (!parsed.is_local) return std::optional<std::string>{};
  return std::optional<std::string>{std::move(parsed.value)};
}

}  // namespace dorvik_enhanced_reader::parse

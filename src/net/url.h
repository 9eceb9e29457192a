#pragma once
// Escaping and unescaping of request targets and of names written into
// HTML listings.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelmo::net {

// Decodes %XX escapes. With plus_is_space (query strings) '+' becomes a
// space. nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view s,
                                         bool plus_is_space);

// Splits "a=1&b=2" into decoded pairs in order; a pair with a malformed
// escape is left out, a key without "=" gets an empty value.
std::vector<std::pair<std::string, std::string>> ParseQuery(
    std::string_view query);

// Escapes a path segment (or path) for use in an href or Location: every
// byte outside unreserved characters and "/" becomes %XX.
std::string PathEscape(std::string_view s);

// s without the spaces and tabs at both ends (a header's optional white
// space).
std::string_view TrimOws(std::string_view s);

// Escapes & < > " ' for HTML text and attribute values.
std::string HtmlEscape(std::string_view s);

}  // namespace zelmo::net

#pragma once
// The catch-all route: files under one root directory.

#include <string>
#include <string_view>

#include "net/http_server.h"

namespace zelmo::net {

// Content-Type for a file name, by its extension (case ignored);
// "application/octet-stream" when unknown.
std::string ContentTypeFor(std::string_view filename);

// Answers method on the decoded path (which starts with "/") from root.
// raw_path is the path as the client sent it (still escaped); it forms the
// Location of a directory redirect. Never reads outside root: "." and ".."
// segments, empty segments, backslashes and NUL bytes are refused with 404,
// and the resolved file must stay under root after following symlinks.
// For HEAD the body is left in the reply; the session drops it.
HttpResponse ServeStatic(const std::string& root, std::string_view method,
                         std::string_view path, std::string_view raw_path,
                         std::string_view raw_query);

}  // namespace zelmo::net

#pragma once
// gzip compression of whole bodies (zlib).

#include <string>
#include <string_view>

#include "common/error.h"

namespace zelmo::net {

// data as one gzip member, at the best compression (bodies are
// compressed once and then served from memory).
Result<std::string> Gzip(std::string_view data);

}  // namespace zelmo::net

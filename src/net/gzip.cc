/*
 * Compresses a whole buffer with a single deflate call into an output sized beforehand.
 */
#include "net/gzip.h"

#include <zlib.h>

namespace zelmo::net {

Result<std::string> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 window bits plus 16: a gzip header and trailer, not raw zlib.
  if (deflateInit2(&zs, Z_BEST_COMPRESSION, Z_DEFLATED, 15 + 16, 8,
                   Z_DEFAULT_STRATEGY) != Z_OK)
    return Error("gzip: deflateInit2 failed");
  // deflateBound has to follow deflateInit2, as the bound depends on the stream's settings.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in =
      reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));  // not written
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const size_t produced = zs.total_out;
  // Frees zlib's state before rc is tested, so the error return does not leak it.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Error("gzip: deflate failed");
  out.resize(produced);
  return out;
}

}  // namespace zelmo::net

#pragma once
// The proxies whose X-Forwarded-For header is believed: behind them, the
// address a connection counts under (the per-address bounds) is the
// client's, not the proxy's.
//
// Thread-safety: constant after Parse; any thread.

#include <boost/asio/ip/address.hpp>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace zelmo::net {

class TrustedProxies {
 public:
  TrustedProxies() = default;  // none: every peer is the client

  // A comma-separated list of addresses and networks ("127.0.0.1",
  // "::1", "10.0.0.0/8", "fd00::/8"); blanks around the items are
  // ignored, an empty list trusts nobody.
  static Result<TrustedProxies> Parse(std::string_view list);

  bool empty() const { return nets_.empty(); }
  bool Contains(boost::asio::ip::address a) const;

  // The client of a request that came from peer with this X-Forwarded-For
  // value: peer itself unless peer is trusted; then, from the right, the
  // first address that is not a trusted proxy. An item that is not an
  // address ends the walk: what lies left of it is not believed.
  boost::asio::ip::address ClientOf(const boost::asio::ip::address& peer,
                                    std::string_view forwarded_for) const;

 private:
  // Networks as (address, prefix length); IPv4 as such, also when a peer
  // comes as an IPv4-mapped IPv6 address.
  std::vector<std::pair<boost::asio::ip::address, int>> nets_;
};

}  // namespace zelmo::net

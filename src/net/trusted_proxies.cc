/*
 * Turns a configured list into networks and uses them to decide which address a request counts
 * under. Parse fills nets_, Contains tests one address against it, and ClientOf applies Contains
 * to the peer and then to the forwarded items. Stored and tested addresses both pass through
 * Plain, so an IPv4-mapped IPv6 peer still matches an IPv4 network.
 */
#include "net/trusted_proxies.h"

#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <charconv>
#include <optional>
#include <string>

#include "net/url.h"

namespace zelmo::net {
namespace ip = boost::asio::ip;

namespace {

// An IPv4-mapped IPv6 address as the IPv4 address it stands for.
ip::address Plain(ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

std::optional<ip::address> ParseAddress(std::string_view s) {
  boost::system::error_code ec;
  ip::address a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  return Plain(a);
}

}  // namespace

Result<TrustedProxies> TrustedProxies::Parse(std::string_view list) {
  TrustedProxies out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    std::string_view item = TrimOws(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view{}
                                           : list.substr(comma + 1);
    if (item.empty()) continue;
    const size_t slash = item.find('/');
    std::optional<ip::address> a = ParseAddress(item.substr(0, slash));
    // Without a slash the full length stays, so the entry matches a single address.
    int prefix = a && a->is_v4() ? 32 : 128;
    bool ok = a.has_value();
    if (ok && slash != std::string_view::npos) {
      std::string_view bits = item.substr(slash + 1);
      int n = -1;
      auto [end, ec] =
          std::from_chars(bits.data(), bits.data() + bits.size(), n);
      // from_chars stops at the first non-digit, so the end check refuses "8x"; the range check
      // keeps out lengths for which the network constructors in Contains would throw.
      ok = ec == std::errc() && end == bits.data() + bits.size() && n >= 0 &&
           n <= prefix;
      prefix = n;
    }
    if (!ok)
      return Error("\"" + std::string(item) +
                   "\" is not an IP address or network (a comma-separated "
                   "list such as 127.0.0.1,::1,10.0.0.0/8)");
    out.nets_.emplace_back(*a, prefix);
  }
  return out;
}

bool TrustedProxies::Contains(ip::address a) const {
  a = Plain(a);
  for (const auto& [net, prefix] : nets_) {
    if (net.is_v4() != a.is_v4()) continue;
    if (a.is_v4()) {
      if (ip::network_v4(a.to_v4(), prefix).canonical() ==
          ip::network_v4(net.to_v4(), prefix).canonical())
        return true;
    } else if (ip::network_v6(a.to_v6(), prefix).canonical() ==
               ip::network_v6(net.to_v6(), prefix).canonical()) {
      return true;
    }
  }
  return false;
}

ip::address TrustedProxies::ClientOf(const ip::address& peer,
                                     std::string_view forwarded_for) const {
  ip::address client = Plain(peer);
  if (!Contains(client)) return client;
  while (!forwarded_for.empty()) {
    const size_t comma = forwarded_for.rfind(',');
    std::string_view item = TrimOws(comma == std::string_view::npos
                                        ? forwarded_for
                                        : forwarded_for.substr(comma + 1));
    forwarded_for = comma == std::string_view::npos
                        ? std::string_view{}
                        : forwarded_for.substr(0, comma);
    std::optional<ip::address> a = ParseAddress(item);
    // An empty item fails to parse too; client stays the last trusted hop.
    if (!a) break;
    client = *a;
    if (!Contains(client)) break;
  }
  return client;
}

}  // namespace zelmo::net

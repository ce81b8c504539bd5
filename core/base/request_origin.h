// Whether a request may reach the API: the defence against DNS rebinding
// (a foreign Host) and cross-site requests (a foreign Origin, a browser's
// cross-site mark, a foreign Referer).
//
// Safety contract: only text is compared, nothing is resolved; a Host that
// names anything but `localhost` or an address the server listens on is
// refused, so a web page whose name an attacker points at 127.0.0.1 cannot
// reach the API; a request carrying an Origin other than the server's own is
// refused, so a page on another site cannot post to it; a request a
// browser marks "Sec-Fetch-Site: cross-site" or "same-site" (another port of
// localhost is another site to the API), or whose Referer names a page
// of another origin, is refused, so a page cannot make the server act
// through a plain GET (an image, a link), which carries no Origin. A request
// with none of these (curl, tests) is allowed.
#ifndef QUILLON_CORE_BASE_REQUEST_ORIGIN_H_
#define QUILLON_CORE_BASE_REQUEST_ORIGIN_H_

#include <optional>
#include <string>
#include <string_view>

namespace quillon {

// The host part of a Host header ("name", "name:port", "[v6]:port"),
// lower-cased, brackets removed; nullopt when it is malformed.
std::optional<std::string> HostOfHeader(std::string_view host_header);

// `host_header` is allowed for a server listening on `listen_address` (the
// WSGI SERVER_NAME: an address, "localhost", or a wildcard "0.0.0.0" / "::"
// for every address): `localhost`, or an IP address the server listens on
// (any IP address for a wildcard; the loopback ones for "localhost").
bool HostAllowed(std::string_view host_header, std::string_view listen_address);

// `origin` (the Origin header, when the request has one) is the server's
// own: "<scheme>://<host_header>", letter case aside.
bool OriginAllowed(std::string_view origin, std::string_view scheme, std::string_view host_header);

// `site` (the Sec-Fetch-Site header, when the request has one) is neither
// "cross-site" nor "same-site", letter case aside. The front end is served
// by this server itself, so its requests are "same-origin" ("none": a typed
// address, a bookmark); "same-site" is a page of another port or
// subdomain of the same host, as foreign as any other site.
bool FetchSiteAllowed(std::string_view site);

// `referer` (the Referer header, when the request has one and it is not
// empty) names a page of the server's own origin: its scheme and authority
// (up to the first "/", "?" or "#") are "<scheme>://<host_header>", letter
// case aside. Anything else, text that is no URL included, is foreign.
bool RefererAllowed(std::string_view referer, std::string_view scheme,
                    std::string_view host_header);

}  // namespace quillon

#endif  // QUILLON_CORE_BASE_REQUEST_ORIGIN_H_

/*
 * Accepts the own scheme with any host, or the own host unless IPv6.
 */
#include "own_page.h"

#include "window/own_origin.h"

namespace pelmo_desktop {

bool is_own_page(const Url& address) {
  return address.scheme == window::own_scheme || (!address.ipv6 && address.host == window::own_host);
}

}  // namespace pelmo_desktop

#pragma once

#include <cstdint>
#include <functional>

namespace pelmo_test {

// A port for which `usable` holds (it binds the port to see), taken below the
// range that the kernel picks ports from by itself (a bind to port 0, an
// outgoing connection): a port of that range, once released, can go to another
// test's listener or client at once. From that range only when the machine
// leaves too few ports below it.
std::uint16_t pick_port(const std::function<bool(std::uint16_t)>& usable);

// A TCP port on 127.0.0.1 where nothing listens (bound once, then released).
std::uint16_t free_port();

}  // namespace pelmo_test

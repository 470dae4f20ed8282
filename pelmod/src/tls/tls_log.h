#pragma once

#include "base/log.h"

// The log target of the TLS listener and its certificate, shared by their
// sources.
namespace pelmod::tls {

inline spdlog::logger& logger() { return pelmo_core::log::get("pelmod::tls"); }

}  // namespace pelmod::tls

#pragma once

#include "base/log.h"

// The log target of the server's runtime, connections and state, shared by
// their sources.
namespace pelmod::server {

inline spdlog::logger& logger() { return pelmo_core::log::get("pelmod::server"); }

}  // namespace pelmod::server

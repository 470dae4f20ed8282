#pragma once

#include "base/log.h"

// The engine's log target, shared by its sources.
namespace pelmo_core::engine {

inline spdlog::logger& logger() { return pelmo_core::log::get("pelmo_core::engine"); }

}  // namespace pelmo_core::engine

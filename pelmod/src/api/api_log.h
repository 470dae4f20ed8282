#pragma once

#include "base/log.h"

// The routes' log target, shared by their sources.
namespace pelmod::api {

inline spdlog::logger& logger() { return pelmo_core::log::get("pelmod::api"); }

}  // namespace pelmod::api

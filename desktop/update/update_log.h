#pragma once

#include "base/log.h"

// The update check's log target, shared by its sources.
namespace pelmo_desktop::update {

inline spdlog::logger& logger() { return pelmo_core::log::get("pelmo_desktop::update"); }

}  // namespace pelmo_desktop::update

#pragma once

#include "base/log.h"

// The device tools' log target, shared by their sources.
namespace pelmo_desktop::tools {

inline spdlog::logger& logger() { return pelmo_core::log::get("pelmo_desktop::tools"); }

}  // namespace pelmo_desktop::tools

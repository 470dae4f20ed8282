#pragma once

#include "base/log.h"

// The log target of sign-ins, accounts and the audit trail, shared by their
// sources.
namespace pelmod::access {

inline spdlog::logger& logger() { return pelmo_core::log::get("pelmod::access"); }

}  // namespace pelmod::access

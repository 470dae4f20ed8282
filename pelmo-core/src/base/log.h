#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <spdlog/logger.h>

namespace pelmo_core::log {

// Sets up the process-wide logger: lines go to standard error, the level filter
// comes from PELMO_LOG (spdlog's "level,target=level" form; a bare target means
// trace; default info) and the colour from PELMO_LOG_STYLE (always, never, auto).
// Each message is written on one line with its control characters escaped
// (text::append_escaped_controls), whatever texts it carries.
// May be called again; loggers made earlier take the new levels.
void init();

// Same as init(), with the filter and style given instead of read from the environment.
void init(std::string_view filter, std::string_view style);

// The logger whose target is `target`, a module path such as "pelmo_core::engine".
// A filter entry for a target applies to every target below it ("pelmod" covers
// "pelmod::api"); the longest matching entry wins. Thread-safe; the result lives
// for the whole process.
spdlog::logger& get(std::string_view target);

}  // namespace pelmo_core::log

/*
 * Keeps one process-wide table of named spdlog loggers that share a single stderr sink. The filter
 * text is parsed into rules, and a logger's level is worked out from them when get first makes it
 * and again whenever init replaces them. The rules and the table change only under the registry's
 * mutex. init and get may come in either order: before init, the starting rule gives info. Records
 * go through the sink's formatter, where the message text is escaped.
 */
#include "base/log.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <vector>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_color_sinks.h>

#include "base/forever.h"
#include "base/text.h"

namespace pelmo_core::log {
namespace {

struct Rule {
  std::string target;  // empty: the default level
  spdlog::level::level_enum level;
};

// The message with its control characters spelled out: messages carry texts
// that callers chose (names, paths), and none of them may break the line or
// send escapes to a terminal. This is the one place every log line passes.
class EscapedMessage final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string escaped;
    text::append_escaped_controls(escaped, std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(escaped.data(), escaped.data() + escaped.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedMessage>(); }
};

struct Registry {
  // The sink already exists here, because its member initializer runs before the constructor body.
  // The custom flag is added before the pattern is set, since setting the pattern compiles it with
  // the flags known at that moment.
  Registry() {
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
    formatter->add_flag<EscapedMessage>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %^%-5l%$ %n: %*");
    sink->set_formatter(std::move(formatter));
  }

  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::stderr_color_sink_mt> sink =
      std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::automatic);
  std::vector<Rule> rules{{"", spdlog::level::info}};
  // Entries are never removed, so the reference that get returns stays valid; std::less<> lets a
  // string_view be looked up without building a string.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

// Never destroyed: detached threads (the engine, the event pump) may still log
// while the process runs its exit handlers.
Registry& registry() {
  static Forever<Registry> forever;
  return forever.get();
}

// Compares without regard to ASCII case and writes out only on a match, so WARN gives warn while
// warning, being longer, matches nothing.
bool parse_level(std::string_view text, spdlog::level::level_enum& out) {
  static constexpr std::pair<std::string_view, spdlog::level::level_enum> kLevels[] = {
      {"trace", spdlog::level::trace}, {"debug", spdlog::level::debug},
      {"info", spdlog::level::info},   {"warn", spdlog::level::warn},
      {"error", spdlog::level::err},   {"off", spdlog::level::off},
  };
  for (auto [name, level] : kLevels) {
    if (text.size() == name.size()) {
      bool same = true;
      for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        same = same && c == name[i];
      }
      if (same) {
        out = level;
        return true;
      }
    }
  }
  return false;
}

std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// For "warn, pelmod=debug" the first entry is a level word and replaces the front rule's level;
// the second is trimmed and split at the equals sign into a rule for pelmod. Empty entries, and
// entries whose text after the equals sign is no level, are skipped. The front rule is there from
// the start, so the result is never empty.
std::vector<Rule> parse_filter(std::string_view filter) {
  std::vector<Rule> rules{{"", spdlog::level::info}};
  while (!filter.empty()) {
    size_t comma = filter.find(',');
    std::string_view entry = trim_ascii(filter.substr(0, comma));
    filter = comma == std::string_view::npos ? std::string_view{} : filter.substr(comma + 1);
    if (entry.empty()) continue;
    size_t eq = entry.find('=');
    spdlog::level::level_enum level{};
    if (eq == std::string_view::npos) {
      if (parse_level(entry, level)) {
        rules.front().level = level;
      } else {
        rules.push_back({std::string(entry), spdlog::level::trace});
      }
    } else if (parse_level(trim_ascii(entry.substr(eq + 1)), level)) {
      rules.push_back({std::string(trim_ascii(entry.substr(0, eq))), level});
    }
  }
  return rules;
}

// What follows the rule's text must begin with ::, so pelmod covers pelmod::api but not pelmodx.
bool covers(std::string_view rule, std::string_view target) {
  if (rule.empty()) return true;
  if (!target.starts_with(rule)) return false;
  return target.size() == rule.size() || target.substr(rule.size()).starts_with("::");
}

// Needs at least one rule. Equal lengths pass the comparison too, so of two rules for the same
// target the later one wins: a=info,a=debug gives debug.
spdlog::level::level_enum level_for(const std::vector<Rule>& rules, std::string_view target) {
  const Rule* best = &rules.front();
  for (const Rule& rule : rules) {
    if (covers(rule.target, target) && rule.target.size() >= best->target.size()) best = &rule;
  }
  return best->level;
}

spdlog::color_mode parse_style(std::string_view style) {
  if (style == "always") return spdlog::color_mode::always;
  if (style == "never") return spdlog::color_mode::never;
  return spdlog::color_mode::automatic;
}

const char* env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? "" : value;
}

}  // namespace

void init() { init(env_or_empty("PELMO_LOG"), env_or_empty("PELMO_LOG_STYLE")); }

void init(std::string_view filter, std::string_view style) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.rules = parse_filter(filter);
  reg.sink->set_color_mode(parse_style(style));
  for (auto& [target, logger] : reg.loggers) logger->set_level(level_for(reg.rules, target));
}

spdlog::logger& get(std::string_view target) {
  Registry& reg = registry();
  std::lock_guard lock(reg.mutex);
  auto it = reg.loggers.find(target);
  if (it == reg.loggers.end()) {
    auto logger = std::make_shared<spdlog::logger>(std::string(target), reg.sink);
    logger->set_level(level_for(reg.rules, target));
    // Trace is the lowest level, so a record that passes the filter is flushed at once.
    logger->flush_on(spdlog::level::trace);
    it = reg.loggers.emplace(std::string(target), std::move(logger)).first;
  }
  return *it->second;
}

}  // namespace pelmo_core::log

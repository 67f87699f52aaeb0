// The provider's logging front end. Records carry a level, a target (the emitting module) and a
// message; they go to one process-wide sink (standard error until the runtime installs its own).
// The level is checked before any text is formatted.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <functional>
#include <string_view>

namespace orvelant::util::log {

enum class Level : uint8_t { Trace, Debug, Info, Warn, Error, Off };
std::string_view to_string(Level l);

using Sink = std::function<void(Level, std::string_view target, std::string_view message)>;

// Installs a sink (an empty one restores the standard-error sink); returns the previous one.
Sink set_sink(Sink sink);
// Records below this level are dropped.
void set_level(Level l);
Level level();
inline bool enabled(Level l) { return l >= level() && l != Level::Off; }
void write(Level l, std::string_view target, std::string_view message);

}  // namespace orvelant::util::log

#define ORV_LOG(lvl, target, ...)                                                        \
  do {                                                                                   \
    if (::orvelant::util::log::enabled(lvl)) {                                           \
      ::orvelant::util::log::write(lvl, target, ::fmt::format(__VA_ARGS__));             \
    }                                                                                    \
  } while (0)
#define ORV_TRACE(target, ...) ORV_LOG(::orvelant::util::log::Level::Trace, target, __VA_ARGS__)
#define ORV_DEBUG(target, ...) ORV_LOG(::orvelant::util::log::Level::Debug, target, __VA_ARGS__)
#define ORV_INFO(target, ...) ORV_LOG(::orvelant::util::log::Level::Info, target, __VA_ARGS__)
#define ORV_WARN(target, ...) ORV_LOG(::orvelant::util::log::Level::Warn, target, __VA_ARGS__)
#define ORV_ERROR(target, ...) ORV_LOG(::orvelant::util::log::Level::Error, target, __VA_ARGS__)

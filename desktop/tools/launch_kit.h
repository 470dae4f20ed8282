#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/bind.h"
#include "base/wipe.h"

namespace pelmo_desktop::tools {

// One redeemed device launch as the server granted it: which device to open,
// with what, and the saved account to sign in with, if any. The texts are kept
// exactly as sent; the launch checks the address and the user name itself.
struct LaunchKit {
  std::string name;
  std::string address;  // host name, IPv4, or IPv6 without brackets
  std::string purpose;  // "winbox" or "web"; anything else is refused by the launch
  std::optional<std::string> access;  // "full" or "read"
  std::optional<std::string> username;
  // In the clear; wiped wherever it is released, also when moved from.
  std::optional<pelmo_core::SecretText> password;
};

// The answer of a successful redemption read into a LaunchKit: strict JSON, an
// object (members of other names skipped, a member given twice refused) or an
// array of the six values. A failure is "json: {message} at line {l} column {c}".
// The caller wipes `body` afterwards.
std::expected<LaunchKit, std::string> read_launch_kit(std::string_view body);

namespace detail {
// The kit as the JSON binder reads it, before the password moves into its holder.
struct LaunchKitText {
  std::string name;
  std::string address;
  std::string purpose;
  std::optional<std::string> access;
  std::optional<std::string> username;
  std::optional<std::string> password;
};
}  // namespace detail

}  // namespace pelmo_desktop::tools

namespace pelmo_core::json {

template <>
struct Record<pelmo_desktop::tools::detail::LaunchKitText> {
  using R = pelmo_desktop::tools::detail::LaunchKitText;
  static constexpr std::string_view name = "LaunchKit";
  static constexpr auto fields = std::tuple{
      required("name", &R::name),         required("address", &R::address),
      required("purpose", &R::purpose),   optional("access", &R::access),
      optional("username", &R::username), optional("password", &R::password)};
};

}  // namespace pelmo_core::json

#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "state/access_state.h"
#include "frame/helpers.h"
#include "store/records.h"
#include "temp_dir.h"

namespace pelmo_test {

// The store and access state as the daemon holds them (a real database in a
// temporary folder), with the accounts and credentials a test needs.
class AccessWorld {
 public:
  static constexpr std::string_view kHostKey = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

  explicit AccessWorld(bool accounts_required);

  pelmod::api::Store& store() { return *store_; }
  const std::shared_ptr<pelmod::api::Store>& store_handle() const { return store_; }
  pelmod::access::AccessState& access() { return *access_; }
  const std::shared_ptr<pelmod::access::AccessState>& access_handle() const { return access_; }

  // A new account; its id.
  std::uint32_t add_user(std::string_view name, std::string_view role);
  // A session of `user` made at `created` and ending at `expires`; its token.
  std::string add_session(std::uint32_t user, pelmo_core::store::Time created, pelmo_core::store::Time expires);
  // A live API token of `user`; its token.
  std::string add_api_token(std::uint32_t user);

  // Runs SQL on the store under its lock; a failure fails the test.
  void exec(std::string_view sql);
  // The first column of the first row of `sql` (NULL reads as none).
  std::optional<std::int64_t> integer(std::string_view sql);
  // The number of rows of `sql` (a SELECT COUNT(*)).
  std::int64_t count(std::string_view sql) { return integer(sql).value_or(-1); }

  // Makes every later lock of the store fail, as after a holder that failed.
  void poison_store();

 private:
  TempDir dir_;
  std::shared_ptr<pelmod::api::Store> store_;
  std::shared_ptr<pelmod::access::AccessState> access_;
};

}  // namespace pelmo_test

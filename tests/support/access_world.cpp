/*
 * Sets up a real database and an access state for tests, then fills the store directly through the
 * store's own functions, each time under its lock. Credentials are made here: the caller gets the
 * token's text, while the insert is given its digest. Setup failures throw, since those helpers
 * return values, whereas exec reports through gtest. Accounts and credentials have to be added
 * before poison_store, as they need a store that still locks.
 */
#include "access_world.h"

#include <stdexcept>

#include <gtest/gtest.h>

#include "auth/tokens.h"
#include "store/columns.h"
#include "store/open.h"
#include "store/query.h"
#include "store/tokens.h"
#include "store/users_sessions.h"

namespace pelmo_test {
namespace {

namespace store = pelmo_core::store;

// Unwraps a result or throws with `what` in front of the error's text. gtest's ASSERT macros work
// only in functions returning void, so helpers with a return value use this. The overload below
// serves the other error type.
template <class T>
T must(store::StoreResult<T> result, std::string_view what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().message());
  return std::move(*result);
}

template <class T>
T must(pelmo_core::Result<T> result, std::string_view what) {
  if (!result) throw std::runtime_error(std::string(what) + ": " + result.error().to_string());
  return std::move(*result);
}

}  // namespace

AccessWorld::AccessWorld(bool accounts_required) {
  store_ = std::make_shared<pelmod::api::Store>(must(store::open(dir_ / "pelmo.sqlite"), "open the store"));
  access_ = pelmod::access::AccessState::create(accounts_required, std::nullopt, std::nullopt, std::string(kHostKey));
}

std::uint32_t AccessWorld::add_user(std::string_view name, std::string_view role) {
  auto db = store_->lock();
  return must(store::auth::insert_user(**db, name, role, std::nullopt), "add a user").id;
}

std::string AccessWorld::add_session(std::uint32_t user, store::Time created, store::Time expires) {
  std::string token = must(pelmod::auth::new_session_token(), "make a session token");
  auto db = store_->lock();
  must(store::auth::insert_session(**db, user, pelmod::auth::token_digest(token), created, expires, "test"),
       "add a session");
  return token;
}

std::string AccessWorld::add_api_token(std::uint32_t user) {
  std::string token = must(pelmod::auth::new_api_token(), "make an API token");
  auto db = store_->lock();
  must(store::auth::insert_api_token(**db, user, "test", pelmod::auth::token_digest(token),
                                     pelmod::auth::token_prefix(token), "test"),
       "add an API token");
  return token;
}

void AccessWorld::exec(std::string_view sql) {
  auto db = store_->lock();
  ASSERT_TRUE(db) << "the store is poisoned";
  auto done = (*db)->execute_batch(sql);
  ASSERT_TRUE(done) << done.error().message() << " in: " << sql;
}

std::optional<std::int64_t> AccessWorld::integer(std::string_view sql) {
  auto db = store_->lock();
  if (!db) throw std::runtime_error("the store is poisoned");
  auto read = [](const store::Row& row) -> store::StoreResult<std::optional<std::int64_t>> {
    if (row.type(0) == store::ColumnType::Null) return std::nullopt;
    return row.integer(0);
  };
  // There are two layers of none here: no row at all, and a first column that is NULL. value_or
  // folds both into one.
  return must(store::query_first(**db, sql, read), sql).value_or(std::nullopt);
}

void AccessWorld::poison_store() {
  try {
    // The guard must be alive when the exception leaves this block: its release during unwinding
    // is what marks the store as failed.
    auto db = store_->lock();
    throw std::runtime_error("a holder fails");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace pelmo_test

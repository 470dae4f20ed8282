#pragma once

#include <string_view>

#include "store/schema.h"
#include "store/sqlite.h"

namespace pelmo_core::store {

// Brings the schema of an open connection to its current form: creates what is
// missing and adds the columns later versions introduced. Every step commits on
// its own, so a failure leaves the steps before it done and the next call
// resumes from there; on an up-to-date database nothing changes.
StoreResult<void> migrate(Connection& connection);

// Whether `table` has a column named exactly `column` (letter case counts).
// A table that does not exist has no columns.
StoreResult<bool> has_column(Connection& connection, SqlName table, std::string_view column);

}  // namespace pelmo_core::store

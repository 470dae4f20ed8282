#pragma once

#include <memory>
#include <string>
#include <vector>

#include "store/records.h"
#include "store/sqlite.h"
#include "store/store_error.h"

namespace pelmo_core::store {

// The devices table as last read, so that reading the whole table again
// parses only the rows that changed in between: the change applier reads it
// after every edit, and an edit touches one row of thousands.
// Not safe for two threads at once: use it with the connection's lock held,
// always with the same connection.
class DeviceRows {
 public:
  // Every device in id order, as list_devices reads them. A row whose columns
  // are byte for byte those it had at the last read gives the very record it
  // gave then (the same pointer), without being parsed or copied again.
  StoreResult<std::vector<std::shared_ptr<const Device>>> read_all(Connection& connection);

 private:
  struct Known {
    Id32 id = 0;
    std::string columns;  // the row's columns as last read, in the form of encode_columns
    std::shared_ptr<const Device> device;
  };
  std::vector<Known> known_;  // in id order
};

}  // namespace pelmo_core::store

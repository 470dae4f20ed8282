#pragma once

// What the poller says to agents: the objects it reads (the system group,
// ifTable and ifXTable columns), the requests it builds and the names of the
// error statuses agents answer with.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "settings/settings.h"
#include "snmp/ber.h"

namespace pelmo_core::snmp::poll {

// The six scalars of the system group, in request order.
enum class SystemField : std::uint8_t { Descr, ObjectId, UpTime, Contact, Name, Location };
inline constexpr std::size_t kSystemFieldCount = 6;

// sysDescr.0, sysObjectID.0, sysUpTime.0, sysContact.0, sysName.0, sysLocation.0.
const ber::Oid& system_oid(SystemField field);
// The field whose OID is exactly `oid`, if any.
std::optional<SystemField> system_field_of(const ber::Oid& oid);

// One walked table: its entry OID and its columns in request order.
struct TableSpec {
  std::string_view name;  // "ifTable", "ifXTable"
  ber::Oid entry;
  std::span<const std::uint32_t> columns;
};

// ifTable (extended false) or ifXTable (extended true).
const TableSpec& table_spec(bool extended);

// Agents' error statuses, as far as the poller tells them apart.
inline constexpr std::int32_t kNoError = 0;
inline constexpr std::int32_t kNoSuchName = 2;
// "tooBig", "genErr", ... ; "unknown" for a status without a name.
std::string_view error_status_name(std::int32_t status);

// GetBulk repetitions per request; a response brings up to this many rows.
inline constexpr std::int32_t kMaxRepetitions = 10;

// A request for `oids` (each with a Null value): a GetRequest when `walk` is
// false; when true, a GetBulkRequest (non-repeaters 0, max-repetitions
// kMaxRepetitions) for v2c or a GetNextRequest for v1.
ber::SnmpMessage build_request(settings::SnmpVersion version, std::string_view community,
                               std::uint32_t request_id, bool walk, std::span<const ber::Oid> oids);

}  // namespace pelmo_core::snmp::poll

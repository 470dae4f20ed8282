/*
 * Holds the OIDs the poller asks for and turns a list of them into an SNMP message ready to
 * encode. The constants sit in fixed tables: the system scalars are looked up by enum value in
 * both directions, and a table spec is picked by a bool, so the position of an entry carries
 * meaning. build_request keeps no state and chooses the PDU type from the walk flag and the
 * protocol version.
 */
#include "snmp/messages.h"

#include "base/forever.h"

namespace pelmo_core::snmp::poll {

namespace {

using SystemOids = std::array<ber::Oid, kSystemFieldCount>;

// The OIDs live for the whole process: an engine thread may still poll while
// the process runs its exit handlers.
const SystemOids& system_oids() {
  // The order must match SystemField: system_oid indexes by enumerator and system_field_of turns
  // an index back into one, so swapping two entries would file answers under the wrong field.
  static Forever<SystemOids> oids(SystemOids{
      ber::Oid{1, 3, 6, 1, 2, 1, 1, 1, 0},  // sysDescr
      ber::Oid{1, 3, 6, 1, 2, 1, 1, 2, 0},  // sysObjectID
      ber::Oid{1, 3, 6, 1, 2, 1, 1, 3, 0},  // sysUpTime
      ber::Oid{1, 3, 6, 1, 2, 1, 1, 4, 0},  // sysContact
      ber::Oid{1, 3, 6, 1, 2, 1, 1, 5, 0},  // sysName
      ber::Oid{1, 3, 6, 1, 2, 1, 1, 6, 0},  // sysLocation
  });
  return oids.get();
}

// ifDescr, ifType, ifSpeed, ifAdminStatus, ifOperStatus, ifInOctets, ifOutOctets, ifInErrors, ifOutErrors.
constexpr std::array<std::uint32_t, 9> kIfColumns = {2, 3, 5, 7, 8, 10, 16, 14, 20};
// ifName, ifHCInOctets, ifHCOutOctets, ifHighSpeed, ifAlias.
constexpr std::array<std::uint32_t, 5> kIfXColumns = {1, 6, 10, 15, 18};

const TableSpec& if_table() {
  // The spec holds a span over kIfColumns, not a copy; the array has static storage, so the span
  // stays valid as long as the spec does.
  static Forever<TableSpec> spec(TableSpec{"ifTable", ber::Oid{1, 3, 6, 1, 2, 1, 2, 2, 1}, kIfColumns});
  return spec.get();
}

const TableSpec& if_x_table() {
  static Forever<TableSpec> spec(TableSpec{"ifXTable", ber::Oid{1, 3, 6, 1, 2, 1, 31, 1, 1, 1}, kIfXColumns});
  return spec.get();
}

// Error statuses 0 to 18; 0 and 2 never end a poll with a name.
constexpr std::array<std::string_view, 19> kErrorNames = {
    "noError",   "tooBig",          "noSuchName",          "badValue",     "readOnly",
    "genErr",    "noAccess",        "wrongType",           "wrongLength",  "wrongEncoding",
    "wrongValue", "noCreation",     "inconsistentValue",   "resourceUnavailable", "commitFailed",
    "undoFailed", "authorizationError", "notWritable",     "inconsistentName",
};

}  // namespace

const ber::Oid& system_oid(SystemField field) { return system_oids()[static_cast<std::size_t>(field)]; }

std::optional<SystemField> system_field_of(const ber::Oid& oid) {
  const SystemOids& oids = system_oids();
  for (std::size_t i = 0; i < oids.size(); ++i) {
    if (oids[i] == oid) return static_cast<SystemField>(i);
  }
  return std::nullopt;
}

const TableSpec& table_spec(bool extended) { return extended ? if_x_table() : if_table(); }

std::string_view error_status_name(std::int32_t status) {
  if (status < 0 || static_cast<std::size_t>(status) >= kErrorNames.size()) return "unknown";
  return kErrorNames[static_cast<std::size_t>(status)];
}

ber::SnmpMessage build_request(settings::SnmpVersion version, std::string_view community,
                               std::uint32_t request_id, bool walk, std::span<const ber::Oid> oids) {
  ber::SnmpMessage m;
  m.version = static_cast<std::int64_t>(version);
  m.community.assign(community.begin(), community.end());
  // Poller keeps its ids within 31 bits, so this cast leaves them positive.
  m.request_id = static_cast<std::int32_t>(request_id);
  if (!walk) {
    m.pdu_type = ber::PduType::GetRequest;
  } else if (version == settings::SnmpVersion::V2c) {
    m.pdu_type = ber::PduType::GetBulkRequest;
    m.error_status = 0;  // non-repeaters
    // GetBulk carries its two parameters in the slots other PDUs use for error status and error
    // index. With the nine ifTable columns, 10 repetitions allow up to 90 bindings in one
    // response.
    m.error_index = kMaxRepetitions;
  } else {
    m.pdu_type = ber::PduType::GetNextRequest;
  }
  m.varbinds.reserve(oids.size());
  for (const ber::Oid& oid : oids) m.varbinds.push_back({oid, ber::Null{}});
  return m;
}

}  // namespace pelmo_core::snmp::poll

/*
 * Runs each device's poll as a state machine driven by the caller's datagrams and time-outs. A job
 * without a walk is reading the system group; with one, it is in ifTable and then ifXTable. An
 * answer is matched through pending_ to its job in jobs_, its values go into the job's report or
 * rows, and advance then picks the next request or the end. The two maps must stay in step: a
 * job's outstanding id is the key of its pending entry, and whatever ends a job has to clear both.
 */
#include "snmp/poll.h"

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "base/log.h"
#include "base/random.h"

namespace pelmo_core::snmp::poll {

namespace {

constexpr std::uint32_t kRequestIdMask = 0x7FFFFFFF;  // ids are 1 to 2^31 - 1
constexpr std::size_t kOutCapacity = 1500;

spdlog::logger& logger() { return log::get("pelmo_core::snmp::poll"); }

// The floor applies to first sends and retransmissions alike: a timeout_ms of 20 still waits 100
// ms.
std::chrono::milliseconds wait_for(const settings::SnmpSettings& settings) {
  return std::max(std::chrono::milliseconds(settings.timeout_ms), kMinTimeout);
}

std::string text_of(const net::SocketAddr& addr) { return net::to_string(addr); }

}  // namespace

Result<Poller> Poller::create() {
  auto seed = random_bytes<4>();
  if (!seed) return fail(seed.error().context("request ids"));
  std::uint32_t v = 0;
  // Folds the four random bytes into one number, first byte highest; the mask in the return then
  // drops the top bit so that the seed lies in the id range.
  for (std::uint8_t b : *seed) v = (v << 8) | b;
  return Poller(v & kRequestIdMask);
}

Poller::Poller(std::uint32_t last_request_id) : last_request_id_(last_request_id) { out_.reserve(kOutCapacity); }

Poller::TableWalk Poller::table_columns(bool extended) {
  const TableSpec& spec = table_spec(extended);
  TableWalk walk;
  walk.extended = extended;
  // A cursor starts at the column's own OID, such as 1.3.6.1.2.1.2.2.1.2 for ifDescr. That sorts
  // before all of the column's instances, so the first GetNext or GetBulk brings its first row.
  for (std::uint32_t column : spec.columns) walk.cursors.push_back(spec.entry.child(column));
  walk.done.assign(spec.columns.size(), false);
  return walk;
}

std::string_view Poller::phase(const PollJob& job) {
  if (!job.walk) return "system group";
  return table_spec(job.walk->extended).name;
}

std::optional<SnmpRequest> Poller::start_job(std::uint32_t device_id, const net::SocketAddr& target,
                                             const settings::SnmpSettings& settings, Instant now) {
  // try_emplace leaves an existing job untouched, so a second start can't disturb a poll that is
  // under way.
  auto [it, added] = jobs_.try_emplace(device_id);
  if (!added) return std::nullopt;
  PollJob& job = it->second;
  job.device_id = device_id;
  job.settings = settings;
  job.target = target;
  job.started = now;
  job.report.device_id = device_id;
  job.system_asked.set();
  return next_request(job);
}

std::uint32_t Poller::next_request_id() {
  // After 0x7FFFFFFF the sum masks to 0, which is outside the id range, so the sequence goes on at
  // 1.
  last_request_id_ = (last_request_id_ + 1) & kRequestIdMask;
  if (last_request_id_ == 0) last_request_id_ = 1;
  return last_request_id_;
}

// Builds, encodes and registers the job's next request. The OIDs go out in field or column order
// with the dropped ones left out, and take_no_such_name and take_columns rebuild that same order
// to tell which binding an answer means. Change the order here and both must follow.
SnmpRequest Poller::next_request(PollJob& job) {
  std::uint32_t id = next_request_id();
  std::vector<ber::Oid> oids;
  if (!job.walk) {
    for (std::size_t i = 0; i < kSystemFieldCount; ++i) {
      if (job.system_asked[i]) oids.push_back(system_oid(static_cast<SystemField>(i)));
    }
  } else {
    for (std::size_t c = 0; c < job.walk->cursors.size(); ++c) {
      if (!job.walk->done[c]) oids.push_back(job.walk->cursors[c]);
    }
  }
  ber::encode_message(build_request(job.settings.version, job.settings.community, id, job.walk.has_value(), oids),
                      out_);
  job.report.requests += 1;
  job.outstanding = id;
  // The entry keeps its own copy of the datagram because out_ is overwritten by the next request
  // of any job.
  pending_.insert_or_assign(id, PendingRequest{out_, job.device_id, job.settings.retries});
  return SnmpRequest{out_, wait_for(job.settings), job.target, id};
}

PollOutcome Poller::on_datagram(ber::ByteView datagram, const net::SocketAddr& source, Instant now) {
  auto message = ber::decode_message(datagram);
  if (!message) {
    logger().debug("snmp: undecodable datagram from {}: {}", text_of(source), message.error().to_string());
    return {};
  }
  if (message->pdu_type != ber::PduType::Response) return {};
  auto pending = pending_.find(static_cast<std::uint32_t>(message->request_id));
  if (pending == pending_.end()) return {};
  auto job = jobs_.find(pending->second.device_id);
  if (job == jobs_.end()) {
    pending_.erase(pending);
    return {};
  }
  // Anyone can send to our port: only the device we asked may answer, and a
  // stranger's answer leaves the request open. Agents may answer from another
  // port than the one asked (several addresses or a proxy on one host), so
  // only the address counts.
  if (source.ip != job->second.target.ip) return {};
  // From here the request counts as answered: a duplicate of this response finds no entry and is
  // dropped above, so it can't advance the job twice.
  pending_.erase(pending);

  PollJob& j = job->second;
  j.outstanding.reset();
  if (message->error_status == kNoSuchName) {
    if (j.walk) {
      // A v1 agent answers noSuchName when GetNext runs past the last object it has. That is the
      // normal end of a walk, not a failure: the rows read so far stay and advance moves to the
      // next table.
      j.walk->done.assign(j.walk->done.size(), true);
    } else {
      take_no_such_name(j, message->error_index);
    }
  } else if (message->error_status != kNoError) {
    // Any other error status ends the job, but the report still carries what was gathered before
    // it.
    return finish_job(job, now,
                      fmt::format("{} (index {})", error_status_name(message->error_status), message->error_index));
  } else if (!j.walk) {
    take_system_group(j, *message);
    j.walk = table_columns(false);
  } else {
    take_columns(j, *message);
  }
  return advance(job, now);
}

PollOutcome Poller::on_timeout(std::uint32_t request_id, Instant now) {
  auto pending = pending_.find(request_id);
  if (pending == pending_.end()) return {};
  auto job = jobs_.find(pending->second.device_id);
  if (job == jobs_.end()) {
    pending_.erase(pending);
    return {};
  }
  PollJob& j = job->second;
  if (pending->second.tries_left > 0) {
    // The retransmission reuses the bytes and the id, so a late answer to an earlier copy still
    // counts. With retries at 2 a request is sent three times in all before the job fails.
    pending->second.tries_left -= 1;
    j.report.retries += 1;
    return SnmpRequest{pending->second.datagram, wait_for(j.settings), j.target, request_id};
  }
  pending_.erase(pending);
  j.outstanding.reset();
  return finish_job(job, now, fmt::format("no response ({} retries) during {}", j.settings.retries, phase(j)));
}

void Poller::cancel_job(std::uint32_t device_id) {
  auto job = jobs_.find(device_id);
  if (job == jobs_.end()) return;
  // Without this the entry would stay in pending_ and be counted there until its time-out or a
  // late answer removed it.
  if (job->second.outstanding) pending_.erase(*job->second.outstanding);
  jobs_.erase(job);
}

// Moves on once the current table has no open column: ifTable gives way to ifXTable, and a
// finished ifXTable ends the job without an error. Without a walk the loop is skipped and the
// remaining system scalars are asked again.
PollOutcome Poller::advance(JobIt job, Instant now) {
  PollJob& j = job->second;
  while (j.walk && std::all_of(j.walk->done.begin(), j.walk->done.end(), [](bool d) { return d; })) {
    if (j.walk->extended) return finish_job(job, now, std::nullopt);
    j.walk = table_columns(true);
  }
  if (j.report.requests >= kMaxRequestsPerJob) {
    return finish_job(job, now, fmt::format("request limit ({}) reached during {}", kMaxRequestsPerJob, phase(j)));
  }
  return next_request(j);
}

SnmpReport Poller::finish_job(JobIt job, Instant now, std::optional<std::string> error) {
  // The job is moved out before the erase, which destroys the map's element. A caller's iterator
  // and its reference to the job are dead after this call.
  PollJob j = std::move(job->second);
  jobs_.erase(job);
  if (j.outstanding) pending_.erase(*j.outstanding);
  SnmpReport report = std::move(j.report);
  report.duration_ms =
      now > j.started ? static_cast<std::uint64_t>(
                            std::chrono::duration_cast<std::chrono::milliseconds>(now - j.started).count())
                      : 0;
  report.interfaces.reserve(j.rows.size());
  // rows is ordered by ifIndex, so the interfaces come out in ascending order.
  for (auto& [index, row] : j.rows) report.interfaces.push_back(std::move(row));
  report.error = std::move(error);
  return report;
}

void Poller::take_system_group(PollJob& job, const ber::SnmpMessage& response) {
  SnmpReport& r = job.report;
  // Bindings are matched by OID and not by position, so missing, reordered or unasked ones do no
  // harm to the other fields.
  for (const ber::VarBind& vb : response.varbinds) {
    auto field = system_field_of(vb.oid);
    if (!field) continue;
    switch (*field) {
      case SystemField::Descr: r.sys_descr = system_text(vb.value); break;
      case SystemField::ObjectId: r.sys_object_id = system_text(vb.value); break;
      case SystemField::UpTime: r.sys_uptime_ticks = uptime_ticks(vb.value); break;
      case SystemField::Contact: r.sys_contact = system_text(vb.value); break;
      case SystemField::Name: r.sys_name = system_text(vb.value); break;
      case SystemField::Location: r.sys_location = system_text(vb.value); break;
    }
  }
}

// A v1 agent that lacks one of the scalars refuses the whole GetRequest and
// names the binding (from 1). Asking again without it reads the others; each
// refusal removes one, so this ends. Without a usable index the scalars are
// given up and the walk begins.
void Poller::take_no_such_name(PollJob& job, std::int32_t error_index) {
  std::int32_t position = 0;
  for (std::size_t i = 0; i < kSystemFieldCount; ++i) {
    if (!job.system_asked[i]) continue;
    // The index counts only the scalars still asked. If sysDescr was dropped earlier, an index of
    // 2 means sysUpTime: sysObjectID is 1 and sysUpTime is 2. An index of 0 matches nothing.
    if (++position == error_index) {
      job.system_asked.reset(i);
      if (job.system_asked.any()) return;
      break;
    }
  }
  job.walk = table_columns(false);
}

void Poller::take_columns(PollJob& job, const ber::SnmpMessage& response) {
  TableWalk& walk = *job.walk;
  const TableSpec& spec = table_spec(walk.extended);
  std::vector<std::size_t> asked;
  for (std::size_t c = 0; c < walk.done.size(); ++c) {
    if (!walk.done[c]) asked.push_back(c);
  }
  if (asked.empty()) return;
  const std::size_t depth = spec.entry.arcs.size();  // the column number sits at this arc, the ifIndex after it
  bool moved = false;
  for (std::size_t k = 0; k < response.varbinds.size(); ++k) {
    // A GetBulk response repeats the asked columns row by row, so the position modulo their number
    // gives the column. With nine asked, binding 11 belongs to asked[2], in the second repetition.
    // The list is taken before the loop because columns may close during it.
    std::size_t c = asked[k % asked.size()];
    // Once a column has closed, its bindings in later repetitions of the same response are
    // skipped.
    if (walk.done[c]) continue;
    const ber::VarBind& vb = response.varbinds[k];
    moved = true;
    // Accepts exactly entry, column, index. For ifTable the entry has 9 arcs, so the OID must have
    // 11, with the column at arcs[9] and the ifIndex at arcs[10]. Running into the next column
    // fails this test and ends the column.
    bool in_column = vb.oid.arcs.size() == depth + 2 && vb.oid.starts_with(spec.entry) &&
                     vb.oid.arcs[depth] == spec.columns[c];
    // An OID that does not pass the cursor would ask the same again forever.
    if (!in_column || ber::is_exception(vb.value) || vb.oid <= walk.cursors[c]) {
      walk.done[c] = true;
      continue;
    }
    std::uint32_t index = vb.oid.arcs.back();
    // Whichever column mentions an index first creates its row; later columns, from ifXTable too,
    // fill in the same one.
    auto [row, added] = job.rows.try_emplace(index);
    if (added) row->second.index = index;
    merge_interface_column(row->second, walk.extended, spec.columns[c], vb.value);
    walk.cursors[c] = vb.oid;
  }
  // An answer without bindings moves nothing and would be asked again.
  if (!moved) walk.done.assign(walk.done.size(), true);
}

}  // namespace pelmo_core::snmp::poll

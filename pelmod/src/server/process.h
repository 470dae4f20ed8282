#pragma once

namespace pelmod::server {

// Readies the process for serving; called first at start, and again before
// serving (a second call does nothing more):
// - the soft limit of open descriptors is raised to the hard limit (a failure
//   is logged), so that connections leave descriptors for the engine, the
//   series files and the database;
// - OpenSSL registers no clean-up at exit: threads that still use it when the
//   process exits (the desktop's, a daemon stopped mid-request) would
//   otherwise find its state freed under them.
void prepare_process();

}  // namespace pelmod::server

#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "tls/cert.h"

namespace pelmod::tls {

// The daemon's certificate chain and key as loaded from its folder `tls`.
// Made once at start and shared read-only afterwards.
struct TlsMaterial {
  std::vector<Der> certs;          // "cert.pem" in file order, the own certificate first; never empty
  PrivateKeyDer key;               // the first key of "key.pem"
  std::string fingerprint;         // fingerprint_text of certs.front()
  std::vector<std::string> names;  // "names.txt", empty when absent or unreadable
  std::filesystem::path dir;       // <data_dir>/tls
};

// Loads the folder `tls` of `data_dir`, making a new key and certificate for
// `names` first when "cert.pem" or "key.pem" is missing, or when `renew` is set.
//
// A new pair is written crash-safely: each file goes to a temporary file that is
// synced before it is renamed into place; the old "cert.pem" is removed first
// and the new one renamed last, so that a crash at any point leaves either the
// old pair, or no "cert.pem" (made again at the next start), never a new key
// with an old certificate. "key.pem" is created private (0600), and so are the
// folders made here (0700).
//
// Configured names that differ from the stored ones only draw a warning; the
// certificate is kept. Blocking file I/O on the calling thread.
pelmo_core::Result<TlsMaterial> load_or_create_certificate(const std::filesystem::path& data_dir,
                                                           const std::vector<std::string>& names, bool renew);

}  // namespace pelmod::tls

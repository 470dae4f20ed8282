/*
 * Loads the server's certificate chain and key from disk, first making a new pair when either file
 * is missing or a renewal is asked for. load_or_create_certificate clears leftover temporary
 * files, has install write and swap in a new pair if one is needed, then reads everything back
 * from the files, so that a fresh pair is parsed the same way as an old one. Errors go up to the
 * caller as results, while leftovers that cannot be removed and names that differ from the stored
 * ones only draw warnings.
 */
#include "tls/material.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/text.h"
#include "base/wipe.h"
#include "tls/fingerprint.h"
#include "tls/pem.h"
#include "tls/tls_log.h"

namespace pelmod::tls {
namespace {

namespace fs = std::filesystem;
using pelmo_core::Error;
using pelmo_core::Result;
using pelmo_core::fail;
using pelmo_core::Fd;

constexpr const char* kFolder = "tls";
constexpr const char* kCertFile = "cert.pem";
constexpr const char* kKeyFile = "key.pem";
constexpr const char* kNamesFile = "names.txt";
constexpr const char* kTempSuffix = ".tmp";
constexpr mode_t kPublicMode = 0644;
constexpr mode_t kPrivateMode = 0600;
constexpr std::size_t kKeyFileLimit = 1024 * 1024;

Error system_error(int err) { return Error(std::system_category().message(err)); }

// A path that cannot be examined counts as absent, so an error here leads to a new pair being
// made.
bool present(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// Syncing the folder makes the removals and renames in it durable; syncing a file alone does not
// cover its directory entry.
Result<void> sync_folder(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0) return fail(system_error(errno));
  return {};
}

// Writes `data` to `path` (created or truncated, with `mode`) and syncs it.
Result<void> write_synced(const fs::path& path, std::string_view data, mode_t mode) {
  // O_NOFOLLOW makes the open fail when the last path component is a symbolic link, so the data
  // cannot land in a file elsewhere.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode));
  if (fd.get() < 0) return fail(system_error(errno));
  // A temporary file left by an earlier attempt keeps its old mode; the key's must be private.
  if (::fchmod(fd.get(), mode) != 0) return fail(system_error(errno));
  // write may take only part of the data, so the loop goes on with the remainder; a call
  // interrupted by a signal is repeated.
  while (!data.empty()) {
    ssize_t n = ::write(fd.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // The result of close counts too, since a write error can surface there.
  if (::fsync(fd.get()) != 0 || fd.close() != 0) return fail(system_error(errno));
  return {};
}

// Reads the whole file into a growing string, whose reallocations may leave copies in freed
// memory. That is fine for the certificate and the names; the key is read by another function.
Result<std::string> read_file(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(system_error(errno));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error(errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// "cert.pem" becomes "cert.pem.tmp" in the same folder, so the later rename stays within one file
// system and replaces its target in one step.
fs::path temp_of(const fs::path& file) {
  fs::path p = file;
  p += kTempSuffix;
  return p;
}

struct Paths {
  fs::path dir, cert, key, names;
};

// What an install cut short by a kill left; the key's may hold a key.
void remove_temporaries(const Paths& paths) {
  for (const fs::path* file : {&paths.cert, &paths.key, &paths.names}) {
    // A missing temporary is the normal case; any other failure is logged and the next file is
    // still tried.
    if (::unlink(temp_of(*file).c_str()) != 0 && errno != ENOENT) {
      logger().warn("remove {}: {}", temp_of(*file).string(), system_error(errno).message());
    }
  }
}

// Puts a new pair in place; on failure the temporary files are removed and
// whatever was in place before stays.
Result<void> install(const Paths& paths, const GeneratedCertificate& made, const std::vector<std::string>& names) {
  std::string cert_pem = write_pem("CERTIFICATE", made.cert);
  std::string key_pem = write_pem("PRIVATE KEY", made.key.der);
  std::string names_text;
  // One name a line, the form that read_names takes apart again.
  for (const std::string& n : names) names_text += n + "\n";

  auto steps = [&]() -> Result<void> {
    if (auto r = write_synced(temp_of(paths.cert), cert_pem, kPublicMode); !r) return r;
    if (auto r = write_synced(temp_of(paths.key), key_pem, kPrivateMode); !r) return r;
    if (auto r = write_synced(temp_of(paths.names), names_text, kPublicMode); !r) return r;
    // Without "cert.pem" the next start makes a new pair, so it goes first and comes back last.
    if (::unlink(paths.cert.c_str()) != 0 && errno != ENOENT) return fail(system_error(errno));
    // The removal must be on disk before the new key is renamed; otherwise a crash could bring the
    // old certificate back beside the new key.
    if (auto r = sync_folder(paths.dir); !r) return r;
    for (const fs::path* file : {&paths.key, &paths.names, &paths.cert}) {
      if (::rename(temp_of(*file).c_str(), file->c_str()) != 0) return fail(system_error(errno));
    }
    return sync_folder(paths.dir);
  };
  auto result = steps();
  // The PEM text of the key is wiped on success and on failure alike.
  pelmo_core::wipe(key_pem);
  if (!result) remove_temporaries(paths);
  return result;
}

// A file that is missing, unreadable or not UTF-8 gives an empty list, which the caller takes as
// "names unknown" and does not compare.
std::vector<std::string> read_names(const fs::path& path) {
  auto text = read_file(path);
  if (!text || !pelmo_core::text::is_utf8(*text)) return {};
  std::vector<std::string> out;
  std::string_view rest = *text;
  // Splits at LF, drops a CR before it and skips empty lines: "a\r\n\nb" gives "a" and "b", the
  // last line needing no LF.
  while (!rest.empty()) {
    std::size_t lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    if (lf == std::string_view::npos) {
      rest = {};
    } else {
      rest.remove_prefix(lf + 1);
      if (line.ends_with('\r')) line.remove_suffix(1);
    }
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

}  // namespace

Result<TlsMaterial> load_or_create_certificate(const fs::path& data_dir, const std::vector<std::string>& names,
                                               bool renew) {
  Paths paths;
  paths.dir = data_dir / kFolder;
  paths.cert = paths.dir / kCertFile;
  paths.key = paths.dir / kKeyFile;
  paths.names = paths.dir / kNamesFile;
  // Done on every load, even when no new pair is needed, so that a leftover key does not stay on
  // disk.
  remove_temporaries(paths);

  // A missing "names.txt" does not count here: the pair still works without it, and renewing would
  // change the fingerprint.
  if (renew || !present(paths.cert) || !present(paths.key)) {
    // Checked before the folder is created, so this failure leaves nothing new behind. Names are
    // required only for making a pair; an existing one loads without them.
    if (names.empty()) {
      return fail("no names for the certificate: pass --tls-name (the server's DNS name and public address)");
    }
    if (auto r = pelmo_core::create_private_dirs(paths.dir); !r) {
      return fail(Error(fmt::format("create {}", paths.dir.string()), r.error()));
    }
    auto made = generate_certificate(names);
    if (!made) return std::unexpected(made.error());
    if (auto r = install(paths, *made, names); !r) return std::unexpected(r.error());
    logger().info("created a TLS certificate for {} in {}", fmt::join(names, ", "), paths.dir.string());
  }

  auto cert_text = read_file(paths.cert);
  if (!cert_text) {
    return fail(Error(fmt::format("read {}", paths.cert.string()),
                      Error("I/O error: " + cert_text.error().message())));
  }
  auto certs = read_certificates(*cert_text);
  if (!certs) return fail(fmt::format("parse {}: {}", paths.cert.string(), certs.error().message()));

  // Read into one buffer that is wiped, never grown behind the reader's back.
  auto key_text = pelmo_core::read_file(paths.key, kKeyFileLimit);
  if (!key_text) {
    return fail(fmt::format("read {}: I/O error: {}", paths.key.string(), key_text.error().message()));
  }
  auto key = read_private_key(std::string_view(reinterpret_cast<const char*>(key_text->data()), key_text->size()));
  // Wiped before the parse result is looked at, so that a refused key does not stay in the buffer
  // either.
  pelmo_core::wipe(*key_text);
  if (!key) return fail(fmt::format("read {}: {}", paths.key.string(), key.error().message()));
  pelmo_core::warn_unless_private(paths.key, "pelmod::tls");

  // The fingerprint below takes the first certificate, so the list must not be empty from here on.
  if (certs->empty()) return fail(fmt::format("{} holds no certificate", paths.cert.string()));

  TlsMaterial material;
  material.names = read_names(paths.names);
  // The lists are compared in order, so "a, b" against "b, a" also warns. An empty list on either
  // side means there is nothing to compare.
  if (!names.empty() && !material.names.empty() && names != material.names) {
    logger().warn(
        "the TLS certificate is for {} but the configured names are {}; run `pelmo cert --renew` to replace it",
        fmt::join(material.names, ", "), fmt::join(names, ", "));
  }
  // Must come before the chain is moved out of `certs` on the next line.
  material.fingerprint = fingerprint_text(certs->front());
  material.certs = std::move(*certs);
  material.key = std::move(*key);
  material.dir = paths.dir;
  return material;
}

}  // namespace pelmod::tls

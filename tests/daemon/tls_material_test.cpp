#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "command.h"
#include "file_bytes.h"
#include "file_mode.h"
#include "log_capture.h"
#include "temp_dir.h"
#include "tls/fingerprint.h"
#include "tls/material.h"
#include "tls/pem.h"

using namespace pelmod::tls;
namespace fs = std::filesystem;
using pelmo_test::LogCapture;
using pelmo_test::mode_of;
using pelmo_test::run_command;
using pelmo_test::slurp;

namespace {

const std::string kNoNames =
    "no names for the certificate: pass --tls-name (the server's DNS name and public address)";

void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::string openssl(const std::string& args) {
  auto r = run_command("openssl " + args);
  EXPECT_EQ(r.status, 0) << args << "\n" << r.output;
  return r.output;
}

class TlsMaterialTest : public ::testing::Test {
 protected:
  fs::path tls() const { return dir_.path() / "tls"; }
  fs::path cert() const { return tls() / "cert.pem"; }
  fs::path key() const { return tls() / "key.pem"; }
  fs::path names() const { return tls() / "names.txt"; }

  TlsMaterial make(const std::vector<std::string>& names) {
    auto m = load_or_create_certificate(dir_.path(), names, false);
    EXPECT_TRUE(m) << m.error().to_string();
    return m ? std::move(*m) : TlsMaterial{};
  }

  std::string load_error(const std::vector<std::string>& names = {}) {
    auto m = load_or_create_certificate(dir_.path(), names, false);
    return m ? std::string("(loaded)") : m.error().to_string();
  }

  pelmo_test::TempDir dir_;
};

}  // namespace

TEST_F(TlsMaterialTest, MakesACertificateThatOpenSslReads) {
  LogCapture log("pelmod::tls");
  TlsMaterial m = make({"192.0.2.7", "[::1]", "server.example", "::1"});
  EXPECT_EQ(m.dir, tls());
  EXPECT_EQ(m.names, (std::vector<std::string>{"192.0.2.7", "[::1]", "server.example", "::1"}));
  ASSERT_EQ(m.certs.size(), 1u);
  EXPECT_EQ(m.key.encoding, KeyEncoding::Pkcs8);
  EXPECT_EQ(m.fingerprint, fingerprint_text(m.certs[0]));
  EXPECT_EQ(log.messages(spdlog::level::info),
            std::vector<std::string>{"created a TLS certificate for 192.0.2.7, [::1], server.example, ::1 in " +
                                     tls().string()});

  EXPECT_EQ(mode_of(tls()), 0700u);
  EXPECT_EQ(mode_of(key()), 0600u);
  EXPECT_EQ(slurp(names()), "192.0.2.7\n[::1]\nserver.example\n::1\n");
  for (const fs::path& p : {cert(), key()}) {
    std::string text = slurp(p);
    std::size_t lf = 0, crlf = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
      if (text[i] != '\n') continue;
      ++lf;
      if (i > 0 && text[i - 1] == '\r') ++crlf;
    }
    EXPECT_GT(lf, 2u) << p;
    EXPECT_EQ(crlf, lf) << p;
    EXPECT_TRUE(text.ends_with("-----\r\n")) << p;
  }
  EXPECT_TRUE(slurp(key()).starts_with("-----BEGIN PRIVATE KEY-----\r\n"));

  std::string c = "-in '" + cert().string() + "' -noout ";
  EXPECT_EQ(openssl("x509 " + c + "-fingerprint -sha256"), "sha256 Fingerprint=" + m.fingerprint + "\n");
  EXPECT_EQ(openssl("x509 " + c + "-dates"),
            "notBefore=Jan  1 00:00:00 1975 GMT\nnotAfter=Jan  1 00:00:00 4096 GMT\n");
  EXPECT_EQ(openssl("x509 " + c + "-ext subjectAltName"),
            "X509v3 Subject Alternative Name: \n"
            "    IP Address:192.0.2.7, DNS:[::1], DNS:server.example, IP Address:0:0:0:0:0:0:0:1\n");
  std::string text = openssl("x509 " + c + "-text");
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos) << text;
  EXPECT_NE(text.find("NIST CURVE: P-256"), std::string::npos) << text;
  std::string subject = openssl("x509 " + c + "-subject");
  EXPECT_EQ(openssl("x509 " + c + "-issuer").substr(6), subject.substr(7));  // self-signed
  // The key belongs to the certificate.
  EXPECT_EQ(openssl("x509 " + c + "-pubkey"), openssl("pkey -in '" + key().string() + "' -pubout"));
  // Self-signed with its own key: OpenSSL accepts it as its own trust anchor.
  auto verify = run_command("openssl verify -partial_chain -CAfile '" + cert().string() + "' '" + cert().string() + "'");
  EXPECT_EQ(verify.status, 0) << verify.output;
}

TEST_F(TlsMaterialTest, EveryCertificateIsNew) {
  TlsMaterial first = make({"a.example"});
  auto second = load_or_create_certificate(dir_.path(), {"a.example"}, true);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_NE(second->fingerprint, first.fingerprint);
  EXPECT_NE(second->key.der, first.key.der);
  spit(dir_.path() / "first.pem", write_pem("CERTIFICATE", first.certs[0]));
  std::string serial1 = openssl("x509 -noout -serial -in '" + (dir_.path() / "first.pem").string() + "'");
  std::string serial2 = openssl("x509 -noout -serial -in '" + cert().string() + "'");
  EXPECT_NE(serial1, serial2);
}

TEST_F(TlsMaterialTest, LoadsWhatIsThereWithoutWriting) {
  TlsMaterial made = make({"a.example"});
  std::string cert_text = slurp(cert()), key_text = slurp(key());
  LogCapture log("pelmod::tls");
  TlsMaterial again = make({});
  EXPECT_EQ(again.fingerprint, made.fingerprint);
  EXPECT_EQ(again.certs, made.certs);
  EXPECT_EQ(again.key.der, made.key.der);
  EXPECT_EQ(again.names, std::vector<std::string>{"a.example"});
  EXPECT_EQ(slurp(cert()), cert_text);
  EXPECT_EQ(slurp(key()), key_text);
  EXPECT_TRUE(log.messages(spdlog::level::info).empty());
  EXPECT_TRUE(log.messages(spdlog::level::warn).empty());
}

TEST_F(TlsMaterialTest, TemporaryFilesOfAnInstallCutShortAreRemoved) {
  struct Case {
    const char* what;
    bool pair_in_place;  // the kill came after the old pair was complete, or before any pair
  };
  const Case cases[] = {{"with a pair in place", true}, {"before the first pair", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tls());
    std::string fingerprint;
    if (c.pair_in_place) fingerprint = make({"a.example"}).fingerprint;
    fs::create_directories(tls());
    for (const char* name : {"cert.pem.tmp", "key.pem.tmp", "names.txt.tmp"}) spit(tls() / name, "half");
    TlsMaterial loaded = make({"a.example"});
    if (c.pair_in_place) {
      EXPECT_EQ(loaded.fingerprint, fingerprint);
    }
    for (const char* name : {"cert.pem.tmp", "key.pem.tmp", "names.txt.tmp"}) {
      EXPECT_FALSE(fs::exists(tls() / name)) << name;
    }
    EXPECT_TRUE(fs::exists(cert()));
  }
}

TEST_F(TlsMaterialTest, ConfiguredNamesThatDifferOnlyWarn) {
  TlsMaterial made = make({"a.example", "192.0.2.1"});
  struct Case {
    std::vector<std::string> configured;
    bool warns;
  } cases[] = {
      {{"a.example", "192.0.2.1"}, false},
      {{}, false},
      {{"192.0.2.1", "a.example"}, true},  // another order
      {{"a.example"}, true},
      {{"a.example", "192.0.2.1", "b.example"}, true},
      {{"A.example", "192.0.2.1"}, true},
  };
  for (const Case& c : cases) {
    LogCapture log("pelmod::tls");
    TlsMaterial m = make(c.configured);
    EXPECT_EQ(m.fingerprint, made.fingerprint);
    auto warnings = log.messages(spdlog::level::warn);
    if (!c.warns) {
      EXPECT_TRUE(warnings.empty()) << c.configured.size();
      continue;
    }
    std::string configured;
    for (const auto& n : c.configured) configured += (configured.empty() ? "" : ", ") + n;
    EXPECT_EQ(warnings, std::vector<std::string>{"the TLS certificate is for a.example, 192.0.2.1 but the configured "
                                                 "names are " + configured +
                                                 "; run `pelmo cert --renew` to replace it"});
  }
}

TEST_F(TlsMaterialTest, StoredNames) {
  make({"a.example"});
  struct Case {
    std::optional<std::string> file;
    std::vector<std::string> names;
  } cases[] = {
      {std::nullopt, {}},
      {"a.example\r\nb.example\r\n\r\n", {"a.example", "b.example"}},
      {"a.example\nb.example", {"a.example", "b.example"}},
      {"\n a.example \n\n", {" a.example "}},
      {"a.example\r\r\n", {"a.example\r"}},
      {"caf\xc3\xa9.example\n", {"caf\xc3\xa9.example"}},
      {"caf\xe9.example\n", {}},  // not UTF-8
  };
  for (const Case& c : cases) {
    fs::remove(names());
    if (c.file) spit(names(), *c.file);
    LogCapture log("pelmod::tls");
    TlsMaterial m = make({"z.example"});
    EXPECT_EQ(m.names, c.names) << c.file.value_or("(none)");
    EXPECT_EQ(log.messages(spdlog::level::warn).empty(), c.names.empty()) << c.file.value_or("(none)");
  }
}

TEST_F(TlsMaterialTest, AMissingPemFileMakesANewPair) {
  TlsMaterial first = make({"a.example"});
  fs::remove(key());
  EXPECT_EQ(load_error(), kNoNames);
  EXPECT_FALSE(fs::exists(key()));
  EXPECT_EQ(slurp(names()), "a.example\n");

  TlsMaterial second = make({"b.example"});
  EXPECT_NE(second.fingerprint, first.fingerprint);
  EXPECT_EQ(second.names, std::vector<std::string>{"b.example"});
  EXPECT_EQ(mode_of(key()), 0600u);

  fs::remove(cert());
  TlsMaterial third = make({"c.example"});
  EXPECT_NE(third.fingerprint, second.fingerprint);
  EXPECT_NE(third.key.der, second.key.der);
}

TEST_F(TlsMaterialTest, NothingIsWrittenWhenCreationCannotStart) {
  EXPECT_EQ(load_error(), kNoNames);
  EXPECT_FALSE(fs::exists(tls()));

  auto bad = load_or_create_certificate(dir_.path(), {"a.example", "b\xc3\xbc" "cher.example"}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "generate certificate");
  ASSERT_NE(bad.error().cause(), nullptr);
  EXPECT_EQ(bad.error().cause()->message(), "the DNS name \"b\xc3\xbc" "cher.example\" is not ASCII");
  EXPECT_TRUE(fs::is_empty(tls()));

  spit(dir_.path() / "file", "x");
  auto blocked = load_or_create_certificate(dir_.path() / "file", {"a.example"}, false);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().to_string(), "create " + (dir_.path() / "file" / "tls").string() + ": Not a directory");
}

TEST_F(TlsMaterialTest, ParentFoldersAreMadePrivate) {
  auto m = load_or_create_certificate(dir_.path() / "a" / "b", {"a.example"}, false);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(mode_of(dir_.path() / "a"), 0700u);
  EXPECT_EQ(mode_of(dir_.path() / "a" / "b" / "tls"), 0700u);
}

TEST_F(TlsMaterialTest, AFailedWriteKeepsTheOldPair) {
  TlsMaterial old = make({"a.example"});
  std::string cert_text = slurp(cert()), key_text = slurp(key());
  fs::create_directory(tls() / "names.txt.tmp");  // the third temporary file cannot be written
  auto renewed = load_or_create_certificate(dir_.path(), {"b.example"}, true);
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().to_string(), "Is a directory");
  EXPECT_EQ(slurp(cert()), cert_text);
  EXPECT_EQ(slurp(key()), key_text);
  EXPECT_FALSE(fs::exists(tls() / "cert.pem.tmp"));
  EXPECT_FALSE(fs::exists(tls() / "key.pem.tmp"));
  EXPECT_EQ(make({}).fingerprint, old.fingerprint);

  // A temporary key left by a crash is made private before the new key goes in.
  fs::remove(tls() / "names.txt.tmp");
  spit(tls() / "key.pem.tmp", "stale");
  ::chmod((tls() / "key.pem.tmp").c_str(), 0644);
  fs::remove(cert());
  make({"a.example"});
  EXPECT_EQ(mode_of(key()), 0600u);
  EXPECT_FALSE(fs::exists(tls() / "key.pem.tmp"));
}

TEST_F(TlsMaterialTest, ChainsAndMalformedFiles) {
  TlsMaterial a = make({"a.example"});
  std::string key_text = slurp(key());
  TlsMaterial b = *load_or_create_certificate(dir_.path(), {"b.example"}, true);
  spit(key(), key_text);

  // A key section first, then two certificates: the chain is both, the fingerprint the first's.
  spit(cert(), key_text + write_pem("CERTIFICATE", a.certs[0]) + write_pem("CERTIFICATE", b.certs[0]));
  TlsMaterial chain = make({});
  ASSERT_EQ(chain.certs.size(), 2u);
  EXPECT_EQ(chain.certs[0], a.certs[0]);
  EXPECT_EQ(chain.certs[1], b.certs[0]);
  EXPECT_EQ(chain.fingerprint, a.fingerprint);

  const std::string c = cert().string(), k = key().string();
  struct Case {
    std::string cert, key, error;
  } cases[] = {
      {"-----BEGIN CERTIFICATE-----\nAAAA\n", key_text,
       "parse " + c + ": missing section end marker: -----END CERTIFICATE-----"},
      {write_pem("CERTIFICATE", a.certs[0]), write_pem("CERTIFICATE", a.certs[0]), "read " + k + ": no items found"},
      {write_pem("CERTIFICATE", a.certs[0]), "-----BEGIN PRIVATE KEY-----\n!!!!\n-----END PRIVATE KEY-----\n",
       "read " + k + ": base64 decode error: invalid symbol '!' at offset 0"},
      {"no sections at all\n", key_text, c + " holds no certificate"},
      {"no sections at all\n", "", "read " + k + ": no items found"},  // the key is reported first
  };
  for (const Case& t : cases) {
    spit(cert(), t.cert);
    spit(key(), t.key);
    EXPECT_EQ(load_error(), t.error);
  }

  spit(key(), key_text);
  fs::remove(cert());
  fs::create_directory(cert());
  EXPECT_EQ(load_error(), "read " + c + ": I/O error: Is a directory");
  fs::remove(cert());
  spit(cert(), write_pem("CERTIFICATE", a.certs[0]));
  fs::remove(key());
  fs::create_directory(key());
  EXPECT_EQ(load_error(), "read " + k + ": I/O error: Is a directory");
}

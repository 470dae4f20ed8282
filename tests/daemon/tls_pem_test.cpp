/*
 * Checks the PEM writer and reader against each other, against hand-written texts and against the
 * openssl command, which must be installed for the last test. Patterned bytes go through write_pem
 * and come back through a PemReader, or through read_certificates and read_private_key, which
 * choose sections by label. Malformed texts are matched to their exact error messages, so a change
 * of wording in the reader breaks these tests.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "command.h"
#include "file_bytes.h"
#include "temp_dir.h"
#include "tls/cert.h"
#include "tls/pem.h"

using namespace pelmod::tls;
using pelmo_test::run_command;
using pelmo_test::slurp;

namespace {

// The product wraps at 256, and because 37 is odd, 256 neighbouring bytes all differ; misplaced
// bytes therefore show up. A size of 0 gives an empty vector.
std::vector<std::uint8_t> bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 37 + 11);
  return out;
}

std::vector<std::uint8_t> slurp_bytes(const std::filesystem::path& p) {
  std::string s = slurp(p);
  return {s.begin(), s.end()};
}

std::vector<PemSection> read_all(std::string_view text) {
  PemReader reader(text);
  std::vector<PemSection> out;
  // next() answers on two levels: an error, or an optional that is empty at the end of the text.
  // Both end the loop, so after an error the caller gets the sections read so far and the test is
  // already marked as failed.
  for (;;) {
    auto s = reader.next();
    EXPECT_TRUE(s) << s.error().message();
    if (!s || !*s) return out;
    out.push_back(std::move(**s));
  }
}

}  // namespace

TEST(Pem, WritesCrLfLinesOf64AndReadsThemBack) {
  // The sizes cover an empty body, each padding length (1 byte ends in "==", 2 in "=", 3 in none)
  // and both sides of the 48 bytes that fill a line; 300 bytes make six full lines and one of 16
  // characters.
  for (std::size_t n : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 300u}) {
    auto der = bytes(n);
    std::string text = write_pem("CERTIFICATE", der);
    EXPECT_TRUE(text.starts_with("-----BEGIN CERTIFICATE-----\r\n")) << n;
    EXPECT_TRUE(text.ends_with("\r\n-----END CERTIFICATE-----\r\n")) << n;
    std::size_t start = 0;
    // Steps from one CR LF to the next. A line feed inside a line would be one without its
    // carriage return, and the assertion on end also catches text left after the last CR LF.
    while (start < text.size()) {
      std::size_t end = text.find("\r\n", start);
      ASSERT_NE(end, std::string::npos);
      EXPECT_LE(end - start, 64u);
      EXPECT_EQ(text.substr(start, end - start).find('\n'), std::string::npos);
      start = end + 2;
    }
    auto sections = read_all(text);
    ASSERT_EQ(sections.size(), 1u) << n;
    EXPECT_EQ(sections[0].label, "CERTIFICATE");
    EXPECT_EQ(sections[0].der, der) << n;
  }
  // 48 bytes make exactly one full line of 64 characters.
  EXPECT_EQ(write_pem("X", bytes(48)).size(), std::string("-----BEGIN X-----\r\n").size() + 66 +
                                                    std::string("-----END X-----\r\n").size());
}

TEST(Pem, ReadsSectionsAmidText) {
  // Mixes line endings, puts white space around a marker and inside the base64, and leaves the
  // last line without a line break. "AAEC" decodes to 0, 1, 2, and "Aw==" adds the 3.
  std::string text =
      "explanatory text\n"
      "-----BEGIN ONE-----\n"
      "AAEC\r\n"
      "-----END ONE-----\n"
      "between\n"
      "  -----BEGIN TWO-----  \n"
      "AA EC\tAw==\n"
      "-----END TWO-----";
  auto sections = read_all(text);
  ASSERT_EQ(sections.size(), 2u);
  EXPECT_EQ(sections[0].label, "ONE");
  EXPECT_EQ(sections[0].der, (std::vector<std::uint8_t>{0, 1, 2}));
  EXPECT_EQ(sections[1].label, "TWO");
  EXPECT_EQ(sections[1].der, (std::vector<std::uint8_t>{0, 1, 2, 3}));
}

TEST(Pem, MalformedTexts) {
  // Offsets count from 0 within the base64 text. Spare bits in the last symbol must be zero:
  // "AB==" holds 12 bits for one byte, and B, which is 1, leaves a bit set among the four left
  // over. "AAB=" fails the same way with two spare bits.
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"-----BEGIN A-----\nAAAA\n", "missing section end marker: -----END A-----"},
      {"-----BEGIN A-----\nAAAA\n-----END B-----\n", "missing section end marker: -----END A-----"},
      {"-----BEGIN A-----\n-----BEGIN B-----\n", "illegal section start: -----BEGIN B-----"},
      {"-----BEGIN A\nAAAA\n", "illegal section start: -----BEGIN A"},
      {"-----BEGIN-----\n", "illegal section start: -----BEGIN-----"},
      {"-----BEGIN A-----\nAA:A\n-----END A-----\n", "base64 decode error: invalid symbol ':' at offset 2"},
      {"-----BEGIN A-----\nAAA\n-----END A-----\n", "base64 decode error: invalid length 3"},
      {"-----BEGIN A-----\nA===\n-----END A-----\n", "base64 decode error: invalid symbol '=' at offset 1"},
      {"-----BEGIN A-----\nAA==AAAA\n-----END A-----\n", "base64 decode error: invalid symbol '=' at offset 2"},
      {"-----BEGIN A-----\nAB==\n-----END A-----\n", "base64 decode error: invalid last symbol"},
      {"-----BEGIN A-----\nAAB=\n-----END A-----\n", "base64 decode error: invalid last symbol"},
      {"-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n-----END A-----\n",
       "base64 decode error: invalid symbol '-' at offset 4"},
  };
  for (const Case& c : cases) {
    PemReader reader(c.text);
    auto s = reader.next();
    ASSERT_FALSE(s) << c.text;
    EXPECT_EQ(s.error().message(), c.error) << c.text;
  }
}

TEST(Pem, CertificatesAndKeysByLabel) {
  std::string text = write_pem("PRIVATE KEY", bytes(5)) + write_pem("CERTIFICATE", bytes(7)) +
                     write_pem("X509 CRL", bytes(3)) + write_pem("CERTIFICATE", bytes(9));
  // Other labels are passed over without an error, and the certificates keep the order of the
  // text.
  auto certs = read_certificates(text);
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 2u);
  EXPECT_EQ((*certs)[0], bytes(7));
  EXPECT_EQ((*certs)[1], bytes(9));

  // The label alone tells the encoding: the payload is patterned bytes, not a real key, and the
  // reader hands it on without examining it.
  struct Case {
    std::string label;
    KeyEncoding encoding;
  } keys[] = {{"PRIVATE KEY", KeyEncoding::Pkcs8},
              {"EC PRIVATE KEY", KeyEncoding::Sec1},
              {"RSA PRIVATE KEY", KeyEncoding::Pkcs1}};
  for (const Case& k : keys) {
    // Other sections before the key are skipped; what follows it is never read.
    std::string pem = write_pem("EC PARAMETERS", bytes(4)) + write_pem(k.label, bytes(6)) + "-----BEGIN broken\n";
    auto key = read_private_key(pem);
    ASSERT_TRUE(key) << k.label << ": " << key.error().message();
    EXPECT_EQ(key->encoding, k.encoding);
    EXPECT_EQ(key->der, bytes(6));
  }
  // A well-formed text without a key and an empty text give the same error, while a section left
  // open is reported as such.
  auto none = read_private_key(write_pem("CERTIFICATE", bytes(4)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no items found");
  EXPECT_EQ(read_private_key("").error().message(), "no items found");
  EXPECT_EQ(read_private_key("-----BEGIN A-----\n").error().message(), "missing section end marker: -----END A-----");
}

TEST(Pem, ReadsWhatOpenSslWrites) {
  pelmo_test::TempDir dir;
  // Each command changes into the temporary folder first, so the file names below are relative to
  // it. ASSERT_EQ leaves just this lambda: after a failed command the test body goes on.
  auto sh = [&](const std::string& cmd) {
    auto r = run_command("cd '" + dir.path().string() + "' && " + cmd);
    ASSERT_EQ(r.status, 0) << cmd << "\n" << r.output;
  };
  sh("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout pk8.pem -out cert.pem "
     "-subj /CN=test -days 1");
  // The DER files written by openssl are the expected values, so the reader is measured against
  // another implementation rather than against write_pem.
  sh("openssl x509 -in cert.pem -outform DER -out cert.der");
  sh("openssl pkcs8 -topk8 -nocrypt -in pk8.pem -outform DER -out pk8.der");
  sh("openssl ecparam -name prime256v1 -genkey -out sec1.pem");  // EC PARAMETERS, then EC PRIVATE KEY
  sh("openssl ec -in sec1.pem -outform DER -out sec1.der");
  // -traditional keeps the key in PKCS #1 under the label RSA PRIVATE KEY, which the Pkcs1 case
  // needs.
  sh("openssl genrsa -traditional -out rsa.pem 2048");
  sh("openssl rsa -in rsa.pem -traditional -outform DER -out rsa.der");

  auto certs = read_certificates(slurp(dir / "cert.pem"));
  ASSERT_TRUE(certs);
  ASSERT_EQ(certs->size(), 1u);
  EXPECT_EQ(certs->front(), slurp_bytes(dir / "cert.der"));

  struct Case {
    const char* pem;
    const char* der;
    KeyEncoding encoding;
  } keys[] = {{"pk8.pem", "pk8.der", KeyEncoding::Pkcs8},
              {"sec1.pem", "sec1.der", KeyEncoding::Sec1},
              {"rsa.pem", "rsa.der", KeyEncoding::Pkcs1}};
  for (const Case& k : keys) {
    auto key = read_private_key(slurp(dir / k.pem));
    ASSERT_TRUE(key) << k.pem << ": " << key.error().message();
    EXPECT_EQ(key->encoding, k.encoding) << k.pem;
    EXPECT_EQ(key->der, slurp_bytes(dir / k.der)) << k.pem;
  }
}

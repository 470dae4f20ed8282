/*
 * Makes a self-signed certificate with its key, and reads certificates and private keys back from
 * PEM text. Generation builds the list of names, the key and the certificate fields in turn,
 * signs, and encodes both parts as DER. Each OpenSSL object sits in an owning pointer or is freed
 * by hand until another object takes it over. Reading walks the PEM sections one by one and picks
 * them by label.
 */
#include "tls/cert.h"

#include <array>
#include <span>

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include "base/ip.h"
#include "base/random.h"
#include "tls/openssl.h"
#include "tls/pem.h"

namespace pelmod::tls {
namespace {

using pelmo_core::Error;
using pelmo_core::Result;
using pelmo_core::fail;

// Clients trust the certificate by its fingerprint and look at none of these.
constexpr const char* kCommonName = "Pelmo self-signed certificate";
constexpr const char* kNotBefore = "19750101000000Z";
constexpr const char* kNotAfter = "40960101000000Z";
constexpr std::size_t kSerialBytes = 16;

constexpr std::string_view kCertificateLabel = "CERTIFICATE";

struct KeyLabel {
  std::string_view label;
  KeyEncoding encoding;
};
// The label alone decides the encoding; the DER itself is not examined here.
constexpr KeyLabel kKeyLabels[] = {
    {"PRIVATE KEY", KeyEncoding::Pkcs8},
    {"EC PRIVATE KEY", KeyEncoding::Sec1},
    {"RSA PRIVATE KEY", KeyEncoding::Pkcs1},
};

using GeneralNames = std::unique_ptr<GENERAL_NAMES, ossl::Deleter<GENERAL_NAMES_free>>;
using Bignum = std::unique_ptr<BIGNUM, ossl::Deleter<BN_free>>;
using Pkcs8 = std::unique_ptr<PKCS8_PRIV_KEY_INFO, ossl::Deleter<PKCS8_PRIV_KEY_INFO_free>>;

std::unexpected<Error> generator_failure(std::string_view what) { return fail(ossl::take_error(what)); }

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) > 0x7F) return false;
  }
  return true;
}

// One subject alternative name entry for `name`, added to `names`.
Result<void> add_alt_name(GENERAL_NAMES* names, const std::string& name) {
  // Stays null when allocating or filling fails, so one check after both branches covers either
  // kind of entry.
  ASN1_STRING* value = nullptr;
  int type = 0;
  if (auto ip = pelmo_core::net::parse_ip(name)) {
    type = GEN_IPADD;
    value = ASN1_OCTET_STRING_new();
    int len = ip->is_v4() ? 4 : 16;
    if (value != nullptr && ASN1_OCTET_STRING_set(value, ip->bytes.data(), len) == 0) {
      ASN1_OCTET_STRING_free(value);
      value = nullptr;
    }
  } else {
    // An IA5String can hold ASCII only, so an international name must come in its ASCII form.
    if (!is_ascii(name)) return fail(fmt::format("the DNS name {:?} is not ASCII", name));
    type = GEN_DNS;
    value = ASN1_IA5STRING_new();
    if (value != nullptr && ASN1_STRING_set(value, name.data(), static_cast<int>(name.size())) == 0) {
      ASN1_IA5STRING_free(value);
      value = nullptr;
    }
  }
  if (value == nullptr) return generator_failure("cannot build a subject alternative name");
  GENERAL_NAME* entry = GENERAL_NAME_new();
  if (entry == nullptr) {
    ASN1_STRING_free(value);
    return generator_failure("cannot build a subject alternative name");
  }
  // From here the entry owns `value`, so a failed push frees the entry alone; after a successful
  // push the list owns both.
  GENERAL_NAME_set0_value(entry, type, value);
  if (sk_GENERAL_NAME_push(names, entry) == 0) {
    GENERAL_NAME_free(entry);
    return generator_failure("cannot build a subject alternative name");
  }
  return {};
}

// A random positive serial number, as certificate issuers are asked to use.
Result<void> set_serial(X509* cert) {
  auto bytes = pelmo_core::random_bytes<kSerialBytes>();
  if (!bytes) return fail(bytes.error());
  (*bytes)[0] = static_cast<std::uint8_t>(((*bytes)[0] & 0x7F) | 0x01);
  Bignum bn(BN_bin2bn(bytes->data(), static_cast<int>(bytes->size()), nullptr));
  if (!bn || BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert)) == nullptr) {
    return generator_failure("cannot set the serial number");
  }
  return {};
}

// Encodes in two passes: the first call, without a buffer, returns the length, and the second
// writes. The second also moves its pointer past the output, hence the separate `p`. A length that
// differs between the passes counts as a failure.
template <class T, class Encode>
Result<Der> encode(T* object, Encode i2d, std::string_view what) {
  int len = i2d(object, nullptr);
  if (len <= 0) return generator_failure(what);
  Der out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  if (i2d(object, &p) != len) return generator_failure(what);
  return out;
}

// Names are converted before the key is made, so a bad name fails without the cost of a key.
Result<GeneratedCertificate> generate(const std::vector<std::string>& names) {
  GeneralNames alt(sk_GENERAL_NAME_new_null());
  if (!alt) return generator_failure("out of memory");
  for (const std::string& name : names) {
    if (auto r = add_alt_name(alt.get(), name); !r) return std::unexpected(r.error());
  }

  ossl::Pkey key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return generator_failure("cannot generate an ECDSA P-256 key");

  ossl::Cert cert(X509_new());
  if (!cert) return generator_failure("out of memory");
  if (X509_set_version(cert.get(), X509_VERSION_3) == 0) return generator_failure("cannot set the version");
  if (auto r = set_serial(cert.get()); !r) return std::unexpected(r.error());

  // The issuer is a copy of the subject, as a self-signed certificate needs, so the common name
  // must be added first.
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(kCommonName), -1, -1, 0) == 0 ||
      X509_set_issuer_name(cert.get(), subject) == 0) {
    return generator_failure("cannot set the subject");
  }
  // X.509 wants the short UTCTime form through 2049 and GeneralizedTime after that; this call
  // picks the form, so the two dates end up encoded differently.
  if (ASN1_TIME_set_string_X509(X509_getm_notBefore(cert.get()), kNotBefore) == 0 ||
      ASN1_TIME_set_string_X509(X509_getm_notAfter(cert.get()), kNotAfter) == 0) {
    return generator_failure("cannot set the validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) == 0) return generator_failure("cannot set the public key");
  // The 0 marks the extension as not critical.
  if (X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alt.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return generator_failure("cannot add the subject alternative names");
  }
  // The signature covers all the fields above, so any new field must be set before this step.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return generator_failure("cannot sign");

  auto cert_der = encode(cert.get(), i2d_X509, "cannot encode the certificate");
  if (!cert_der) return std::unexpected(cert_der.error());
  Pkcs8 p8(EVP_PKEY2PKCS8(key.get()));
  if (!p8) return generator_failure("cannot encode the private key");
  auto key_der = encode(p8.get(), i2d_PKCS8_PRIV_KEY_INFO, "cannot encode the private key");
  if (!key_der) return std::unexpected(key_der.error());
  return GeneratedCertificate{std::move(*cert_der), PrivateKeyDer(KeyEncoding::Pkcs8, std::move(*key_der))};
}

}  // namespace

// A plain fill could be optimised away just before the memory is freed; OPENSSL_cleanse is not. A
// moved-from key is empty and needs no wiping.
PrivateKeyDer::~PrivateKeyDer() {
  if (!der.empty()) OPENSSL_cleanse(der.data(), der.size());
}

Result<GeneratedCertificate> generate_certificate(const std::vector<std::string>& names) {
  auto out = generate(names);
  // Runs on success too, so that nothing left in this thread's OpenSSL error queue is taken for
  // the cause of a later failure.
  ERR_clear_error();
  if (!out) return std::unexpected(out.error().context("generate certificate"));
  return out;
}

// One malformed section fails the whole read, and the certificates found before it are dropped. A
// text without any certificate gives an empty list, not an error.
Result<std::vector<Der>> read_certificates(std::string_view pem) {
  PemReader reader(pem);
  std::vector<Der> certs;
  for (;;) {
    auto section = reader.next();
    if (!section) return std::unexpected(section.error());
    if (!*section) return certs;
    if ((*section)->label == kCertificateLabel) certs.push_back(std::move((*section)->der));
  }
}

// Stops at the first matching section, so whatever follows it is not read.
Result<PrivateKeyDer> read_private_key(std::string_view pem) {
  PemReader reader(pem);
  for (;;) {
    auto section = reader.next();
    if (!section) return std::unexpected(section.error());
    if (!*section) return fail("no items found");
    PemSection& s = **section;
    for (const KeyLabel& k : kKeyLabels) {
      if (s.label == k.label) return PrivateKeyDer(k.encoding, std::move(s.der));
    }
    // A skipped section may still hold secret material, so its bytes are wiped before they are
    // freed.
    if (!s.der.empty()) OPENSSL_cleanse(s.der.data(), s.der.size());
  }
}

}  // namespace pelmod::tls

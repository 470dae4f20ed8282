#include "auth/password.h"

#include <algorithm>
#include <argon2.h>
#include <array>
#include <limits>
#include <openssl/crypto.h>

#include "auth/digest.h"
#include "base/wipe.h"

namespace pelmod::auth {
namespace {

// 25 characters; a sign-in against an unknown account never names a stored hash,
// so this text verifying would still give false.
constexpr std::string_view kDummyPassword = "pelmo dummy password text";

// Kept in storage that is never destroyed: a hashing thread can still read it
// while the process exits.
struct DummyHash {
  std::array<char, 128> text{};
  std::size_t size = 0;
};

DummyHash make_dummy() {
  DummyHash d;
  auto h = hash_password(kDummyPassword);
  if (h && h->size() <= d.text.size()) {
    std::copy(h->begin(), h->end(), d.text.begin());
    d.size = h->size();
  }
  return d;
}

}  // namespace

pelmo_core::Result<std::vector<std::uint8_t>> argon2_raw(const PhcHash& h, std::string_view password) {
  constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (password.size() > kMax) return pelmo_core::fail(argon2_error_message(ARGON2_PWD_TOO_LONG));
  std::vector<std::uint8_t> out(h.hash.size());
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 only writes through these when asked to clear them, which we do not.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(h.salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(h.salt.size());
  ctx.t_cost = h.passes;
  ctx.m_cost = h.memory_kib;
  ctx.lanes = h.lanes;
  // The lanes run one after another on the calling thread: the pool bounds the threads.
  ctx.threads = 1;
  ctx.version = h.version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, static_cast<argon2_type>(h.variant));
  if (rc != ARGON2_OK) {
    pelmo_core::wipe(out);
    return pelmo_core::fail(argon2_error_message(rc));
  }
  return out;
}

pelmo_core::Result<std::string> hash_password(std::string_view password) {
  auto salt = secure_random<kHashSaltBytes>();
  if (!salt) return std::unexpected(salt.error());
  PhcHash h;
  h.variant = Argon2Variant::Id;
  h.version = kArgon2Version13;
  h.memory_kib = kHashMemoryKib;
  h.passes = kHashPasses;
  h.lanes = kHashLanes;
  h.salt.assign(salt->begin(), salt->end());
  h.hash.resize(kHashBytes);
  auto raw = argon2_raw(h, password);
  if (!raw) return pelmo_core::fail("hash password: " + raw.error().message());
  h.hash = std::move(*raw);
  return format_phc(h);
}

std::string_view dummy_password_hash() {
  static const DummyHash dummy = make_dummy();
  return std::string_view(dummy.text.data(), dummy.size);
}

bool verify_password(const std::optional<std::string_view>& stored, std::string_view password) {
  std::string_view dummy = dummy_password_hash();
  auto h = parse_phc(stored ? *stored : dummy);
  if (!h) return false;
  auto raw = argon2_raw(*h, password);
  if (!raw) return false;
  bool same = CRYPTO_memcmp(raw->data(), h->hash.data(), h->hash.size()) == 0;
  pelmo_core::wipe(*raw);
  return stored.has_value() && same;
}

}  // namespace pelmod::auth

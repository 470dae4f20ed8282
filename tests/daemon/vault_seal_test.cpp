// Sealed secrets: their layout, round trips, and every way they refuse to open.
#include <gtest/gtest.h>

#include "auth/digest.h"
#include "vault/vault.h"

using namespace pelmod::vault;

namespace {

// All key bytes take the one fill value, so two vaults built from the same fill have the same key
// and key id and open each other's secrets. Each test picks its own fill and needs no key file.
Vault vault_of(std::uint8_t fill) {
  std::array<std::uint8_t, kKeyBytes> key;
  key.fill(fill);
  return Vault::from_key(key, "test");
}

// The record the tests seal for. The blob in OpensAStandardAesGcmBlob was made with this binding's
// text as associated data, so a change to any of the four values means making that blob again.
const CredentialBinding kRow = CredentialBinding::for_input("device", 5, "routeros", "full");

// Expected when the version byte is not 1 or the value is shorter than 33 bytes. The next text is
// for a value with a sound shape and a matching key id that fails authentication.
const char kDamaged[] = "the stored secret is damaged or from an unknown version";
const char kDoesNotOpen[] = "the stored secret does not open with this key and record";

}  // namespace

TEST(Binding, Text) {
  EXPECT_EQ(kRow.text(), "pelmo-credential:v1:device:5:routeros:full");
  pelmo_core::store::DeviceCredential row;
  row.scope_kind = "map";
  // The largest 32-bit unsigned value: printed through a signed type it would become -1 and the
  // text would no longer match.
  row.scope_id = 4294967295u;
  row.kind = "ssh";
  row.access = "read";
  EXPECT_EQ(CredentialBinding::for_row(row).text(), "pelmo-credential:v1:map:4294967295:ssh:read");
  // Zero is written out like any other id, so the text keeps all its fields.
  row.scope_id = 0;
  EXPECT_EQ(CredentialBinding::for_row(row).text(), "pelmo-credential:v1:map:0:ssh:read");
}

TEST(Seal, LayoutAndRoundTrips) {
  Vault v = vault_of(0x11);
  std::array<std::uint8_t, kKeyBytes> key;
  key.fill(0x11);
  auto digest = pelmod::auth::sha256(key);
  // The key id is the first four bytes of the key's SHA-256, shown as eight lower-case hex digits.
  EXPECT_EQ(v.key_id_text(), pelmod::auth::hex_lower(std::span(digest.data(), 4)));

  for (std::string secret : {std::string(), std::string("s3cret p\u00e4ss"), std::string(512, 'x')}) {
    auto sealed = v.seal(kRow, secret);
    ASSERT_TRUE(sealed);
    // The 33 extra bytes are 1 for the version, 4 for the key id, 12 for the nonce and 16 for the
    // tag. GCM ciphertext is as long as its plaintext, so the 12 bytes of the second secret (its
    // accented letter takes two) give 45.
    EXPECT_EQ(sealed->size(), secret.size() + 33);
    EXPECT_EQ((*sealed)[0], 1);
    EXPECT_TRUE(std::equal(v.key_id().begin(), v.key_id().end(), sealed->begin() + 1));
    // An empty secret has no ciphertext: both ends of the range fall on byte 17, and comparing two
    // empty strings would fail the check.
    if (!secret.empty()) {
      // The ciphertext is not the secret.
      EXPECT_NE(std::string(sealed->begin() + 17, sealed->end() - 16), secret);
    }
    auto opened = v.unseal(kRow, *sealed);
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(opened->view(), secret);
  }
  EXPECT_EQ(v.seal(kRow, std::string(512, 'x'))->size(), 545u);
}

TEST(Seal, OpensAStandardAesGcmBlob) {
  // Made apart from this code (Python's cryptography, AESGCM): key 32 x 0x11,
  // nonce 00..0b, the binding of kRow as associated data; then version 1, the
  // key id, the nonce, the ciphertext and the tag.
  const std::string hex =
      "0102d449a3000102030405060708090a0b60d0d5611ed71584d71ca0eca0f22ef6ddf720cf88af0123aa67b4ee";
  std::vector<std::uint8_t> blob;
  // Two hex digits make one byte, so the 90 digits give the 45 bytes of a 12-byte secret.
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    blob.push_back(static_cast<std::uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  Vault v = vault_of(0x11);
  EXPECT_EQ(v.key_id_text(), "02d449a3");
  auto opened = v.unseal(kRow, blob);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->view(), "s3cret p\u00e4ss");
}

TEST(Seal, FreshNonceEveryTime) {
  Vault v = vault_of(0x22);
  auto a = v.seal(kRow, "same secret");
  auto b = v.seal(kRow, "same secret");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Bytes 5 to 16 are the nonce. They are compared on their own because a GCM nonce used twice
  // under one key gives away how the two plaintexts differ and weakens the tag.
  EXPECT_NE(std::vector(a->begin() + 5, a->begin() + 17), std::vector(b->begin() + 5, b->begin() + 17));
  EXPECT_EQ(v.unseal(kRow, *a)->view(), "same secret");
  EXPECT_EQ(v.unseal(kRow, *b)->view(), "same secret");
}

TEST(Seal, AnotherRowDoesNotOpen) {
  Vault v = vault_of(0x33);
  auto sealed = v.seal(kRow, "hunter22");
  ASSERT_TRUE(sealed);
  // Each binding differs from kRow in just one field: access, scope kind, scope id, then kind. A
  // field left out of the associated data would let its row open the secret.
  const CredentialBinding others[] = {
      CredentialBinding::for_input("device", 5, "routeros", "read"),
      CredentialBinding::for_input("map", 5, "routeros", "full"),
      CredentialBinding::for_input("device", 6, "routeros", "full"),
      CredentialBinding::for_input("device", 5, "web", "full"),
  };
  for (const auto& b : others) {
    auto r = v.unseal(b, *sealed);
    ASSERT_FALSE(r) << b.text();
    EXPECT_EQ(r.error().to_string(), kDoesNotOpen);
  }
}

TEST(Seal, ChangedBytes) {
  Vault v = vault_of(0x44);
  auto sealed = v.seal(kRow, "router password");
  ASSERT_TRUE(sealed);

  auto version = *sealed;
  version[0] = 2;
  EXPECT_EQ(v.unseal(kRow, version).error().to_string(), kDamaged);

  std::string other_id = "the stored secret was sealed with another vault key (id ";
  // Bytes 1 to 4 are the key id. A flipped bit there reads as another vault's key, and the message
  // quotes the id found in the value, not the one it was sealed with.
  for (std::size_t i = 1; i <= 4; ++i) {
    auto changed = *sealed;
    changed[i] ^= 0x80;
    std::string stored_id = pelmod::auth::hex_lower(std::span(changed.data() + 1, 4));
    EXPECT_EQ(v.unseal(kRow, changed).error().to_string(),
              other_id + stored_id + ", this key is " + v.key_id_text() + ")");
  }
  // From byte 5 on come the nonce, the ciphertext and the tag. The 15-byte secret makes 48 bytes,
  // so bytes 5 to 47 are each changed once, and one flipped bit in any of them has to fail
  // authentication.
  for (std::size_t i = 5; i < sealed->size(); ++i) {
    auto changed = *sealed;
    changed[i] ^= 0x01;
    EXPECT_EQ(v.unseal(kRow, changed).error().to_string(), kDoesNotOpen) << "byte " << i;
  }
  auto longer = *sealed;
  // One more byte leaves the version, the key id and the minimum length in order, so the refusal
  // comes from authentication and not from the shape.
  longer.push_back(0);
  EXPECT_EQ(v.unseal(kRow, longer).error().to_string(), kDoesNotOpen);
}

TEST(Seal, ShortValues) {
  Vault v = vault_of(0x55);
  auto empty = v.seal(kRow, "");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 33u);
  EXPECT_EQ(v.unseal(kRow, *empty)->view(), "");
  // 32 bytes, one less than the smallest sealed value, which is that of an empty secret.
  std::vector<std::uint8_t> cut(empty->begin(), empty->end() - 1);
  EXPECT_EQ(v.unseal(kRow, cut).error().to_string(), kDamaged);
  EXPECT_EQ(v.unseal(kRow, {}).error().to_string(), kDamaged);
}

TEST(Seal, AnotherKey) {
  Vault old_key = vault_of(0x66);
  Vault new_key = vault_of(0x67);
  auto sealed = old_key.seal(kRow, "kept in the old vault");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(new_key.unseal(kRow, *sealed).error().to_string(),
            "the stored secret was sealed with another vault key (id " + old_key.key_id_text() +
                ", this key is " + new_key.key_id_text() + ")");
}

TEST(Seal, OpensButIsNotText) {
  Vault v = vault_of(0x77);
  // The bytes 0xFF and 0xFE occur nowhere in UTF-8. Sealing takes them as they are; the check for
  // text comes when the secret is opened, and has its own message.
  auto sealed = v.seal(kRow, "\xff\xfe not UTF-8");
  ASSERT_TRUE(sealed);
  EXPECT_EQ(v.unseal(kRow, *sealed).error().to_string(), "the stored secret is not text");
}

/*
 * Reads minisign keys and signatures and checks them with OpenSSL, for data in memory or in an
 * open file. Both verify functions take the same path: read_signature splits the text and compares
 * key ids, the message is the data or its BLAKE2b-512 digest depending on the algorithm bytes, and
 * check_signature runs two Ed25519 checks before it gives out the trusted comment. That comment
 * can then go to require_version_in_comment, which ties the signed program to a version.
 */
#include "update/minisign.h"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "base/base64.h"

namespace pelmo_desktop::update {
namespace {

// The layout of minisign's files: a two-byte algorithm, an eight-byte key id,
// then the key or the signature.
constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";
constexpr std::size_t kAlgorithmBytes = 2;
constexpr std::size_t kKeyIdBytes = 8;
constexpr std::size_t kSignatureBytes = 64;
// 2 + 8 + 32 = 42 bytes once decoded.
constexpr std::size_t kPublicKeyFileBytes = kAlgorithmBytes + kKeyIdBytes + 32;
// 2 + 8 + 64 = 74 bytes once decoded.
constexpr std::size_t kSignatureLineBytes = kAlgorithmBytes + kKeyIdBytes + kSignatureBytes;

// The lines of a minisign file: LF line ends, a CR before them tolerated, the
// last line end optional.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  // For "a\r\nb\n" this gives "a" and "b": after the last LF the text is empty, so no empty line
  // follows. The views point into the caller's text, which must outlive them.
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Reads two bytes unchecked, so callers test the decoded size first.
bool is_algorithm(std::span<const std::uint8_t> bytes, char first, char second) {
  return bytes[0] == static_cast<std::uint8_t>(first) && bytes[1] == static_cast<std::uint8_t>(second);
}

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};

bool ed25519_verifies(const MinisignKey& key, std::span<const std::uint8_t> signature,
                      std::span<const std::uint8_t> message) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.public_key.data(), key.public_key.size()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // The digest argument stays null because Ed25519 does its own hashing and OpenSSL refuses a
  // separate digest for it. A failed setup counts as a signature that does not verify.
  if (!pkey || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
}

std::optional<std::vector<std::uint8_t>> blake2b512(std::span<const std::uint8_t> data) {
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_Digest(data.data(), data.size(), digest.data(), &size, EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  // The buffer starts at OpenSSL's largest digest size and is cut to the 64 bytes that BLAKE2b-512
  // fills.
  digest.resize(size);
  return digest;
}

}  // namespace

std::expected<MinisignKey, std::string> read_public_key_setting(std::string_view setting) {
  const std::string refused = "the update public key is not a minisign public key";
  auto file = pelmo_core::base64::decode(setting);
  if (!file) return std::unexpected(refused);
  const std::string text(file->begin(), file->end());
  const auto lines = lines_of(text);
  if (lines.size() != 2 || !lines[0].starts_with(kUntrusted)) return std::unexpected(refused);
  auto key = pelmo_core::base64::decode(lines[1]);
  // The size test comes first, since both is_algorithm and the copies below rely on it. A public
  // key carries "Ed" whichever form its signatures take.
  if (!key || key->size() != kPublicKeyFileBytes || !is_algorithm(*key, 'E', 'd')) return std::unexpected(refused);
  MinisignKey out;
  // Bytes 2 to 9 are the key id and bytes 10 to 41 the key itself.
  std::copy_n(key->begin() + kAlgorithmBytes, kKeyIdBytes, out.key_id.begin());
  std::copy_n(key->begin() + kAlgorithmBytes + kKeyIdBytes, out.public_key.size(), out.public_key.begin());
  return out;
}

namespace {

// A signature file's parts, its key id checked against the key's.
struct Signature {
  bool prehashed = false;
  // Moving a Signature keeps the vector's buffer and so this span; a copy's span would still point
  // into the source's buffer.
  std::span<const std::uint8_t> ed25519;  // into `line`
  std::vector<std::uint8_t> line;
  std::vector<std::uint8_t> global;
  std::string comment;
};

std::expected<Signature, std::string> read_signature(const MinisignKey& key, std::string_view signature) {
  const std::string refused = "the update's signature is not a minisign signature";
  std::string text(signature);
  // A Base64 text has no spaces or colons, so it cannot begin with this prefix and the two
  // accepted encodings cannot be confused.
  if (!signature.starts_with(kUntrusted)) {
    auto decoded = pelmo_core::base64::decode(signature);
    if (!decoded) return std::unexpected(refused);
    text.assign(decoded->begin(), decoded->end());
  }
  const auto lines = lines_of(text);
  // The four lines are the untrusted comment, the signature line, the trusted comment and the
  // global signature. An extra line, even an empty one, is refused.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(refused);
  auto line = pelmo_core::base64::decode(lines[1]);
  auto global = pelmo_core::base64::decode(lines[3]);
  if (!line || line->size() != kSignatureLineBytes || !global || global->size() != kSignatureBytes)
    return std::unexpected(refused);
  Signature out;
  // The two forms differ only in the case of the second letter, and any other pair is refused.
  out.prehashed = is_algorithm(*line, 'E', 'D');
  if (!out.prehashed && !is_algorithm(*line, 'E', 'd')) return std::unexpected(refused);
  // Comparing ids before any cryptography gives a wrong key its own message. The id only selects
  // the key; the proof comes from check_signature.
  if (!std::equal(key.key_id.begin(), key.key_id.end(), line->begin() + kAlgorithmBytes))
    return std::unexpected(std::string("the update was signed with another key than this program trusts"));
  out.line = std::move(*line);
  // Taken after the move, so that it points into the buffer that out owns.
  out.ed25519 = std::span<const std::uint8_t>(out.line.data() + kAlgorithmBytes + kKeyIdBytes, kSignatureBytes);
  out.global = std::move(*global);
  // Copied, because lines points into the local text, which ends with this function.
  out.comment = std::string(lines[2].substr(kTrusted.size()));
  return out;
}

// `message` is the data, or its digest in the prehashed form.
std::expected<std::string, std::string> check_signature(const MinisignKey& key, Signature signature,
                                                        std::span<const std::uint8_t> message) {
  // The data's signature is checked first; the comment is returned only after both checks pass.
  if (!ed25519_verifies(key, signature.ed25519, message))
    return std::unexpected(std::string("the update's signature does not match what was downloaded"));
  // The global signature covers the signature and the trusted comment together.
  std::vector<std::uint8_t> covered(signature.ed25519.begin(), signature.ed25519.end());
  // The signed bytes are the 64 signature bytes followed directly by the comment's text, without
  // its "trusted comment: " prefix and without the algorithm or key id. Joining the two ties a
  // comment to its signature, so one from another release fails here.
  covered.insert(covered.end(), signature.comment.begin(), signature.comment.end());
  if (!ed25519_verifies(key, signature.global, covered))
    return std::unexpected(std::string("the update signature's trusted comment does not verify"));
  return std::move(signature.comment);
}

std::optional<std::vector<std::uint8_t>> blake2b512_of_file(int fd) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_blake2b512(), nullptr) != 1) return std::nullopt;
  std::vector<std::uint8_t> piece(1 << 16);
  for (off_t at = 0;;) {
    // pread works from its own offset, so hashing starts at byte 0 wherever earlier writes left
    // the file position, and leaves that position alone. A short read is fine, as the offset moves
    // by what came in.
    const ssize_t n = ::pread(fd, piece.data(), piece.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), piece.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
    at += n;
  }
  std::vector<std::uint8_t> digest(EVP_MAX_MD_SIZE);
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1) return std::nullopt;
  digest.resize(size);
  return digest;
}

// A read-only mapping of a whole file, for the older form, which signs the data itself.
class Mapping {
 public:
  explicit Mapping(int fd) {
    struct stat st{};
    // An empty file has nothing to map, as mmap refuses a length of zero, so ok() is false for it
    // just as for a failed call.
    if (::fstat(fd, &st) != 0 || st.st_size <= 0) return;
    void* at = ::mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED) return;
    data_ = static_cast<const std::uint8_t*>(at);
    size_ = static_cast<std::size_t>(st.st_size);
  }
  ~Mapping() {
    if (data_) ::munmap(const_cast<std::uint8_t*>(data_), size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  bool ok() const { return data_ != nullptr; }
  std::span<const std::uint8_t> bytes() const { return {data_, size_}; }

 private:
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

const std::string kNoDigest = "the update's digest could not be computed";

}  // namespace

std::expected<std::string, std::string> verify_minisign(const MinisignKey& key, std::string_view signature,
                                                        std::span<const std::uint8_t> data) {
  auto read = read_signature(key, signature);
  if (!read) return std::unexpected(read.error());
  if (!read->prehashed) return check_signature(key, std::move(*read), data);
  auto digest = blake2b512(data);
  if (!digest) return std::unexpected(kNoDigest);
  return check_signature(key, std::move(*read), *digest);
}

// Reads the signature before touching the file, so a malformed one or a wrong key id costs no
// hashing.
std::expected<std::string, std::string> verify_minisign_file(const MinisignKey& key, std::string_view signature,
                                                             int fd) {
  auto read = read_signature(key, signature);
  if (!read) return std::unexpected(read.error());
  if (!read->prehashed) {
    Mapping mapped(fd);
    if (!mapped.ok()) return std::unexpected(std::string("the update's download cannot be read"));
    // The mapping has to last until the check returns, since the message is a view into it.
    return check_signature(key, std::move(*read), mapped.bytes());
  }
  auto digest = blake2b512_of_file(fd);
  if (!digest) return std::unexpected(kNoDigest);
  return check_signature(key, std::move(*read), *digest);
}

// Splits the comment at spaces and tabs and compares whole words. In "pelmo 2.0.0" the first word
// spans 0 to 5; the next starts at 6, finds no later blank and so ends at the size, 11, which
// gives "2.0.0". An empty or blank comment names no version and is refused.
std::expected<void, std::string> require_version_in_comment(std::string_view comment, std::string_view version) {
  for (std::size_t at = 0; at < comment.size();) {
    const std::size_t start = comment.find_first_not_of(" \t", at);
    if (start == std::string_view::npos) break;
    const std::size_t end = std::min(comment.find_first_of(" \t", start), comment.size());
    if (comment.substr(start, end - start) == version) return {};
    at = end;
  }
  return std::unexpected(fmt::format("the update's signed comment \"{}\" does not name version {}: its program was "
                                     "signed for another release",
                                     comment, version));
}

}  // namespace pelmo_desktop::update

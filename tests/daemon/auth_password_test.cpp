// Argon2 password hashes: the strict hash-text reader, known answers from the
// reference implementation's own command-line tool, and the hashing pool.
#include <atomic>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "auth/digest.h"
#include "auth/hash_pool.h"
#include "auth/password.h"
#include "auth/phc.h"

using namespace pelmod::auth;

// Declared outside the unnamed namespace so that it names the C library's variable. Inside, it
// would be a separate one with internal linkage.
extern char** environ;

namespace {

// Known answers, made by the reference tool:
//   echo -n password | argon2 somesalt -id -t 2 -k 256 -p 1 -l 32   (and so on)
constexpr char kId19[] = "$argon2id$v=19$m=256,t=2,p=1$c29tZXNhbHQ$nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4";
constexpr char kId16[] = "$argon2id$v=16$m=256,t=2,p=1$c29tZXNhbHQ$2gcOV25Q8vOKPIl8vdxsf7QCjocJcf+erntOGHkpXm4";
// Passes and lanes differ here (3 and 2), so a reader that mixed up t and p would be caught.
constexpr char kI19[] = "$argon2i$v=19$m=256,t=3,p=2$c29tZXNhbHQ$b1v6xwSEKX7pcpOFYa9F7YlpOV/AWlmKp847U9j8R6Q";
constexpr char kD16[] = "$argon2d$v=16$m=256,t=2,p=1$c29tZXNhbHQ$vUBIaP8AxS51Q8gzLmp3KlckiS1+Mo1c8lO7yOcms3E";
// Ten bytes is the shortest hash the reader accepts: 14 characters carry 84 bits, of which 80 are
// used. kHash9 sits just below that limit, and kHash64 and kHash65 lie on either side of the upper
// one.
constexpr char kHash10[] = "$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHQ$hEVUVAfJRwY6Dg";
constexpr char kHash64[] =
    "$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHQ$XGv1XIZW6Wn8Aqv++THGpS5sNOg9HNMtbaVEsw2qPvLsNXhH4DjfOd3zhSa4MAzKcr34ct1qwa5v1sC1m4Nuug";
constexpr char kHash9[] = "$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHQ$nMzPQSpJamPN";
constexpr char kHash65[] =
    "$argon2id$v=19$m=64,t=1,p=1$c29tZXNhbHQ$3pCbgcd96mXwsj23HyFqL5K5qdmr/foR44scZfcXV9ZSHVFG088pC8QH/yJh4zW9DSl7+pk/qqR3vsmvtcXpWSQ";
// Four lanes, an 8-byte salt, a 16-byte hash, a password of non-ASCII letters.
constexpr char kLanes4[] = "$argon2id$v=19$m=64,t=1,p=4$OGJ5dGVzYWw$ggZdFIrXnrAVF4dm2wXlKQ";
constexpr char kLanes4Password[] = "p\u00e4ssw\u00f6rd \u2713";

// Changes the first occurrence alone. The expectation catches a test case whose `from` is not in
// the text, which would otherwise go on to test something else than intended.
std::string replace(std::string s, std::string_view from, std::string_view to) {
  auto at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  return s.replace(at, from.size(), to);
}

// Runs the reference tool with `args`, `input` on its standard input; its standard output.
std::optional<std::string> run_argon2_cli(std::vector<std::string> args, const std::string& input) {
  // `in` carries the password to the child and `out` carries its output back. In both, index 0 is
  // the read end and index 1 the write end.
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  // The child must not keep the write end of its own input, or it would never see end of file
  // after the parent closes its copy.
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  // The program name goes in as argv[0] before any pointers are taken, since the insertion may
  // move the strings.
  args.insert(args.begin(), "argon2");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  // posix_spawnp finds the end of the argument list by this null pointer.
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "argon2", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent gives up the child's ends. While the parent held out[1] open, the read loop below
  // would never reach end of file.
  close(in[0]);
  close(out[1]);
  // posix_spawnp returns its error number directly. Without a child, the two remaining ends have
  // to be closed here.
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    return std::nullopt;
  }
  // The whole input is written before any output is read, which works because a password is far
  // smaller than a pipe's buffer. Closing the end afterwards marks the end of the input.
  EXPECT_EQ(write(in[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  close(in[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  close(out[0]);
  int status = 0;
  // Waiting comes after the output is drained, so the child cannot be stuck on a full pipe while
  // the parent waits for it.
  waitpid(pid, &status, 0);
  // Death by a signal and a non-zero exit status both count as failure, and any partial output is
  // dropped.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

bool have_argon2_cli() { return access("/usr/bin/argon2", X_OK) == 0; }

}  // namespace

TEST(Phc, ReadsHashTextsStrictly) {
  auto h = parse_phc(kI19);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->variant, Argon2Variant::I);
  EXPECT_EQ(h->version, kArgon2Version13);
  EXPECT_EQ(h->memory_kib, 256u);
  EXPECT_EQ(h->passes, 3u);
  EXPECT_EQ(h->lanes, 2u);
  EXPECT_EQ(std::string(h->salt.begin(), h->salt.end()), "somesalt");
  EXPECT_EQ(hex_lower(h->hash), "6f5bfac70484297ee972938561af45ed8969395fc05a598aa7ce3b53d8fc47a4");
  // Formatting the parsed fields gives back the exact text, so nothing is lost or rewritten on the
  // way.
  EXPECT_EQ(format_phc(*h), kI19);

  // The text carries the version in decimal while the constants are named for its hexadecimal
  // form: 16 is 0x10 and 19 is 0x13.
  EXPECT_EQ(parse_phc(kId16)->version, kArgon2Version10);
  EXPECT_EQ(parse_phc(kD16)->variant, Argon2Variant::D);
  // Without a version field the current version is meant.
  EXPECT_EQ(parse_phc(replace(kId19, "$v=19", ""))->version, kArgon2Version13);
  // Parameters in another order.
  auto reordered = parse_phc(replace(kId19, "m=256,t=2,p=1", "p=1,t=2,m=256"));
  ASSERT_TRUE(reordered);
  // The three values are all different, which shows that they are taken by name and not by
  // position.
  EXPECT_EQ(reordered->memory_kib, 256u);
  EXPECT_EQ(reordered->passes, 2u);
  EXPECT_EQ(reordered->lanes, 1u);
  EXPECT_EQ(parse_phc(kHash10)->hash.size(), 10u);
  EXPECT_EQ(parse_phc(kHash64)->hash.size(), 64u);
  EXPECT_EQ(parse_phc(kLanes4)->salt.size(), 8u);
  // The largest 32-bit number is accepted by the reader, which places no lower limit on memory.
  // The text is just parsed here and never computed with, as it would ask for about 4 TiB.
  EXPECT_EQ(parse_phc("$argon2id$v=19$m=4294967295,t=1,p=1$c29tZXNhbHQ$hEVUVAfJRwY6Dg")->memory_kib,
            4294967295u);
}

TEST(Phc, RefusesEverythingElse) {
  const std::string s = kId19;
  // Most entries change one thing in a text that parses, so the refusal can be tied to that
  // change. For the unused bits: 11 characters carry 66 bits and the salt takes 64. The final Q is
  // 010000 and leaves the two spare bits zero, while R is 010001 and sets one.
  const std::string refused[] = {
      "",
      "not a hash",
      s.substr(1),                                  // no leading $
      replace(s, "argon2id", "argon2"),             // unknown identifiers
      replace(s, "argon2id", "Argon2id"),
      replace(s, "argon2id", "scrypt"),
      replace(s, "v=19", "v=18"),                   // versions other than 16 and 19
      replace(s, "v=19", "v=013"),
      replace(s, "v=19", "v=0x13"),
      replace(s, "v=19", "v="),
      replace(s, "v=19", "version=19"),
      replace(s, "m=256,t=2,p=1", "m=256,t=2"),     // a parameter missing
      replace(s, "m=256,t=2,p=1", "m=256,t=2,p=1,m=256"),  // repeated
      replace(s, "m=256,t=2,p=1", "m=256,t=2,p=1,keyid=abc"),  // unknown
      replace(s, "m=256,t=2,p=1", "m=256,t=2,p=1,"),
      replace(s, "m=256", "m=0256"),                // leading zero
      replace(s, "m=256", "m=+256"),
      replace(s, "m=256", "m=-256"),
      replace(s, "m=256", "m="),
      replace(s, "m=256", "m=4294967296"),          // beyond 32 bits
      replace(s, "m=256", "M=256"),
      replace(s, "m=256,t=2,p=1", "m=256 t=2 p=1"),
      s + "$",                                      // an extra field
      s + "=",                                      // padding
      replace(s, "$c29tZXNhbHQ", ""),               // no salt
      replace(s, "c29tZXNhbHQ", "c29tZXNhbHR"),      // non-zero unused bits
      replace(s, "c29tZXNhbHQ", "c29tZXNhbH"),       // a length no encoder writes
      replace(s, "c29tZXNhbHQ", "c29t_XNhbHQ"),      // not the standard alphabet
      replace(s, "c29tZXNhbHQ", "c2FsdA"),           // a 4-byte salt
      replace(s, "nf65EOgLrQMR/uIPnA4rEsF5h7TKyQwu9U1bMCHGi/4", ""),
      kHash9,                                       // a 9-byte hash
      kHash65,                                      // a 65-byte hash
      "$argon2id$v=19$m=64,t=1,p=1$" + std::string(88, 'A') + "$hEVUVAfJRwY6Dg",  // a 66-byte salt
  };
  for (const auto& r : refused) EXPECT_EQ(parse_phc(r), std::nullopt) << r;
}

TEST(Phc, Base64WithoutPadding) {
  const std::uint8_t bytes[] = {0xfb, 0xff, 0x00, 0x61, 0x62};
  // Lengths 0 to 5 cover the empty input and every remainder modulo 3, where the last group of
  // characters is shorter.
  for (std::size_t n = 0; n <= sizeof bytes; ++n) {
    std::span<const std::uint8_t> part(bytes, n);
    std::string text = base64_unpadded(part);
    EXPECT_EQ(text.find('='), std::string::npos);
    auto back = decode_base64_unpadded(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, std::vector<std::uint8_t>(part.begin(), part.end()));
  }
  // fb ff 00 splits into the six-bit values 62, 63, 60 and 0, which are +, /, 8 and A. The example
  // therefore covers both non-alphanumeric characters of the standard alphabet.
  EXPECT_EQ(base64_unpadded(std::span(bytes, 3)), "+/8A");
}

TEST(Argon2, KnownAnswers) {
  // Each verifies with its password and no other.
  struct Case {
    const char* hash;
    const char* password;
  } cases[] = {
      {kId19, "password"}, {kId16, "password"}, {kI19, "password"}, {kD16, "password"},
      {kHash10, "password"}, {kHash64, "password"}, {kLanes4, kLanes4Password},
      {"$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc",
       "password"},
  };
  // The wrong password differs in the case of one letter. The last case in the table uses 65536
  // KiB, or 64 MiB, while the others stay at 256 KiB or less to keep the test quick.
  for (const auto& c : cases) {
    EXPECT_TRUE(verify_password(std::string_view(c.hash), c.password)) << c.hash;
    EXPECT_FALSE(verify_password(std::string_view(c.hash), "Password")) << c.hash;
  }

  // The settings of every new hash, byte for byte.
  auto h = parse_phc(
      "$argon2id$v=19$m=19456,t=2,p=1$MDEyMzQ1Njc4OWFiY2RlZg$69I7qCjDTsQwhQqFvpQJiqEI0lGQvxC84fXE0Ktxca4");
  ASSERT_TRUE(h);
  // Recomputes the hash from the parsed settings and salt and compares bytes, not just a verdict.
  // The stored text begins with 69I7, which decodes to eb d2 3b, the start of the hex below.
  auto raw = argon2_raw(*h, "correct horse battery");
  ASSERT_TRUE(raw);
  EXPECT_EQ(hex_lower(*raw), "ebd23ba828c34ec430850a85be94098aa108d25190bf10bce1f5c4d0ab7171ae");
}

TEST(Argon2, VersionsAndOrdersFromOtherEncoders) {
  // No version field: 19 is meant, so a version-19 text still verifies and a
  // version-16 one no longer does (the reference decoder would assume 16).
  EXPECT_TRUE(verify_password(replace(kId19, "$v=19", ""), "password"));
  // Stripped of its field, the text is read as version 19, so the recomputed hash differs from the
  // stored version-16 one.
  EXPECT_FALSE(verify_password(replace(kId16, "$v=16", ""), "password"));
  // The version is part of the computation.
  EXPECT_FALSE(verify_password(replace(kId19, "v=19", "v=16"), "password"));
  EXPECT_TRUE(verify_password(replace(kId19, "m=256,t=2,p=1", "t=2,p=1,m=256"), "password"));
  EXPECT_TRUE(verify_password(replace(kI19, "m=256,t=3,p=2", "p=2,m=256,t=3"), "password"));
  // Texts the reader refuses, and numbers Argon2 refuses, are false.
  EXPECT_FALSE(verify_password(std::string_view(kHash9), "password"));
  EXPECT_FALSE(verify_password(std::string_view(kHash65), "password"));
  EXPECT_FALSE(verify_password(replace(kId19, "t=2", "t=0"), "password"));
  // Argon2 needs at least 8 KiB for each lane, so with p=1 a memory of 7 is one too small. The
  // text itself is well formed, and the refusal must come out as false and not as an error.
  EXPECT_FALSE(verify_password(replace(kId19, "m=256", "m=7"), "password"));
  EXPECT_FALSE(verify_password(replace(kId19, "p=1", "p=0"), "password"));
  EXPECT_FALSE(verify_password(std::string_view(""), "password"));
  // A text in the style of another hash scheme is a plain mismatch too.
  EXPECT_FALSE(verify_password(std::string_view("$2b$12$notargon"), "password"));
}

TEST(Argon2, NewHashesUseTheFixedSettings) {
  auto a = hash_password("correct horse battery");
  auto b = hash_password("correct horse battery");
  ASSERT_TRUE(a && b);
  // The same password gives two different texts because each hash gets a salt of its own.
  EXPECT_NE(*a, *b);
  for (const std::string* h : {&*a, &*b}) {
    // The settings up to and including the $ before the salt take 31 characters, the 16-byte salt
    // 22, the next $ one, and the 32-byte hash 43, which makes 97.
    EXPECT_EQ(h->size(), 97u);
    EXPECT_TRUE(h->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *h;
    auto parsed = parse_phc(*h);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->salt.size(), 16u);
    EXPECT_EQ(parsed->hash.size(), 32u);
  }
  EXPECT_TRUE(verify_password(std::string_view(*a), "correct horse battery"));
  // A trailing space matters: passwords are not trimmed before hashing.
  EXPECT_FALSE(verify_password(std::string_view(*a), "correct horse battery "));
}

TEST(Argon2, NoStoredHashVerifiesTheDummyAndIsFalse) {
  EXPECT_FALSE(verify_password(std::nullopt, "anything at all"));
  std::string_view dummy = dummy_password_hash();
  // The dummy has the same length as a newly made hash and parses like one, so it can go through
  // the same verification.
  EXPECT_EQ(dummy.size(), 97u);
  EXPECT_TRUE(parse_phc(dummy));
  // Not even the dummy's own text gets in without a stored hash.
  EXPECT_FALSE(verify_password(std::nullopt, "pelmo dummy password text"));
  // Checked directly, the dummy does match its text. The false above therefore comes from the
  // missing stored hash and not from a dummy that nothing could match.
  EXPECT_TRUE(verify_password(dummy, "pelmo dummy password text"));
}

TEST(Argon2, MatchesTheReferenceToolOnNewHashes) {
  // Skipped, not failed, where the tool is absent, as it is an outside program.
  if (!have_argon2_cli()) GTEST_SKIP() << "the argon2 tool is not installed (scripts/setup.sh installs it)";
  // The tool takes the salt as an argument, so use a hash whose salt has no zero byte.
  for (int attempt = 0; attempt < 20; ++attempt) {
    auto text = hash_password("tr\u00e8s secret 123");
    ASSERT_TRUE(text);
    auto h = parse_phc(*text);
    ASSERT_TRUE(h);
    // Program arguments end at the first zero byte, so such a salt would arrive cut short. With 16
    // random bytes this happens about once in 16 tries, so 20 in a row is practically impossible.
    if (std::find(h->salt.begin(), h->salt.end(), 0) != h->salt.end()) continue;
    auto out = run_argon2_cli({std::string(h->salt.begin(), h->salt.end()), "-id", "-t", "2", "-k",
                               "19456", "-p", "1", "-l", "32", "-e"},
                              "tr\u00e8s secret 123");
    ASSERT_TRUE(out);
    // With -e the tool prints just the encoded hash and a newline, so the whole text is compared,
    // settings and salt included.
    EXPECT_EQ(*out, *text + "\n");
    return;
  }
  FAIL() << "every salt had a zero byte";
}

TEST(HashPool, TasksDeliverTheirResults) {
  HashPool pool(2);
  std::promise<pelmo_core::Result<std::string>> hashed;
  // The callback writes into a local promise by reference. The test waits on its future before
  // leaving the scope, so the promise is still there when the result arrives.
  hash_password_task(pelmo_core::SecretText(std::string("a password of mine")),
                     [&](pelmo_core::Result<std::string> r) { hashed.set_value(std::move(r)); }, pool);
  auto hash = hashed.get_future().get();
  ASSERT_TRUE(hash);

  struct Case {
    std::optional<std::string> stored;
    std::string password;
    bool result;
  } cases[] = {
      {*hash, "a password of mine", true},
      {*hash, "a password of yours", false},
      {std::nullopt, "a password of mine", false},
      {std::string("garbage"), "a password of mine", false},
  };
  for (auto& c : cases) {
    std::promise<pelmo_core::Result<bool>> verified;
    verify_password_task(c.stored, pelmo_core::SecretText(std::string(c.password)),
                         [&](pelmo_core::Result<bool> r) { verified.set_value(r); }, pool);
    auto r = verified.get_future().get();
    // A missing or unreadable stored hash is an ordinary false. An error result is kept for jobs
    // that could not be carried out, such as cancelled ones.
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, c.result);
  }
}

TEST(HashPool, RunsNoMoreJobsAtOnceThanItHasThreads) {
  // The counters are declared outside the pool's block so that they outlive its worker threads.
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::atomic<int> done{0};
  {
    HashPool pool(2);
    EXPECT_EQ(pool.threads(), 2u);
    // Eight jobs for two threads, each sleeping 5 ms, leave enough overlap for a third job running
    // at once to show up.
    for (int i = 0; i < 8; ++i) {
      pool.submit([&](bool run) {
        // `run` is false when the pool drops a job without running it.
        if (!run) return;
        int now = ++running;
        // Raises `most` to `now` without a lock. A failed exchange reloads `seen`, so the loop
        // ends either with the new maximum stored or on finding that another thread has stored one
        // at least as high.
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Lowered before the job returns, so the thread's next job is not counted on top of this
        // one.
        --running;
        ++done;
      });
    }
    while (done < 8) std::this_thread::yield();
  }
  EXPECT_LE(most, 2);
  // Reaching two at once depends on the scheduler, so the test demands just that some job ran.
  EXPECT_GE(most, 1);
}

// Uses a single thread and a job that blocks it, so the second job is certain to be still in the
// queue when the pool is destroyed.
TEST(HashPool, QueuedJobsAreCancelledWhenThePoolGoesAway) {
  auto pool = std::make_unique<HashPool>(1);
  std::promise<void> release;
  std::promise<void> started;
  pool->submit([&](bool run) {
    if (!run) return;
    started.set_value();
    release.get_future().wait();
  });
  // Without this wait the pool could be torn down before the blocking job had taken the thread,
  // and that job might be cancelled instead of run.
  started.get_future().wait();
  std::promise<pelmo_core::Result<bool>> outcome;
  verify_password_task(std::nullopt, pelmo_core::SecretText(std::string("queued password")),
                       [&](pelmo_core::Result<bool> r) { outcome.set_value(r); }, *pool);
  // Destruction runs on a thread of its own because the pool still has a job that cannot finish
  // until `release` is set.
  std::thread destroyer([&] { pool.reset(); });
  // The cancellation must arrive while the first job is still blocked. Releasing that job earlier
  // would free the thread to take the queued one, and a pool that waited for its running job
  // before cancelling would hang here.
  auto r = outcome.get_future().get();
  release.set_value();
  destroyer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the password job was cancelled");
}

/*
 * Checks the crypto helpers against fixed vectors: base64 and its URL-safe form, which the table
 * shows without '=' padding, and sha256 digests passed through those encoders. Further tests cover
 * random_token's length, alphabet and uniqueness, and is_token_alphabet over every byte value. The
 * last test runs random_token in a forked child whose getrandom is blocked by a seccomp filter,
 * and reads the outcome from the child's exit status.
 */
#include "platform/crypto/crypto.h"

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace crypto = platform::crypto;

TEST(Base64, Rfc4648TestVectors) {
  // RFC 4648 §10.
  struct Case {
    // Each case holds the input and its two expected encodings. The url column is the standard one
    // with '+' and '/' swapped and the trailing '=' dropped.
    std::string in, standard, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      // The two characters where the alphabets differ (RFC 4648 §5).
      {"\xfb\xff", "+/8=", "-_8"},
      {std::string("\0\0\0", 3), "AAAA", "AAAA"},
  };
  for (const auto& c : cases) {
    // Failures are labelled with the input, so a broken vector can be found in the table.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(crypto::base64(c.in), c.standard);
    EXPECT_EQ(crypto::base64url(c.in), c.url);
  }
}

TEST(Sha256, Rfc7636AppendixBChallenge) {
  // RFC 7636 Appendix B: the verifier's octets, the verifier, and its S256 challenge.
  const unsigned char octets[32] = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                    125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                    191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
  const std::string verifier = "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk";
  // The first check ties base64url to the verifier built from its 32 octets. The second hashes the
  // verifier text and encodes the 32-byte digest without padding, which gives 43 characters.
  EXPECT_EQ(crypto::base64url(std::string(reinterpret_cast<const char*>(octets), 32)), verifier);
  EXPECT_EQ(crypto::base64url(crypto::sha256(verifier)), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(Sha256, Fips180Example) {
  auto d = crypto::sha256("abc");
  // The digest is 32 bytes, so standard base64 gives 44 characters: 10 full groups plus 2 leftover
  // bytes, which end in a single '='.
  EXPECT_EQ(crypto::base64(std::string(reinterpret_cast<const char*>(d.data()), d.size())),
            "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(RandomToken, FortyThreeTokenCharactersAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::optional<std::string> token = crypto::random_token();
    ASSERT_TRUE(token.has_value());
    const std::string& t = *token;
    // 43 is the unpadded base64url length of 32 bytes: 32 × 8 / 6 is about 42.7, rounded up.
    ASSERT_EQ(t.size(), 43u);
    ASSERT_TRUE(crypto::is_token_alphabet(t)) << t;
    seen.insert(t);
  }
  // 200 inserts leaving 200 set entries means no two tokens came out equal.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(TokenAlphabet, AcceptsExactlyTheSixtyFourCharacters) {
  std::string all;
  // Every byte value is tested as a one-character string. The expected set is 26 + 26 + 10 + 2 =
  // 64 characters.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool expected = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '-' || c == '_';
    EXPECT_EQ(crypto::is_token_alphabet(std::string(1, c)), expected) << b;
    if (expected) all.push_back(c);
  }
  EXPECT_EQ(all.size(), 64u);
  EXPECT_TRUE(crypto::is_token_alphabet(all));
  // A single bad character rejects the whole string, whether it is padding, a space or a run of
  // non-ASCII bytes.
  EXPECT_FALSE(crypto::is_token_alphabet("abc=")); // padding
  EXPECT_FALSE(crypto::is_token_alphabet("ab c"));
  EXPECT_FALSE(crypto::is_token_alphabet("abc\xD0\xAF"));
}

// A child process whose getrandom(2) fails with EPERM (a seccomp filter) gets no token at all:
// the failure is a value the caller words, never a weak token and never an abort.
TEST(RandomToken, FailingEntropySourceGivesNoToken) {
  // Forking confines the filter to the child, so the test process keeps a working getrandom.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The filter loads the syscall number. If it equals getrandom, the jump falls through to the
    // EPERM return; otherwise it skips one instruction and reaches the allow return.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_getrandom, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {static_cast<unsigned short>(sizeof(filter) / sizeof(filter[0])), filter};
    // Unprivileged processes need no_new_privs before they can install a filter. Exit code 2 marks
    // a setup failure, kept apart from 1, which means a token was produced.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) _exit(2);
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) _exit(2);
    // _exit leaves the child without running the test framework's exit handlers. Only exit code 0,
    // meaning no token came back, passes.
    _exit(crypto::random_token().has_value() ? 1 : 0);
  }
  int status = 0;
  // The parent passes only on a normal exit with status 0, so setup failure, a token or a crash
  // all fail.
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

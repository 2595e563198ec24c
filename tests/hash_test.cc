/*
 * Checks the BLAKE3 hasher against the b3sum command-line tool over inputs sized around chunk and
 * batch boundaries. Each size is checked both as a one-shot blake3_hex call and as incremental
 * updates. The whole test is skipped when the tool cannot be run.
 */
#include "base/hash.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>

#include "test_util.h"

namespace quorvel::base {
namespace {

// The reference implementation's command-line tool, when installed.
std::string b3sum_of(const std::string& path) {
  // The path is single-quoted for the shell, and stderr is discarded, so a missing tool yields
  // empty output.
  std::string cmd = "b3sum --no-names '" + path + "' 2>/dev/null";
  // The pipe is closed with pclose when the pointer goes out of scope, including on early returns.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(cmd.c_str(), "r"), ::pclose);
  if (!pipe) return {};
  // Room for the 64-digit hex digest plus newline and terminator.
  char buf[128] = {};
  if (!std::fgets(buf, sizeof buf, pipe.get())) return {};
  std::string out(buf);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

TEST(Blake3, MatchesReferenceToolAcrossSizes) {
  auto tmp = testing::make_temp_dir();
  // Sizes around the chunk (1024) and SIMD batch boundaries.
  for (size_t size : {0u, 1u, 63u, 64u, 1023u, 1024u, 1025u, 8192u, 65537u, 1u << 20}) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i % 251);
    std::string path = (tmp.path() / ("f" + std::to_string(size))).string();
    std::ofstream(path, std::ios::binary) << data;
    std::string want = b3sum_of(path);
    // Any empty digest skips the whole test, not just this size.
    if (want.empty()) GTEST_SKIP() << "b3sum is not installed";
    EXPECT_EQ(blake3_hex(data), want) << size;
    // Fed in uneven pieces, the digest is the same.
    Blake3 h;
    // substr clamps the final piece, so the last update is shorter; for size 0 the loop never runs
    // and the untouched hasher must match the empty-input digest.
    for (size_t i = 0; i < size; i += 997) h.update(std::string_view(data).substr(i, 997));
    EXPECT_EQ(h.hex(), want) << size;
  }
  EXPECT_EQ(blake3_hex(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
}

}  // namespace
}  // namespace quorvel::base

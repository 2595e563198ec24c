// Helpers shared by the scanner tests: fixture paths, readers with odd
// behaviour, Zstandard frames, and a readable dump of parsed conversations.
#pragma once

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/bounded_line.h"
#include "sources/source_reader.h"
#include "store/ingest.h"

namespace quorvel::testing {

// Input handed out in pieces of at most `step` bytes; optionally failing
// once it is used up.
class TextChunkReader final : public base::ChunkReader {
 public:
  explicit TextChunkReader(std::string text, size_t step = 65536, bool fail_at_end = false)
      : text_(std::move(text)), step_(step), fail_at_end_(fail_at_end) {}
  Result<std::string_view> peek() override {
    if (pos_ == text_.size() && fail_at_end_) return fail("read failed");
    return std::string_view(text_).substr(pos_, std::min(step_, text_.size() - pos_));
  }
  void consume(size_t n) override { pos_ += n; }
  size_t position() const { return pos_; }

 private:
  std::string text_;
  size_t step_, pos_ = 0;
  bool fail_at_end_;
};

inline std::filesystem::path source_fixture(std::string_view relative) {
  return std::filesystem::path(QUORVEL_TEST_DATA) / "sources" / relative;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  EXPECT_TRUE(in.good()) << p;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_file(const std::filesystem::path& p, std::string_view data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  ASSERT_TRUE(out.good()) << p;
}

// `content` as one Zstandard frame that states its content size (a single
// segment for small content).
inline std::string zstd_frame(std::string_view content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 1);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// Serves `data`, then fails with EIO.
class FailingReader final : public sources::ByteReader {
 public:
  explicit FailingReader(std::string_view data) : data_(data) {}
  Result<size_t> read(char* buf, size_t len) override {
    if (data_.empty()) return fail(Error::from_errno(EIO));
    size_t n = std::min(len, data_.size());
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view data_;
};

// One conversation as text: a header line, then one line per message.
inline std::string dump(const store::IngestConversation& c) {
  std::string warnings;
  for (const auto& w : c.warnings) warnings += (warnings.empty() ? "" : ",") + w;
  std::string out = fmt::format("{} | {} | {} | {}..{} | {}\n", c.external_id, c.title,
                                c.project_label.value_or("-"), c.first_message_at,
                                c.last_message_at, warnings);
  for (const auto& m : c.messages) {
    out += fmt::format("  {}@{}: {}\n", m.role,
                       m.created_at ? std::to_string(*m.created_at) : std::string("-"), m.text);
  }
  return out;
}

inline std::string dump(const std::vector<store::IngestConversation>& all) {
  std::string out;
  for (const auto& c : all) out += dump(c);
  return out;
}

}  // namespace quorvel::testing

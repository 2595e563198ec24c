/*
 * Turns the build-embedded page into ready responses and picks one for each request path.
 * `brotli_decompress` inflates each embedded file, `media_type_for` sets its type from the file
 * name, and for HTML files the common script sources plus that file's own sources are merged into
 * the given policy. `PageFiles::load` does this once for every file, and `serve` then only looks
 * up the stored results.
 */
#include "page_files.h"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include "csp.h"

namespace quorvel::desktop {

Result<std::string> brotli_decompress(std::string_view compressed) {
  // The decoder is owned with its destroy function as deleter, so each return below frees it.
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return fail("brotli: cannot create a decoder");

  std::string out;
  std::array<uint8_t, 64 * 1024> chunk;
  size_t available_in = compressed.size();
  auto next_in = reinterpret_cast<const uint8_t*>(compressed.data());
  for (;;) {
    size_t available_out = chunk.size();
    uint8_t* next_out = chunk.data();
    const auto status = BrotliDecoderDecompressStream(state.get(), &available_in, &next_in,
                                                      &available_out, &next_out, nullptr);
    // Output is kept before the status is checked, since a call can fill part of the chunk and
    // still report it needs more room.
    out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    switch (status) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes left after a complete stream are refused rather than ignored, so a second stream
        // appended to the first fails.
        if (available_in != 0) return fail("brotli: data after the end of the stream");
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // All input is handed over at once, so a request for more input means the stream ends
        // early.
        return fail("brotli: truncated stream");
      case BROTLI_DECODER_RESULT_ERROR:
        return fail(std::string("brotli: ") +
                    BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get())));
    }
  }
}

std::string_view media_type_for(std::string_view path) {
  // Only the name after the last slash is checked, e.g. "/assets/index-abc.js" gives
  // "index-abc.js", hence "text/javascript".
  const auto slash = path.rfind('/');
  const auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (name.ends_with(".html")) return "text/html";
  if (name.ends_with(".js")) return "text/javascript";
  if (name.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

namespace {

std::vector<std::string_view> script_sources_for(const EmbeddedPage& page,
                                                 std::string_view path) {
  // Common sources come first, then those listed for this exact path; repeated entries are kept.
  std::vector<std::string_view> sources(page.script_sources.begin(), page.script_sources.end());
  for (const auto& own : page.html_script_sources) {
    if (own.path == path) sources.insert(sources.end(), own.sources.begin(), own.sources.end());
  }
  return sources;
}

}  // namespace

Result<PageFiles> PageFiles::load(const EmbeddedPage& page, std::string_view policy) {
  PageFiles out;
  for (const auto& file : page.files) {
    auto body = brotli_decompress(file.brotli);
    if (!body) return fail(Error::wrap(std::string("decompress ") + std::string(file.path), body.error()));
    ServedFile served{std::string(file.path), media_type_for(file.path), std::move(*body), {}};
    if (served.media_type == "text/html") {
      const auto sources = script_sources_for(page, file.path);
      served.policy = merge_script_sources(policy, sources);
    }
    out.files_.push_back(std::move(served));
  }
  // Checked after all files are loaded, because `serve` falls back to this file last.
  if (out.find("/index.html") == nullptr) return fail("the embedded page has no /index.html");
  return out;
}

const ServedFile* PageFiles::find(std::string_view path) const {
  auto it = std::ranges::find(files_, path, &ServedFile::path);
  return it == files_.end() ? nullptr : &*it;
}

const ServedFile* PageFiles::serve(std::string_view path) const {
  if (auto* file = find(path)) return file;
  if (auto* file = find(std::string(path) + ".html")) return file;
  // E.g. "/settings/" misses itself and "/settings/.html"; the slashes are stripped, giving
  // "/settings/index.html". "/" strips to empty, giving "/index.html".
  std::string_view dir = path;
  while (dir.ends_with('/')) dir.remove_suffix(1);
  if (auto* file = find(std::string(dir) + "/index.html")) return file;
  return find("/index.html");
}

}  // namespace quorvel::desktop

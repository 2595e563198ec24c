// The browser bridge host: command line and frame loop.
//
// The command line takes the database path from the first `--db` and the
// caller's origin ("chrome-extension://<id>/", which Chromium passes) from
// the first argument of that form; everything else is ignored. The store is
// opened once before the first frame; when that failed, every request that
// decodes is answered "storage_error" for the whole run. When the caller's
// origin is known and an extension id is registered in the store, a caller
// with another id gets "origin_not_allowed" for every request, with no
// heartbeat and no action.
//
// `serve` answers frame after frame, in order, each reply written before
// the next frame is read; it stops at the end of input, after an unreadable
// frame (answered "invalid_frame") or when a reply cannot be written.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bounded_line.h"
#include "frames.h"
#include "handler.h"
#include "store/db.h"

namespace quorvel::nmh {

struct Options {
  std::optional<std::string> db_path;        // none: the default store path
  std::optional<std::string> caller_origin;  // the browser's origin argument
};

inline constexpr std::string_view kExtensionOriginPrefix = "chrome-extension://";

// `args` excludes the program name; fails only with "missing --db value".
Result<Options> parse_options(const std::vector<std::string>& args);

// The extension id of an origin "chrome-extension://<id>/".
std::string extension_id_of_origin(std::string_view origin);

class Host {
 public:
  Host(Result<store::QuorvelDb> store, std::optional<std::string> caller_extension_id)
      : store_(std::move(store)), caller_extension_id_(std::move(caller_extension_id)) {}

  // The reply to one frame body of `body.size()` bytes.
  Reply reply_to(std::string_view body);
  void serve(base::ChunkReader& in, FrameOutput& out);

  // The open store, or null after a failed open.
  store::QuorvelDb* store() { return store_ ? &*store_ : nullptr; }

 private:
  // Whether the caller may be served; a store error when that cannot be told.
  Result<bool> caller_allowed();

  Result<store::QuorvelDb> store_;
  std::optional<std::string> caller_extension_id_;
};

}  // namespace quorvel::nmh

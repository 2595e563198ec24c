/*
 * Turns the command line into options and answers each frame body: decode it, refuse it when the
 * store failed to open or the caller is not the registered extension, and otherwise pass it to
 * handle_request. serve reads every frame into one reused buffer and writes the reply before
 * reading the next frame.
 */
#include "host.h"

namespace quorvel::nmh {

Result<Options> parse_options(const std::vector<std::string>& args) {
  Options options;
  bool db_seen = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Only the first "--db" takes a value; a later "--db" is skipped alone, so the argument after
    // it is then tested as an origin like any other.
    if (!db_seen && arg == "--db") {
      if (i + 1 == args.size()) return fail("missing --db value");
      options.db_path = args[++i];
      db_seen = true;
    } else if (!options.caller_origin && arg.starts_with(kExtensionOriginPrefix)) {
      options.caller_origin = arg;
    }
  }
  return options;
}

std::string extension_id_of_origin(std::string_view origin) {
  origin.remove_prefix(std::min(origin.size(), kExtensionOriginPrefix.size()));
  return std::string(origin.substr(0, origin.find('/')));
}

Result<bool> Host::caller_allowed() {
  if (!caller_extension_id_) return true;
  auto registered = store_->get_saved_extension_id();
  if (!registered) return fail(registered.error());
  // A store with no registered id admits any caller; otherwise the ids must match exactly.
  return !*registered || **registered == *caller_extension_id_;
}

Reply Host::reply_to(std::string_view body) {
  auto request = decode_request(body);
  // Decoding comes before the store checks, so an undecodable body is answered "invalid_request"
  // even when the store never opened.
  if (!request) return error_reply("invalid_request");
  if (!store_) return refused_by_store(*request, store_.error());
  auto allowed = caller_allowed();
  if (!allowed) return refused_by_store(*request, allowed.error());
  if (!*allowed) return error_reply("origin_not_allowed");
  return handle_request(*store_, std::move(*request), body.size());
}

void Host::serve(base::ChunkReader& in, FrameOutput& out) {
  std::string body;  // reused: a frame body may be 1 MiB
  for (;;) {
    switch (read_frame(in, body)) {
      case FrameRead::kFrame: break;
      case FrameRead::kEnd: return;
      case FrameRead::kInvalid:
        (void)write_frame(out, error_reply("invalid_frame"));
        return;
    }
    // A write failure ends the loop silently, since no further reply could reach the browser.
    if (!write_frame(out, reply_to(body))) return;
  }
}

}  // namespace quorvel::nmh

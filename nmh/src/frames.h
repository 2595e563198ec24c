// Length-prefixed frames on the browser's pipes.
//
// A frame is a 4-byte length in native byte order followed by that many
// body bytes; bodies are 1 to `kMaxFrameBytes` long in both directions.
// `read_frame` tells a clean end of input before a frame from a frame that
// cannot be read (a length cut short, out of bounds, or a body cut short);
// after the latter nothing more may be read. `write_frame` writes a reply
// object as compact JSON with its keys in byte order, length then body,
// then flushes; a body over the limit is not written at all.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/bounded_line.h"
#include "base/error.h"

namespace quorvel::nmh {

inline constexpr uint32_t kMaxFrameBytes = 1048576;

// Where replies go.
class FrameOutput {
 public:
  virtual ~FrameOutput() = default;
  virtual Status write(std::string_view bytes) = 0;
  virtual Status flush() = 0;
};

// A file descriptor, written without buffering (so flushing does nothing).
class FdFrameOutput final : public FrameOutput {
 public:
  explicit FdFrameOutput(int fd) : fd_(fd) {}
  Status write(std::string_view bytes) override;
  Status flush() override { return {}; }

 private:
  int fd_;
};

enum class FrameRead { kFrame, kEnd, kInvalid };

// Reads the next frame's body into `body` (replacing its contents).
FrameRead read_frame(base::ChunkReader& in, std::string& body);

// Writes `reply` as one frame; "response_too_large" when its body would
// exceed `kMaxFrameBytes`, in which case nothing is written.
Status write_frame(FrameOutput& out, const nlohmann::json& reply);

}  // namespace quorvel::nmh

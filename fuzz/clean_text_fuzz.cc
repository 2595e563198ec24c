// Cleaning of arbitrary bytes: the result is valid UTF-8, and a
// fenced block placed after the text comes back byte for byte when the text
// cannot swallow it. Half the inputs are read as sequences of fence, tag,
// marker and placeholder fragments.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "fragment_input.h"
#include "redact/redact.h"

namespace {

using namespace quorvel;
using namespace quorvel::base;
using fuzz::check;

constexpr std::string_view kFragments[] = {
    "```", "````", "~~~", "\n", "\r\n", " ", "\t", "js", "## My request:", "# AGENTS.md instructions",
    "<permissions instructions>", "<system-reminder", "</system-reminder>", "<environment_context>",
    "</environment_context>", "<command-name", "</command-name>", "<command-args>", "</command-args>",
    "<ide_selection ", "</ide_selection>", ">", "<", "QUORVEL_CODE_BLOCK_", "_", "0", "1", "END", "中", "\u3000",
    "x"};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw = fuzz::fragment_input(data, size, kFragments);
  check(utf8::is_valid(redact::clean_text(raw)));

  // A closed block at the very end survives unless the text holds a marker
  // or header (which may cut or empty it), or an unclosed fence or tag that
  // would take it in.
  const std::string text = utf8::repair(raw);
  const std::string block = "\n```\n<system-reminder>\n## My request:\n```\n";
  const bool plain = text.find("```") == std::string::npos && text.find("~~~") == std::string::npos &&
                     text.find('<') == std::string::npos && text.find("##") == std::string::npos &&
                     text.find("# AGENTS") == std::string::npos && text.find("QUORVEL") == std::string::npos;
  if (plain) {
    const std::string with_block = redact::clean_text(text + block);
    check(with_block.ends_with(block.substr(1)));
  }
  return 0;
}

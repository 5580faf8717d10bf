// Bundle versions, their order, and semantic versions. The input is split
// at its first NUL into two versions.
#include "bundle_manager/store.h"
#include "fuzz_support.h"
#include "shell/context.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrune;
  auto input = fuzz::text(data, size);
  auto cut = input.find('\0');
  std::string_view a = input.substr(0, cut);
  // Without a NUL, b is empty, so a lone input is compared with the empty text.
  std::string_view b = cut == std::string_view::npos ? std::string_view() : input.substr(cut + 1);

  (void)bundle_manager::validate_version(a);
  // version_lt must be a strict order for any pair, valid or not: never below itself here, and
  // never both ways on the next line.
  if (bundle_manager::version_lt(a, a)) fuzz::fault("version below itself");
  if (bundle_manager::version_lt(a, b) && bundle_manager::version_lt(b, a)) fuzz::fault("versions below each other");

  if (auto parsed = shell::parse_semantic_version(a)) {
    // A parsed version, printed by to_string and parsed again, must equal the first parse; only
    // the parsed values are compared, not the texts.
    auto again = shell::parse_semantic_version(shell::to_string(*parsed));
    if (!again || *again != *parsed) fuzz::fault("semantic version does not survive its text form");
  } else if (!parsed.error().starts_with("invalid semantic version `")) {
    fuzz::fault("semantic version: unexpected error {}", parsed.error());
  }
  return 0;
}

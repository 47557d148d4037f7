// The hook fingerprint file on arbitrary bytes: load gives a map or nothing, never a
// fault, and a loaded map written out with render loads back as the same map.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_check.hpp"
#include "fuzz_scratch.hpp"
#include "integrations/tamper.hpp"
#include "model/fs.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace tamper = ostrel::tamper;

using ostrel::fuzz::scratch;

void put(std::string_view bytes) {
  const stdfs::path file = scratch() / tamper::kFingerprintFileName;
  std::error_code ignored;
  stdfs::remove(file, ignored);
  OSTREL_FUZZ_CHECK(ostrel::fs::write_new_file(file, bytes, 0600));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  put(std::string_view(reinterpret_cast<const char*>(data), size));
  const tamper::FingerprintMap map = tamper::load(scratch());
  const std::string written = tamper::render(map);
  put(written);
  OSTREL_FUZZ_CHECK(tamper::load(scratch()) == map);
  return 0;
}

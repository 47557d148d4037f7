/*
 * Opens the source anew on each call and treats a short read as failure, so on false the buffer
 * may be partly written.
 */
#include "model/random_bytes.hpp"

#include <fcntl.h>

#include "model/fs.hpp"
#include "model/unique_fd.hpp"

namespace ostrel::random_bytes {

bool fill(std::span<unsigned char> into, const std::filesystem::path& source) {
  const UniqueFd fd(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  const auto filled = fs::read_full(fd.get(), into);
  return filled && *filled == into.size();
}

}  // namespace ostrel::random_bytes

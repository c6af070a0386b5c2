// Builds a HOB list as the pre-boot phase leaves it: generic HOBs, GUID-extension HOBs, the end HOB,
// and, for tests, HOBs whose lengths lie.
#pragma once
#include <cstdint>
#include <span>
#include <vector>

#include "Base.h"

namespace sim {

class HobListBuilder {
 public:
  // A HOB of any type: the 8-byte header and the body, its length rounded up to 8 bytes.
  HobListBuilder &generic (uint16_t type, std::span<const uint8_t> body = {});
  // A GUID-extension HOB: header, name, data (length 24 + data, rounded up to 8 bytes).
  HobListBuilder &guid (const EFI_GUID &name, std::span<const uint8_t> data);
  HobListBuilder &guidWord (const EFI_GUID &name, uint32_t word, size_t dataSize = 8);
  // A HOB with exactly the given header length and bytes after the header, whatever they are.
  HobListBuilder &malformed (uint16_t type, uint16_t length, std::span<const uint8_t> bytes = {});
  HobListBuilder &end ();

  const std::vector<uint8_t> &bytes () const { return bytes_; }
  // Offset of the n-th HOB added.
  size_t offsetOf (size_t index) const { return offsets_.at (index); }

 private:
  void header (uint16_t type, uint16_t length);
  std::vector<uint8_t> bytes_;
  std::vector<size_t> offsets_;
};

}  // namespace sim

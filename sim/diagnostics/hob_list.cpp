/*
 * Appends HOBs to one byte buffer and notes where each starts. guidWord goes through guid, and
 * guid and end go through generic, which pads to 8 bytes, while malformed writes its length and
 * bytes unchecked. The end HOB is not added automatically, so a complete list needs a call to end
 * last.
 */
#include "sim/diagnostics/hob_list.h"

#include <cstring>
#include <stdexcept>

#include "PiHob.h"
#include "format/bytes.h"

namespace sim {

void
HobListBuilder::header (uint16_t type, uint16_t length)
{
  // Taken before the header is appended, so it is the HOB's start; generic pads relative to it.
  offsets_.push_back (bytes_.size ());
  uint8_t raw[8] = {};
  std::memcpy (raw, &type, 2);
  std::memcpy (raw + 2, &length, 2);
  bytes_.insert (bytes_.end (), raw, raw + 8);
}

HobListBuilder &
HobListBuilder::generic (uint16_t type, std::span<const uint8_t> body)
{
  // A 5-byte body gives 13 rounded up to 16, and the resize below adds the three zero bytes.
  size_t length = format::align (8 + body.size (), 8);
  // The length field has 16 bits. Checking before header is called leaves the list unchanged when
  // this throws.
  if (length > 0xFFFF) {
    throw std::length_error ("HOB longer than 0xFFFF bytes");
  }
  header (type, static_cast<uint16_t> (length));
  bytes_.insert (bytes_.end (), body.begin (), body.end ());
  bytes_.resize (offsets_.back () + length, 0);
  return *this;
}

HobListBuilder &
HobListBuilder::guid (const EFI_GUID &name, std::span<const uint8_t> data)
{
  std::vector<uint8_t> body (sizeof (EFI_GUID) + data.size ());
  std::memcpy (body.data (), &name, sizeof (EFI_GUID));
  std::memcpy (body.data () + sizeof (EFI_GUID), data.data (), data.size ());
  return generic (EFI_HOB_TYPE_GUID_EXTENSION, body);
}

HobListBuilder &
HobListBuilder::guidWord (const EFI_GUID &name, uint32_t word, size_t dataSize)
{
  // At least four bytes, so that the word fits whatever dataSize says.
  std::vector<uint8_t> data (dataSize < 4 ? 4 : dataSize, 0);
  std::memcpy (data.data (), &word, 4);
  return guid (name, data);
}

HobListBuilder &
HobListBuilder::malformed (uint16_t type, uint16_t length, std::span<const uint8_t> bytes)
{
  header (type, length);
  bytes_.insert (bytes_.end (), bytes.begin (), bytes.end ());
  return *this;
}

HobListBuilder &
HobListBuilder::end ()
{
  return generic (EFI_HOB_TYPE_END_OF_HOB_LIST);
}

}  // namespace sim

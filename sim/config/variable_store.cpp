/*
 * Keeps variables in a map keyed by name and GUID and answers reads with GetVariable status codes.
 * A second map with the same key holds forced read failures. get consults it before the variables,
 * so a failure can cover a name that was never stored. Growth armed on a variable is spent by get
 * on its next short-buffer answer, while find looks at the stored bytes and ignores both.
 */
#include "sim/config/variable_store.h"

#include <cstring>

namespace sim {

VariableStore::Key
VariableStore::key (const std::u16string &name, const EFI_GUID &guid)
{
  // The raw bytes go into a vector so that Key's defaulted comparison can order GUIDs for the map.
  const auto *bytes = reinterpret_cast<const uint8_t *> (&guid);
  return Key{ name, std::vector<uint8_t> (bytes, bytes + sizeof (EFI_GUID)) };
}

void
VariableStore::set (const std::u16string &name, const EFI_GUID &guid, std::vector<uint8_t> data,
                    uint32_t attributes)
{
  // Overwriting reuses the entry, so growth armed earlier stays armed; remove discards it with the
  // entry.
  Variable &v = variables_[key (name, guid)];
  v.data = std::move (data);
  v.attributes = attributes;
}

bool
VariableStore::remove (const std::u16string &name, const EFI_GUID &guid)
{
  return variables_.erase (key (name, guid)) != 0;
}

const std::vector<uint8_t> *
VariableStore::find (const std::u16string &name, const EFI_GUID &guid) const
{
  auto it = variables_.find (key (name, guid));
  return it == variables_.end () ? nullptr : &it->second.data;
}

void
VariableStore::growAfterSizeQuery (const std::u16string &name, const EFI_GUID &guid, size_t extraBytes,
                                   uint8_t fill)
{
  // at throws std::out_of_range for a variable that is not stored, so set must come first. Arming
  // again before the growth happens replaces the earlier request.
  variables_.at (key (name, guid)).pendingGrowth = std::make_pair (extraBytes, fill);
}

void
VariableStore::failReads (const std::u16string &name, const EFI_GUID &guid, EFI_STATUS status)
{
  readFailures_[key (name, guid)] = status;
}

EFI_STATUS
VariableStore::get (const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize,
                    void *data)
{
  if (name == nullptr || guid == nullptr || dataSize == nullptr) return EFI_INVALID_PARAMETER;
  if (*dataSize != 0 && data == nullptr) return EFI_INVALID_PARAMETER;

  Key k = key (std::u16string (name), *guid);
  if (auto failure = readFailures_.find (k); failure != readFailures_.end ()) return failure->second;
  auto it = variables_.find (k);
  if (it == variables_.end ()) return EFI_NOT_FOUND;
  Variable &v = it->second;

  if (*dataSize < v.data.size ()) {
    *dataSize = v.data.size ();
    // The size reported is the one before the growth. With 4 bytes stored and 2 extra, a query
    // with size 0 answers 4, a retry with 4 is too short again and answers 6, and the third read
    // succeeds.
    if (v.pendingGrowth) {
      v.data.insert (v.data.end (), v.pendingGrowth->first, v.pendingGrowth->second);
      v.pendingGrowth.reset ();
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  // An empty variable can be read with size 0 and a null buffer, so the copy is skipped.
  if (!v.data.empty ()) std::memcpy (data, v.data.data (), v.data.size ());
  *dataSize = v.data.size ();
  if (attributes != nullptr) *attributes = v.attributes;
  return EFI_SUCCESS;
}

}  // namespace sim

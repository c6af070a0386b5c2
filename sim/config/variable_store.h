// A UEFI variable store with the GetVariable contract, shared by the SMM variable protocol and the runtime service.
#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Base.h"

namespace sim {

class VariableStore {
 public:
  static constexpr uint32_t kDefaultAttributes = 0x7;  // non-volatile, boot-services and runtime access

  void set (const std::u16string &name, const EFI_GUID &guid, std::vector<uint8_t> data,
            uint32_t attributes = kDefaultAttributes);
  bool remove (const std::u16string &name, const EFI_GUID &guid);
  const std::vector<uint8_t> *find (const std::u16string &name, const EFI_GUID &guid) const;

  // After the next read of this variable that answers EFI_BUFFER_TOO_SMALL, the variable grows by
  // `extraBytes` (filled with `fill`), as if another agent wrote it between a size query and the read.
  void growAfterSizeQuery (const std::u16string &name, const EFI_GUID &guid, size_t extraBytes, uint8_t fill = 0xEE);

  // Every later read of this variable (present or not) fails with `status`, as an unreadable store would.
  void failReads (const std::u16string &name, const EFI_GUID &guid, EFI_STATUS status);

  // GetVariable as UEFI defines it: null name, GUID or size, or a null buffer with a non-zero size, is
  // EFI_INVALID_PARAMETER; an unknown variable EFI_NOT_FOUND; a short buffer EFI_BUFFER_TOO_SMALL with
  // *DataSize set to the size needed; otherwise the data, its size and (when asked) its attributes.
  EFI_STATUS get (const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *dataSize, void *data);

 private:
  struct Key {
    std::u16string name;
    std::vector<uint8_t> guid;
    auto operator<=> (const Key &) const = default;
  };
  struct Variable {
    std::vector<uint8_t> data;
    uint32_t attributes = kDefaultAttributes;
    std::optional<std::pair<size_t, uint8_t>> pendingGrowth;
  };
  static Key key (const std::u16string &name, const EFI_GUID &guid);
  std::map<Key, Variable> variables_;
  std::map<Key, EFI_STATUS> readFailures_;
};

}  // namespace sim

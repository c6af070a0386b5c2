// The symbols of an image, read from the linker's map (lld-link /map) that the image build writes next
// to Tarvelo.efi: functions and data by address, public and static. The simulator uses them to name
// the image function that made each service call (by its return address) and to find the image's
// constructor and destructor tables. Nothing of the map enters the image.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

struct ImageSymbol {
  std::string name;       // "InstallInt15OpRom", "gLibraryConstructors" (undecorated)
  std::string decorated;  // as the map has it
  uint64_t rva = 0;
  bool code = false;  // in an executable section
};

class ImageMap {
 public:
  // Parses a map; nullopt with *error set when the text is not an lld-link map.
  static std::optional<ImageMap> parse (std::string_view text, std::string *error);
  static std::optional<ImageMap> read (const std::string &path, std::string *error);

  uint64_t preferredBase () const { return preferredBase_; }
  uint64_t entryRva () const { return entryRva_; }
  const std::vector<ImageSymbol> &symbols () const { return symbols_; }  // by RVA
  const ImageSymbol *find (std::string_view name) const;
  // The function that holds rva (the last code symbol at or before it, inside the code sections).
  const ImageSymbol *functionAt (uint64_t rva) const;
  // "InstallInt15OpRom+0x1a3"; empty when no function holds it.
  std::string describe (uint64_t rva) const;

 private:
  uint64_t preferredBase_ = 0;
  uint64_t entryRva_ = 0;
  uint64_t codeEnd_ = 0;  // end RVA of the last code section
  std::vector<ImageSymbol> symbols_;
};

// "?InstallInt15OpRom@@YA_KPEAX@Z" -> "InstallInt15OpRom", "?Get@Class@@..." -> "Class::Get";
// undecorated names stay as they are.
std::string undecorate (std::string_view name);

// The map of an image file: the same path with ".map" for ".efi" (or appended), when it exists.
std::string mapPathFor (const std::string &imagePath);

}  // namespace sim

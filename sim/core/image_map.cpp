// Reading lld-link's map: the section table, "Publics by Value", "entry point at" and "Static symbols".
#include "sim/core/image_map.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "format/host/strings.h"
#include "sim/core/text.h"

namespace sim {

// Turns an MSVC-style decorated name into a scoped one by cutting at the first "@@" and reversing
// the "@"-separated parts. For "?Get@Class@@..." the cut is at index 10, the body is "Get@Class",
// the parts are Get and Class, and the result is "Class::Get". The type code after "@@" is
// dropped, so overloads end up with the same name.
std::string
undecorate (std::string_view name)
{
  if (name.size () < 2 || name[0] != '?' || name[1] == '?') {
    return std::string (name);  // plain C names, and special names (constructors, string literals) as they are
  }
  size_t end = name.find ("@@");
  if (end == std::string_view::npos) {
    return std::string (name);
  }
  // ?Name@Scope1@Scope2@@...: innermost first.
  std::vector<std::string_view> parts;
  std::string_view body = name.substr (1, end - 1);
  size_t start = 0;
  while (start <= body.size ()) {
    size_t at = body.find ('@', start);
    parts.push_back (body.substr (start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) {
      break;
    }
    start = at + 1;
  }
  std::string out;
  for (auto it = parts.rbegin (); it != parts.rend (); ++it) {
    out += (out.empty () ? "" : "::") + std::string (*it);
  }
  return out;
}

// Reads the map line by line, trying the line patterns in turn, then sorts the symbols and
// resolves the entry point. error must point to a string; it is written only on failure.
std::optional<ImageMap>
ImageMap::parse (std::string_view text, std::string *error)
{
  ImageMap map;
  std::map<unsigned, bool> codeSection;                      // section number -> executable
  std::map<std::pair<unsigned, uint64_t>, uint64_t> placed;  // (section, offset) -> RVA
  std::istringstream in{ std::string (text) };
  std::string line;
  bool haveBase = false;
  std::optional<std::pair<unsigned, uint64_t>> entry;
  while (std::getline (in, line)) {
    unsigned section = 0;
    unsigned long long offset = 0, length = 0, address = 0;
    char name[1024], cls[64], object[512];
    if (std::sscanf (line.c_str (), " Preferred load address is %llx", &address) == 1) {
      map.preferredBase_ = address;
      haveBase = true;
    } else if (std::sscanf (line.c_str (), " entry point at %x:%llx", &section, &offset) == 2) {
      entry = { section, offset };
    } else if (std::sscanf (line.c_str (), " %x:%llx %llxH %1023s %63s", &section, &offset, &length, name, cls) == 5) {
      // Several lines can carry the same section number, so one CODE line is enough to mark the
      // whole section executable. Symbols look this up as they are read, so the section table has
      // to come before them.
      codeSection[section] = codeSection[section] || std::string_view (cls) == "CODE";
    } else if (std::sscanf (line.c_str (), " %x:%llx %1023s %llx %511s", &section, &offset, name, &address, object) == 5 && section != 0 &&
               haveBase && address >= map.preferredBase_) {
      ImageSymbol s;
      s.decorated = name;
      s.name = undecorate (name);
      s.rva = address - map.preferredBase_;
      s.code = codeSection[section];
      // Keyed by section and offset because the entry point line gives its place in that form, not
      // as an address.
      placed[{ section, offset }] = s.rva;
      map.symbols_.push_back (std::move (s));
    }
  }
  if (!haveBase || map.symbols_.empty ()) {
    *error = "not a linker map (no preferred load address or no symbols)";
    return std::nullopt;
  }
  // functionAt and the codeEnd_ search below both stop early and depend on this order.
  std::sort (map.symbols_.begin (), map.symbols_.end (), [] (const ImageSymbol &a, const ImageSymbol &b) { return a.rva < b.rva; });
  // The entry point: the symbol at the place the map names.
  auto at = entry ? placed.find (*entry) : placed.end ();
  if (at == placed.end ()) {
    *error = "the map names no entry point symbol";
    return std::nullopt;
  }
  map.entryRva_ = at->second;
  // The first non-code symbol in RVA order sets the limit for functionAt. With no such symbol
  // codeEnd_ stays 0, which functionAt takes as no limit.
  for (const ImageSymbol &s : map.symbols_) {
    if (!s.code) {
      map.codeEnd_ = std::max (map.codeEnd_, s.rva);
      break;
    }
  }
  return map;
}

std::optional<ImageMap>
ImageMap::read (const std::string &path, std::string *error)
{
  std::vector<uint8_t> bytes;
  if (std::string why = format::readFile (path, format::kLinkerMap, bytes); !why.empty ()) {
    *error = "cannot read " + path + ": " + why;
    return std::nullopt;
  }
  std::optional<ImageMap> map = parse (std::string (bytes.begin (), bytes.end ()), error);
  if (!map) {
    *error = path + ": " + *error;
  }
  return map;
}

// Accepts either form of the name. When several symbols share an undecorated name, the first in
// the RVA-sorted list wins.
const ImageSymbol *
ImageMap::find (std::string_view name) const
{
  for (const ImageSymbol &s : symbols_) {
    if (s.name == name || s.decorated == name) {
      return &s;
    }
  }
  return nullptr;
}

const ImageSymbol *
ImageMap::functionAt (uint64_t rva) const
{
  // Keeps the last symbol at or before rva: with symbols at 0x1000 and 0x1040, 0x1050 gives the
  // one at 0x1040.
  const ImageSymbol *best = nullptr;
  for (const ImageSymbol &s : symbols_) {
    if (s.rva > rva) {
      break;
    }
    best = &s;
  }
  // Past the last function lies data (or nothing): no function holds it.
  return best != nullptr && best->code && (codeEnd_ == 0 || rva < codeEnd_) ? best : nullptr;
}

std::string
ImageMap::describe (uint64_t rva) const
{
  const ImageSymbol *f = functionAt (rva);
  return f == nullptr ? std::string () : f->name + formatText ("+0x%llx", (unsigned long long)(rva - f->rva));
}

std::string
mapPathFor (const std::string &imagePath)
{
  std::filesystem::path p (imagePath);
  p.replace_extension (".map");
  // With an error_code, a failed lookup counts as no map instead of throwing.
  std::error_code ec;
  return std::filesystem::exists (p, ec) ? p.string () : std::string ();
}

}  // namespace sim

// The module state of the native library is reset as a whole: every writable global lies in the
// module-state sections, and a reset puts all of them back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "entry/DriverEntry.h"
#include "hook/Int15Hook.h"
#include "services/ServiceTables.h"
#include "support/firmware_state.h"

namespace {

struct Symbol {
  std::string name;
  std::string section;
};

// Every symbol of the library's objects with the section it is defined in, from llvm-objdump.
std::vector<Symbol>
LibrarySymbols ()
{
  std::vector<Symbol> symbols;
  std::string command = std::string ("llvm-objdump -t ") + TARVELO_FW_LIBRARY;
  FILE *pipe = popen (command.c_str (), "r");
  if (pipe == nullptr) {
    return symbols;
  }
  char line[4096];
  while (fgets (line, sizeof line, pipe) != nullptr) {
    // "<value> <flags> <section> <size> <name>": the last three fields, read from the end.
    std::istringstream in (line);
    std::vector<std::string> fields;
    for (std::string f; in >> f;) {
      fields.push_back (f);
    }
    if (fields.size () < 4 || fields[0].find_first_not_of ("0123456789abcdef") != std::string::npos) {
      continue;
    }
    std::string name = fields.back (), section = fields[fields.size () - 3];
    // Section symbols, and what the compiler makes itself (names reserved to it, such as the
    // sanitizers' descriptors), are no module globals.
    if (name == section || name.rfind ("__", 0) == 0) {
      continue;
    }
    symbols.push_back ({ name, section });
  }
  EXPECT_EQ (pclose (pipe), 0) << command;
  return symbols;
}

bool
StartsWith (const std::string &s, const char *prefix)
{
  return s.rfind (prefix, 0) == 0;
}

// Writable sections other than the module-state ones.
bool
IsOtherWritableSection (const std::string &section)
{
  if (StartsWith (section, ".data.rel.ro")) {
    return false;  // read-only once relocated
  }
  return StartsWith (section, ".data") || StartsWith (section, ".bss") || StartsWith (section, ".tdata") || StartsWith (section, ".tbss") || StartsWith (section, ".ldata") || StartsWith (section, ".lbss") || section == "*COM*";
}

}  // namespace

TEST (ModuleState, EveryWritableGlobalLiesInTheModuleSections)
{
  std::vector<Symbol> symbols = LibrarySymbols ();
  ASSERT_FALSE (symbols.empty ()) << "no symbols read from " << TARVELO_FW_LIBRARY;
  std::vector<std::string> inModule;
  for (const Symbol &s : symbols) {
    EXPECT_FALSE (IsOtherWritableSection (s.section))
        << s.name << " lies in " << s.section << ", outside the module-state sections";
    if (s.section == "tarvelo_module_bss" || s.section == "tarvelo_module_data") {
      inModule.push_back (s.name);
    }
  }
  // The sections are really in use: globals of the entry, the services and the hook are in them.
  for (const char *name : { "gST", "mEntryJumpBuffer", "mHookParameter7" }) {
    EXPECT_NE (std::find (inModule.begin (), inModule.end (), name), inModule.end ()) << name;
  }
}

TEST (ModuleState, ResetPutsBackWhatATestChanged)
{
  EXPECT_TRUE (fwstate::ModuleBss ().contains (&gST));
  EXPECT_TRUE (fwstate::ModuleBss ().contains (&mEntryJumpBuffer));
  EXPECT_TRUE (fwstate::ModuleBss ().contains (&mHookParameter7));

  gST = (EFI_SYSTEM_TABLE *)0x1000;
  mHookParameter7 = 0x5A;
  ((volatile uint8_t *)&mEntryJumpBuffer)[sizeof mEntryJumpBuffer - 1] = 0xA5;
  fwstate::ResetFirmwareState ();
  EXPECT_EQ (gST, nullptr);
  EXPECT_EQ (mHookParameter7, 0);
  EXPECT_EQ (((volatile uint8_t *)&mEntryJumpBuffer)[sizeof mEntryJumpBuffer - 1], 0);
}

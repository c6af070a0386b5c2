// The linker map reader: undecorated names, the map of the built image against the image itself,
// functions by address, and text that is not a map.
#include <gtest/gtest.h>

#include "sim/core/image_map.h"
#include "sim/core/pe_loader.h"
#include "sim/core/platform.h"
#include "sim/core/image.h"

namespace {

TEST (ImageMap, UndecoratesTheLinkersNames)
{
  const std::pair<const char *, const char *> cases[] = {
    { "?InstallInt15OpRom@@YA_KPEAX@Z", "InstallInt15OpRom" },
    { "?gLibraryConstructors@@3QBQ6A_KPEAXPEAUEFI_SYSTEM_TABLE@@@ZB", "gLibraryConstructors" },
    { "?Get@Inner@Outer@@QEAAHXZ", "Outer::Inner::Get" },
    { "ModuleEntryPoint", "ModuleEntryPoint" },
    { "??_C@_0BC@LDLODNDO@InstallInt15OpRom?$AA@", "??_C@_0BC@LDLODNDO@InstallInt15OpRom?$AA@" },  // a string literal stays as it is
  };
  for (auto [decorated, plain] : cases) {
    EXPECT_EQ (sim::undecorate (decorated), plain);
  }
}

// The map the image build writes describes that image: its entry point, and functions by address.
TEST (ImageMap, DescribesTheBuiltImage)
{
  std::string error;
  std::string path = sim::mapPathFor (sim::defaultImagePath ());
  ASSERT_FALSE (path.empty ()) << "no map beside " << sim::defaultImagePath ();
  std::optional<sim::ImageMap> map = sim::ImageMap::read (path, &error);
  ASSERT_TRUE (map) << error;
  sim::PeResult<sim::PeInfo> pe = sim::parsePe (sim::readFile (sim::defaultImagePath ()));
  ASSERT_TRUE (pe) << pe.error;
  EXPECT_EQ (map->entryRva (), pe->entryRva);
  EXPECT_EQ (map->preferredBase (), pe->preferredBase);
  const sim::ImageSymbol *install = map->find ("InstallInt15OpRom");
  ASSERT_NE (install, nullptr);
  EXPECT_TRUE (install->code);
  EXPECT_EQ (map->functionAt (install->rva + 5), install);
  EXPECT_EQ (map->describe (install->rva + 0x1a3), "InstallInt15OpRom+0x1a3");
  // Static functions are in the map too (the caller of a call may be one).
  const sim::ImageSymbol *staticFn = map->find ("ReadLevelVariable");
  ASSERT_NE (staticFn, nullptr);
  EXPECT_TRUE (staticFn->code);
  // Data is not a function, and an address past the code names none.
  const sim::ImageSymbol *table = map->find ("gLibraryConstructors");
  ASSERT_NE (table, nullptr);
  EXPECT_FALSE (table->code);
  EXPECT_EQ (map->functionAt (table->rva), nullptr);
  EXPECT_EQ (map->describe (table->rva), "");
}

TEST (ImageMap, TextThatIsNoMapIsRefused)
{
  std::string error;
  EXPECT_FALSE (sim::ImageMap::parse ("hello\nworld\n", &error));
  EXPECT_NE (error.find ("not a linker map"), std::string::npos) << error;
  EXPECT_FALSE (sim::ImageMap::read ("/nonexistent/Tarvelo.map", &error));
  EXPECT_NE (error.find ("cannot read /nonexistent/Tarvelo.map"), std::string::npos) << error;
}

}  // namespace

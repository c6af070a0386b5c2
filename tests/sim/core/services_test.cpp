// The registry of services: what the tables hold agrees with it, names resolve (or are refused with a
// suggestion), and README.md shows the registry's own table.
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "sim/core/call_log.h"
#include "sim/core/platform.h"
#include "sim/core/traps.h"
#include "sim/core/service_calls.h"
#include "sim/core/tables.h"
#include "sim/core/call_record.h"
#include "support/platform_faults.h"

namespace {

// Every entry of gBS and gRT is the registry's: a served entry has its own thunk, any other the trap
// of its name; and calling a trapped entry logs it under that name.
TEST (Services, TableEntriesAreServedOrTrappedAsTheRegistrySays)
{
  sim::Platform p;
  struct Table {
    void *first;
    std::span<const sim::ServiceInfo> entries;
  };
  for (const Table &t : { Table{ (uint8_t *)p.tables ().bootServices () + sizeof (EFI_TABLE_HEADER), sim::bootServiceEntries () },
                          Table{ (uint8_t *)p.tables ().runtimeServices () + sizeof (EFI_TABLE_HEADER), sim::runtimeServiceEntries () } }) {
    void *const *slots = (void *const *)t.first;
    for (size_t i = 0; i < t.entries.size (); i++) {
      SCOPED_TRACE (t.entries[i].name);
      ASSERT_NE (slots[i], nullptr);
      EXPECT_EQ (slots[i] == sim::trapFor (t.entries[i].id), !t.entries[i].served);
    }
  }
  using Fn = EFI_STATUS (EFIAPI *) ();
  simtest::ExpectPlatformFaults ({ sim::FaultKind::UnimplementedService });
  EXPECT_EQ (((Fn)p.tables ().bootServices ()->LoadImage) (), EFI_UNSUPPORTED);
  ASSERT_EQ (p.log ().calls ().size (), 1u);
  EXPECT_EQ (p.log ().calls ()[0].service, sim::Service::BsLoadImage);
  EXPECT_EQ (p.log ().calls ()[0].name, "gBS->LoadImage");
  EXPECT_EQ (p.log ().faultsOf (sim::FaultKind::UnimplementedService).size (), 1u);
}

TEST (Services, NamesResolveOrAreRefusedWithTheClosestOne)
{
  for (const sim::ServiceInfo &s : sim::allServices ()) {
    EXPECT_EQ (sim::findService (s.name), s.id) << s.name;
  }
  EXPECT_EQ (sim::findService ("gSmst->SmmAlocatePool"), std::nullopt);
  EXPECT_EQ (sim::closestService ("gSmst->SmmAlocatePool"), "gSmst->SmmAllocatePool");
  EXPECT_EQ (sim::closestService ("gBS->LocateProtcol"), "gBS->LocateProtocol");
  EXPECT_EQ (sim::closestService ("Something->Else"), "");
  sim::Platform p;
  try {
    p.log ().failNth ("SmmCpu->ReadSaveStat", 1, EFI_DEVICE_ERROR);
    FAIL () << "a rule on an unknown service was accepted";
  } catch (const std::invalid_argument &e) {
    EXPECT_STREQ (e.what (), "unknown service 'SmmCpu->ReadSaveStat' (did you mean 'SmmCpu->ReadSaveState'?)");
  }
}

TEST (Services, ReadmeShowsTheRegistrysTable)
{
  std::ifstream in (std::string (TARVELO_SOURCE_DIR) + "/README.md");
  std::stringstream readme;
  readme << in.rdbuf ();
  EXPECT_NE (readme.str ().find (sim::serviceTableMarkdown ()), std::string::npos)
      << "README.md's table of services differs from `tarvelo-sim --services`:\n"
      << sim::serviceTableMarkdown ();
}

}  // namespace

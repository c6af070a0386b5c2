// The simulated firmware services, called through their tables as the image calls them: pools,
// protocol databases and notifications, events, SMRAM map, traps, call log and fault injection.
#include <csignal>

#include "sim/core/call_log.h"
#include "sim/core/memory.h"
#include "sim/core/pool.h"
#include "sim/core/events.h"
#include "sim/core/protocols.h"
#include "sim/core/service_calls.h"
#include "sim/core/tables.h"
#include "sim/core/traps.h"
#include "sim/core/names.h"
#include "support/image_fixture.h"
#include "support/platform_faults.h"

namespace {

using sim::FaultKind;
using sim::Platform;

// Calls the simulated firmware through its function tables and then reads the platform's own state
// to confirm what each call did. A test builds a Platform, checks the returned statuses, and
// compares them with the pools, protocol databases, event list or call log behind them. Misuse
// such as a bad free is also kept as a fault, and a test that provokes one names its kind with
// ExpectPlatformFaults beforehand. Call numbers tie the parts together: deferred actions and
// planned failures are both placed by counting calls. Callbacks report through namespace-scope
// variables, which their tests reset first.
size_t
faultCount (const Platform &p, FaultKind kind)
{
  return p.log ().faultsOf (kind).size ();
}

// ---------------------------------------------------------------------------------------------
// Pools

TEST (Pools, AllocationsComeFromTheirPoolFilledAndTracked)
{
  Platform p;
  // Set before the allocations, because the SMRAM record is checked below for this tag as its
  // owner.
  p.memory ().setOwnerTag ("constructor");
  void *smm = nullptr, *boot = nullptr;
  ASSERT_EQ (p.tables ().smst ()->SmmAllocatePool (EfiRuntimeServicesData, 100, &smm), EFI_SUCCESS);
  ASSERT_EQ (p.tables ().bootServices ()->AllocatePool (EfiBootServicesData, 40, &boot), EFI_SUCCESS);
  EXPECT_TRUE (p.memory ().inSmram (smm, 100));
  EXPECT_FALSE (p.memory ().inSmram (boot));
  EXPECT_TRUE (p.memory ().inBootPool (boot, 40));
  // A fixed nonzero fill makes a read of unwritten pool memory repeatable and unlike cleared
  // memory.
  for (int i = 0; i < 100; i++) {
    ASSERT_EQ (((uint8_t *)smm)[i], 0xAF) << "fresh pool memory shows the fill pattern";
  }
  auto live = p.memory ().liveAllocations ();
  ASSERT_EQ (live.size (), 2u);
  const sim::Allocation *s = p.memory ().smramPool ().find (smm);
  ASSERT_NE (s, nullptr);
  EXPECT_EQ (s->size, 100u);
  EXPECT_EQ (s->type, EfiRuntimeServicesData);
  EXPECT_EQ (s->owner, "constructor");
  // The SMRAM buffer was requested before the boot buffer, so it has the first sequence number.
  EXPECT_EQ (s->seq, 1u);
  EXPECT_EQ (p.tables ().smst ()->SmmFreePool (smm), EFI_SUCCESS);
  EXPECT_EQ (p.tables ().bootServices ()->FreePool (boot), EFI_SUCCESS);
  EXPECT_TRUE (p.memory ().liveAllocations ().empty ());
  EXPECT_TRUE (p.log ().faults ().empty ()) << p.log ().faultText ();
}

TEST (Pools, RequestsOutsideTheContractAreRefused)
{
  Platform p;
  void *b = (void *)1;
  EXPECT_EQ (p.tables ().smst ()->SmmAllocatePool (EfiBootServicesData, 8, &b), EFI_INVALID_PARAMETER);
  EXPECT_EQ (b, nullptr);
  simtest::ExpectPlatformFaults ({ FaultKind::Misuse });
  EXPECT_EQ (p.tables ().smst ()->SmmAllocatePool (EfiRuntimeServicesData, 8, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ (p.log ().faults ().size (), 1u) << "only the null buffer pointer is outside the contract";
  EXPECT_EQ (p.log ().faults ()[0].message, "gSmst->SmmAllocatePool with a null buffer pointer");
  EXPECT_EQ (p.tables ().bootServices ()->AllocatePool (EfiConventionalMemory, 8, &b), EFI_INVALID_PARAMETER);
  b = (void *)1;
  EXPECT_EQ (p.tables ().smst ()->SmmAllocatePool (EfiRuntimeServicesData, 64ull << 20, &b), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (b, nullptr);
  EXPECT_TRUE (p.memory ().liveAllocations ().empty ());
}

// The cases are capture-free lambdas, so a plain function pointer holds them and everything they
// touch comes in through the parameters.
struct BadFree {
  const char *name;
  FaultKind kind;
  // Returns the status of the bad free; `keep` is a live buffer that must survive it.
  EFI_STATUS (*run)
  (Platform &p, void **keep);
};

const BadFree kBadFrees[] = {
  { "SmramBufferToBootPool", FaultKind::WrongPool, [] (Platform &p, void **keep) {
     // The kept buffer is also the one wrongly freed: the refusal by the boot pool must leave it
     // live in SMRAM.
     p.tables ().smst ()->SmmAllocatePool (EfiRuntimeServicesData, 16, keep);
     return p.tables ().bootServices ()->FreePool (*keep);
   } },
  { "BootBufferToSmmPool", FaultKind::WrongPool, [] (Platform &p, void **keep) {
     p.tables ().bootServices ()->AllocatePool (EfiBootServicesData, 16, keep);
     return p.tables ().smst ()->SmmFreePool (*keep);
   } },
  { "SmmDoubleFree", FaultKind::DoubleFree, [] (Platform &p, void **keep) {
     void *b;
     p.tables ().smst ()->SmmAllocatePool (EfiRuntimeServicesData, 16, &b);
     // Allocated while b is still live, so it cannot take over b's space. Otherwise the second
     // free of b could name a live buffer and would be valid.
     p.tables ().smst ()->SmmAllocatePool (EfiRuntimeServicesData, 16, keep);
     p.tables ().smst ()->SmmFreePool (b);
     return p.tables ().smst ()->SmmFreePool (b);
   } },
  { "BootDoubleFree", FaultKind::DoubleFree, [] (Platform &p, void **keep) {
     void *b;
     p.tables ().bootServices ()->AllocatePool (EfiBootServicesData, 16, &b);
     // As in the SMM case, the kept buffer must exist before b is first freed, so that the two
     // addresses differ.
     p.tables ().bootServices ()->AllocatePool (EfiBootServicesData, 16, keep);
     p.tables ().bootServices ()->FreePool (b);
     return p.tables ().bootServices ()->FreePool (b);
   } },
  { "InteriorPointer", FaultKind::FreeUnknownPointer, [] (Platform &p, void **keep) {
     p.tables ().smst ()->SmmAllocatePool (EfiRuntimeServicesData, 64, keep);
     // The address lies 16 bytes into a live 64-byte buffer. A free has to name the start of an
     // allocation, so this counts as unknown and does not release the block around it.
     return p.tables ().smst ()->SmmFreePool ((uint8_t *)*keep + 16);
   } },
  { "HostPointer", FaultKind::FreeUnknownPointer, [] (Platform &p, void **keep) {
     // Static storage gives an address that belongs to the test program and to neither pool.
     static uint64_t notPool;
     p.tables ().bootServices ()->AllocatePool (EfiBootServicesData, 16, keep);
     return p.tables ().bootServices ()->FreePool (&notPool);
   } },
  { "NullToSmmPool", FaultKind::FreeUnknownPointer, [] (Platform &p, void **keep) {
     p.tables ().smst ()->SmmAllocatePool (EfiRuntimeServicesData, 16, keep);
     // Unlike free in C, a null pointer is refused and recorded here.
     return p.tables ().smst ()->SmmFreePool (nullptr);
   } },
};

class BadFreeTest : public ::testing::TestWithParam<BadFree> {};

TEST_P (BadFreeTest, IsRefusedAndRecorded)
{
  Platform p;
  simtest::ExpectPlatformFaults ({ GetParam ().kind });
  void *keep = nullptr;
  EXPECT_EQ (GetParam ().run (p, &keep), EFI_INVALID_PARAMETER);
  // Exactly one fault: a single bad free must not be reported under a second kind as well.
  ASSERT_EQ (p.log ().faults ().size (), 1u) << p.log ().faultText ();
  EXPECT_EQ (p.log ().faults ()[0].kind, GetParam ().kind) << p.log ().faultText ();
  ASSERT_NE (keep, nullptr);
  // The kept buffer is in SMRAM in some cases and in the boot pool in others, so a hit in either
  // pool will do.
  EXPECT_NE (p.memory ().smramPool ().find (keep) != nullptr || p.memory ().bootPool ().find (keep) != nullptr, false) << "the live buffer survives";
}

INSTANTIATE_TEST_SUITE_P (, BadFreeTest, ::testing::ValuesIn (kBadFrees), [] (const auto &i) { return std::string (i.param.name); });

TEST (Pools, WritingPastTheEndIsReportedAtFreeAndOnCheck)
{
  Platform p;
  // Allows the kind and not a number of faults: b is never freed here, so its damage is still
  // there when the platform ends and its guard bytes are checked once more.
  simtest::ExpectPlatformFaults ({ FaultKind::BufferOverrun });
  void *a, *b;
  p.tables ().smst ()->SmmAllocatePool (EfiRuntimeServicesData, 10, &a);
  p.tables ().bootServices ()->AllocatePool (EfiBootServicesData, 10, &b);
  ((uint8_t *)a)[10] = 0;
  ((uint8_t *)b)[12] = 0;
  // Both buffers are 10 bytes long. Index 10 is the first byte past the end and index 12 the
  // third, so the check has to look at more than the adjacent byte. It reports both buffers and
  // leaves them allocated.
  p.memory ().checkPools ();
  EXPECT_EQ (faultCount (p, FaultKind::BufferOverrun), 2u) << p.log ().faultText ();
  // The free succeeds in spite of the damage and reports it again, which brings the count from 2
  // to 3.
  EXPECT_EQ (p.tables ().smst ()->SmmFreePool (a), EFI_SUCCESS);
  EXPECT_EQ (faultCount (p, FaultKind::BufferOverrun), 3u) << p.log ().faultText ();
}

TEST (Pools, FreedSpaceCoalescesForReuse)
{
  sim::PlatformOptions o;
  // A small SMRAM range keeps the loop that fills the pool short.
  o.smramRanges[0].size = 2u << 20;
  o.imageAreaSize = 1u << 20;
  Platform p (o);
  uint64_t before = p.memory ().smramPool ().bytesFree ();
  std::vector<void *> blocks;
  void *b;
  // Stops at the first refused request, when the pool has no room left for another 1000 bytes.
  while (p.tables ().smst ()->SmmAllocatePool (EfiRuntimeServicesData, 1000, &b) == EFI_SUCCESS) {
    blocks.push_back (b);
  }
  ASSERT_GT (blocks.size (), 500u);
  // Freeing every other block first leaves holes between live neighbours. The second pass then
  // frees blocks with free space beside them, so they have to merge on both sides.
  for (size_t i = 0; i < blocks.size (); i += 2) {
    p.tables ().smst ()->SmmFreePool (blocks[i]);
  }
  for (size_t i = 1; i < blocks.size (); i += 2) {
    p.tables ().smst ()->SmmFreePool (blocks[i]);
  }
  EXPECT_EQ (p.memory ().smramPool ().bytesFree (), before);
  // The byte count would also match if the space had stayed in pieces. One request for nearly all
  // of it succeeds only if the space is contiguous; the 64 bytes held back leave room for the
  // pool's own overhead.
  EXPECT_EQ (p.tables ().smst ()->SmmAllocatePool (EfiRuntimeServicesData, before - 64, &b), EFI_SUCCESS) << "one block again";
  EXPECT_TRUE (p.log ().faults ().empty ()) << p.log ().faultText ();
}

// ---------------------------------------------------------------------------------------------
// SMRAM map

uint64_t
roundUp (uint64_t v)
{
  // Rounds up to whole 4096-byte pages: 8192 stays 8192, 8193 becomes 12288 and 0 stays 0.
  return (v + 4095) / 4096 * 4096;
}

TEST (SmramMap, GetCapabilitiesReportsEveryRangeAsMapped)
{
  sim::PlatformOptions o;
  // The three offsets are zero, positive and negative, so a mistake in sign or a mix-up of
  // physical and CPU addresses shows in at least one range.
  o.smramRanges = { { 4u << 20, 0, EFI_SMRAM_CLOSED }, { 1u << 20, 0x1000, EFI_SMRAM_CLOSED }, { 8192, -0x20000, EFI_SMRAM_OPEN } };
  Platform p (o);
  auto *access = (EFI_SMM_ACCESS2_PROTOCOL *)p.protocols ().boot ().find (gEfiSmmAccess2ProtocolGuid);
  ASSERT_NE (access, nullptr);

  UINTN size = 0;
  EXPECT_EQ (access->GetCapabilities (access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  // Three descriptors of four 8-byte fields: 3 * 32 = 96.
  EXPECT_EQ (size, 96u);
  // One byte short of the need, the closest size that must still be refused.
  size = 95;
  // Holds one descriptor more than the map has. The fill pattern in the spare one reveals a write
  // past the third.
  EFI_SMRAM_DESCRIPTOR map[4];
  std::memset (map, 0x5A, sizeof map);
  EXPECT_EQ (access->GetCapabilities (access, &size, map), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (size, 96u);
  EXPECT_EQ (map[0].PhysicalSize, 0x5A5A5A5A5A5A5A5Aull) << "a short buffer is not written";
  size = sizeof map;
  ASSERT_EQ (access->GetCapabilities (access, &size, map), EFI_SUCCESS);
  EXPECT_EQ (size, 96u) << "the size filled";
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ (map[i].PhysicalSize, roundUp (o.smramRanges[i].size));
    // The negative offset wraps when cast to unsigned, and the addition wraps back, so the sum is
    // the lower address intended.
    EXPECT_EQ (map[i].PhysicalStart, map[i].CpuStart + (uint64_t)o.smramRanges[i].physicalOffset);
    EXPECT_EQ (map[i].RegionState, o.smramRanges[i].regionState);
    // CpuStart is where the memory really is: the whole range is usable, the byte after is not SMRAM.
    auto *first = (volatile uint8_t *)(uintptr_t)map[i].CpuStart;
    // Touching the first and last bytes would crash the test if the range were not mapped and
    // writable over its full length.
    first[0] = 1;
    first[map[i].PhysicalSize - 1] = 1;
    EXPECT_TRUE (p.memory ().inSmram ((const void *)first, map[i].PhysicalSize));
    EXPECT_FALSE (p.memory ().inSmram ((const void *)(first + map[i].PhysicalSize)));
  }
  EXPECT_EQ (map[3].PhysicalSize, 0x5A5A5A5A5A5A5A5Aull) << "nothing written past the map";
}

// ---------------------------------------------------------------------------------------------
// Protocol databases

TEST (Protocols, InstallLocateHandleAndUninstall)
{
  Platform p;
  EFI_BOOT_SERVICES *bs = p.tables ().bootServices ();
  int a = 1, b = 2, c = 3;
  EFI_HANDLE h = nullptr;
  ASSERT_EQ (bs->InstallProtocolInterface (&h, &gCheckpointListGuid, EFI_NATIVE_INTERFACE, &a), EFI_SUCCESS);
  ASSERT_NE (h, nullptr);
  EFI_HANDLE h2 = nullptr;
  ASSERT_EQ (bs->InstallProtocolInterface (&h2, &gCheckpointListGuid, EFI_NATIVE_INTERFACE, &b), EFI_SUCCESS);
  EXPECT_NE (h2, h);
  EXPECT_EQ (bs->InstallProtocolInterface (&h, &gCheckpointListGuid, EFI_NATIVE_INTERFACE, &c), EFI_INVALID_PARAMETER) << "same GUID twice on one handle";
  EXPECT_EQ (bs->InstallProtocolInterface (&h, &gEfiHobListGuid, EFI_NATIVE_INTERFACE, &c), EFI_SUCCESS) << "another GUID onto the handle";
  EFI_HANDLE bogus = (EFI_HANDLE)&c;
  EXPECT_EQ (bs->InstallProtocolInterface (&bogus, &gEfiHobListGuid, EFI_NATIVE_INTERFACE, &c), EFI_INVALID_PARAMETER);

  void *found = nullptr;
  EXPECT_EQ (bs->LocateProtocol (&gCheckpointListGuid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ (found, &a) << "the first installed instance";
  simtest::ExpectPlatformFaults ({ FaultKind::Misuse });
  EXPECT_EQ (bs->LocateProtocol (&gCheckpointListGuid, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ (p.log ().faults ().size (), 1u);
  EXPECT_EQ (p.log ().faults ()[0].message, "gBS->LocateProtocol with a null interface pointer");
  found = &a;
  EXPECT_EQ (bs->LocateProtocol (&gEfiPcdProtocolGuid, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ (found, nullptr);
  EXPECT_EQ (bs->HandleProtocol (h, &gEfiHobListGuid, &found), EFI_SUCCESS);
  EXPECT_EQ (found, &c);
  EXPECT_EQ (bs->HandleProtocol (h2, &gEfiHobListGuid, &found), EFI_UNSUPPORTED);
  EXPECT_EQ (bs->HandleProtocol (bogus, &gEfiHobListGuid, &found), EFI_INVALID_PARAMETER);

  EXPECT_EQ (bs->UninstallProtocolInterface (h, &gCheckpointListGuid, &b), EFI_NOT_FOUND) << "interface must match";
  EXPECT_EQ (bs->UninstallProtocolInterface (h, &gCheckpointListGuid, &a), EFI_SUCCESS);
  EXPECT_EQ (bs->LocateProtocol (&gCheckpointListGuid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ (found, &b);

  // The SMM database is a different one.
  EXPECT_EQ (p.tables ().smst ()->SmmLocateProtocol (&gCheckpointListGuid, nullptr, &found), EFI_NOT_FOUND);
  EXPECT_EQ (p.tables ().smst ()->SmmLocateProtocol (&gEfiSmmCpuProtocolGuid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ (bs->LocateProtocol (&gEfiSmmCpuProtocolGuid, nullptr, &found), EFI_NOT_FOUND);
}

// Holds the arguments of the latest notification and the number of calls so far, so one comparison
// of the count shows whether anything ran in between.
struct NotifySeen {
  int calls = 0;
  EFI_GUID guid{};
  void *interface = nullptr;
  EFI_HANDLE handle = nullptr;
} gNotify;

EFI_STATUS EFIAPI
recordNotify (const EFI_GUID *guid, void *interface, EFI_HANDLE handle)
{
  gNotify.calls++;
  gNotify.guid = *guid;
  gNotify.interface = interface;
  gNotify.handle = handle;
  return EFI_SUCCESS;
}

TEST (Protocols, NotificationRunsOnLaterInstallAndStopsWhenCancelled)
{
  Platform p;
  gNotify = {};
  EFI_SMM_SYSTEM_TABLE2 *smst = p.tables ().smst ();
  void *registration = nullptr;
  ASSERT_EQ (smst->SmmRegisterProtocolNotify (&gEfiSmmVariableProtocolGuid, recordNotify, &registration), EFI_SUCCESS);
  ASSERT_NE (registration, nullptr);
  EXPECT_EQ (gNotify.calls, 0) << "nothing is installed yet";

  // Installed "later": after the next service call.
  int variable = 7;
  EFI_HANDLE installedOn = nullptr;
  // Registration was call 1, so callCount () + 1 places the action after call 2, the lookup below.
  // The lambda captures by reference, so both variables must still be alive when it runs.
  p.log ().afterCall (p.log ().callCount () + 1, [&] { installedOn = p.protocols ().smm ().install (gEfiSmmVariableProtocolGuid, &variable); });
  void *unused;
  // Serves only as the call that triggers the deferred install; its own result is not checked.
  smst->SmmLocateProtocol (&gEfiSmmCpuProtocolGuid, nullptr, &unused);
  ASSERT_EQ (gNotify.calls, 1);
  EXPECT_TRUE (sim::sameGuid (gNotify.guid, gEfiSmmVariableProtocolGuid));
  EXPECT_EQ (gNotify.interface, &variable);
  EXPECT_EQ (gNotify.handle, installedOn);

  // Other GUIDs do not notify; a cancelled registration no longer does.
  p.protocols ().smm ().install (gEfiSmmStatusCodeProtocolGuid, &variable);
  EXPECT_EQ (gNotify.calls, 1);
  void *wrong = &variable;
  // A null function asks for cancellation of the registration passed in. This pointer was never
  // returned as a registration, so nothing is found and the real one stays in place.
  EXPECT_EQ (smst->SmmRegisterProtocolNotify (&gEfiSmmVariableProtocolGuid, nullptr, &wrong), EFI_NOT_FOUND);
  EXPECT_EQ (smst->SmmRegisterProtocolNotify (&gEfiSmmVariableProtocolGuid, nullptr, &registration), EFI_SUCCESS);
  // Installs the same GUID as before, which would raise the count to 2 if the registration were
  // still active.
  p.protocols ().smm ().install (gEfiSmmVariableProtocolGuid, &variable);
  EXPECT_EQ (gNotify.calls, 1);
  EXPECT_EQ (smst->SmmRegisterProtocolNotify (&gEfiSmmVariableProtocolGuid, recordNotify, nullptr), EFI_INVALID_PARAMETER);
}

TEST (Protocols, CoreProtocolsFollowTheOptions)
{
  sim::PlatformOptions o;
  // The options are read when the platform is built, so they have to be set before it is
  // constructed.
  o.smmBase2 = false;
  o.smmAccess2 = false;
  o.swDispatch2 = false;
  o.smmCpu = false;
  Platform p (o);
  void *found;
  // The first pair of protocols is looked up in the boot database and the second pair in the SMM
  // one, since a lookup in the other database would fail with the option on as well.
  for (const EFI_GUID *g : { &gEfiSmmBase2ProtocolGuid, &gEfiSmmAccess2ProtocolGuid }) {
    EXPECT_EQ (p.tables ().bootServices ()->LocateProtocol (g, nullptr, &found), EFI_NOT_FOUND) << sim::guidName (*g);
  }
  for (const EFI_GUID *g : { &gEfiSmmSwDispatch2ProtocolGuid, &gEfiSmmCpuProtocolGuid }) {
    EXPECT_EQ (p.tables ().smst ()->SmmLocateProtocol (g, nullptr, &found), EFI_NOT_FOUND) << sim::guidName (*g);
  }
}

TEST (Protocols, SmmBase2AnswersAsConfigured)
{
  for (BOOLEAN inSmm : { TRUE, FALSE }) {
    sim::PlatformOptions o;
    o.inSmm = inSmm;
    Platform p (o);
    auto *base = (EFI_SMM_BASE2_PROTOCOL *)p.protocols ().boot ().find (gEfiSmmBase2ProtocolGuid);
    ASSERT_NE (base, nullptr);
    // 7 is neither TRUE nor FALSE, so an answer that was never written cannot pass for either.
    BOOLEAN answer = 7;
    EXPECT_EQ (base->InSmm (base, &answer), EFI_SUCCESS);
    EXPECT_EQ (answer, inSmm);
    EFI_SMM_SYSTEM_TABLE2 *smst = nullptr;
    // InSmm succeeds in both modes and gives its answer through the output; GetSmstLocation
    // refuses outside SMM and leaves the table pointer null.
    EXPECT_EQ (base->GetSmstLocation (base, &smst), inSmm ? EFI_SUCCESS : EFI_UNSUPPORTED);
    EXPECT_EQ (smst, inSmm ? p.tables ().smst () : nullptr);
    EXPECT_EQ (base->InSmm (base, nullptr), EFI_INVALID_PARAMETER);
  }
}

// ---------------------------------------------------------------------------------------------
// Events

std::vector<std::pair<int, EFI_TPL>> gEventOrder;

void EFIAPI
noteEvent (EFI_EVENT event, void *context)
{
  // The context is a small number carried in the pointer, not an address, and must never be
  // dereferenced.
  int id = (int)(intptr_t)context;
  gEventOrder.push_back ({ id, Platform::current ().events ().find (event)->tpl });
  if (id == 2) {
    Platform::current ().tables ().bootServices ()->CloseEvent (event);  // closes itself
  }
  if (id == 1) {
    // Index 4 is the event with id 4, because the test creates its events in id order and closed
    // ones keep their place in this list. Adding an event earlier in the test would shift the
    // index.
    Platform::current ().tables ().bootServices ()->CloseEvent (Platform::current ().events ().all ()[4].get ());  // closes a later one
  }
}

TEST (Events, GroupSignalRunsLiveMembersByTplAndToleratesClosing)
{
  Platform p;
  gEventOrder.clear ();
  EFI_BOOT_SERVICES *bs = p.tables ().bootServices ();
  EFI_EVENT e[6];
  ASSERT_EQ (bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, noteEvent, (void *)0, &gEfiEventExitBootServicesGuid, &e[0]), EFI_SUCCESS);
  ASSERT_EQ (bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, noteEvent, (void *)1, &gEfiEventExitBootServicesGuid, &e[1]), EFI_SUCCESS);
  ASSERT_EQ (bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, noteEvent, (void *)2, &gEfiEventExitBootServicesGuid, &e[2]), EFI_SUCCESS);
  // Belongs to another group, so the signal must neither run it nor count it.
  ASSERT_EQ (bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_NOTIFY, noteEvent, (void *)3, &gEfiEventVirtualAddressChangeGuid, &e[3]), EFI_SUCCESS);
  ASSERT_EQ (bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, noteEvent, (void *)4, &gEfiEventExitBootServicesGuid, &e[4]), EFI_SUCCESS);
  // Created by type and without a group GUID, yet expected to run with the exit boot services
  // group.
  ASSERT_EQ (bs->CreateEvent (EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, noteEvent, (void *)5, &e[5]), EFI_SUCCESS);
  // Closed before the signal, while events 2 and 4 are closed during it; the run has to cope with
  // both.
  ASSERT_EQ (bs->CloseEvent (e[0]), EFI_SUCCESS);

  // Event 1 runs first for its higher TPL and closes 4, which is then skipped. Event 2 runs and
  // closes itself, and 5 still runs after it, so three are counted.
  EXPECT_EQ (p.events ().signalGroup (gEfiEventExitBootServicesGuid), 3u);
  std::vector<std::pair<int, EFI_TPL>> expected = { { 1, TPL_NOTIFY }, { 2, TPL_CALLBACK }, { 5, TPL_CALLBACK } };
  EXPECT_EQ (gEventOrder, expected) << "higher TPL first, creation order within one; closed ones skipped";
  EXPECT_EQ (p.events ().live ().size (), 3u) << "events 1, 3 and 5";
  EXPECT_TRUE (p.log ().faults ().empty ()) << p.log ().faultText ();

  // Named only now, after the group signal has been shown to leave no faults.
  simtest::ExpectPlatformFaults ({ FaultKind::UnknownEvent });
  EXPECT_EQ (bs->CloseEvent (e[2]), EFI_INVALID_PARAMETER) << "already closed";
  EXPECT_EQ (bs->CloseEvent ((EFI_EVENT)&expected), EFI_INVALID_PARAMETER) << "never created";
  EXPECT_EQ (faultCount (p, FaultKind::UnknownEvent), 2u);
}

TEST (Events, CreateRefusesInconsistentRequests)
{
  Platform p;
  EFI_BOOT_SERVICES *bs = p.tables ().bootServices ();
  EFI_EVENT e = (EFI_EVENT)1;
  EXPECT_EQ (bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, nullptr, nullptr, &gEfiEventExitBootServicesGuid, &e), EFI_INVALID_PARAMETER);
  EXPECT_EQ (e, nullptr);
  EXPECT_EQ (bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_APPLICATION, noteEvent, nullptr, nullptr, &e), EFI_INVALID_PARAMETER);
  EXPECT_EQ (bs->CreateEventEx (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT, TPL_CALLBACK, noteEvent, nullptr, nullptr, &e), EFI_INVALID_PARAMETER);
  EXPECT_EQ (bs->CreateEventEx (EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_CALLBACK, noteEvent, nullptr, &gEfiEventExitBootServicesGuid, &e), EFI_INVALID_PARAMETER);
  EXPECT_TRUE (p.log ().faults ().empty ()) << "inconsistent requests are answered, not misuse";
  simtest::ExpectPlatformFaults ({ FaultKind::Misuse });
  EXPECT_EQ (bs->CreateEventEx (EVT_NOTIFY_SIGNAL, TPL_CALLBACK, noteEvent, nullptr, nullptr, nullptr), EFI_INVALID_PARAMETER);
  ASSERT_EQ (p.log ().faults ().size (), 1u);
  EXPECT_EQ (p.log ().faults ()[0].message, "gBS->CreateEventEx with a null event pointer");
  EXPECT_TRUE (p.events ().all ().empty ());
}

// ---------------------------------------------------------------------------------------------
// Tables, traps, log and fault plan

TEST (Tables, EveryEntryIsCallableAndUnimplementedOnesTrap)
{
  Platform p;
  // No table slot is left null: the image can never jump to address 0 through a table.
  auto slots = [] (const void *table, size_t bytes) {
    // Treats what follows the header as an array of 8-byte pointers, which fits these tables on a
    // 64-bit build. Copying the bytes avoids naming each member, so a newly added slot is covered
    // as well.
    std::vector<void *> out ((bytes - sizeof (EFI_TABLE_HEADER)) / 8);
    std::memcpy (out.data (), (const uint8_t *)table + sizeof (EFI_TABLE_HEADER), out.size () * 8);
    return out;
  };
  auto bs = slots (p.tables ().bootServices (), sizeof (EFI_BOOT_SERVICES));
  for (size_t i = 0; i < bs.size (); i++) {
    EXPECT_NE (bs[i], nullptr) << "boot service slot " << i;
  }
  auto rt = slots (p.tables ().runtimeServices (), sizeof (EFI_RUNTIME_SERVICES));
  for (size_t i = 0; i < rt.size (); i++) {
    EXPECT_NE (rt[i], nullptr) << "runtime service slot " << i;
  }
  EXPECT_EQ (p.tables ().systemTable ()->BootServices, p.tables ().bootServices ());
  EXPECT_EQ (p.tables ().systemTable ()->RuntimeServices, p.tables ().runtimeServices ());

  using Trap = EFI_STATUS (EFIAPI *) ();
  simtest::ExpectPlatformFaults ({ FaultKind::UnimplementedService });
  // The traps are called without arguments, whatever parameters the real service takes, because
  // they report a name and return a fixed status.
  EXPECT_EQ (((Trap)p.tables ().bootServices ()->LocateHandleBuffer) (), EFI_UNSUPPORTED);
  EXPECT_EQ (((Trap)p.tables ().runtimeServices ()->SetVariable) (), EFI_UNSUPPORTED);
  EXPECT_EQ (((Trap)p.tables ().smst ()->SmmAllocatePages) (), EFI_UNSUPPORTED);
  auto traps = p.log ().faultsOf (FaultKind::UnimplementedService);
  ASSERT_EQ (traps.size (), 3u);
  EXPECT_EQ (traps[0].message, "unimplemented service gBS->LocateHandleBuffer called");
  EXPECT_EQ (traps[1].message, "unimplemented service gRT->SetVariable called");
  EXPECT_EQ (traps[2].message, "unimplemented service gSmst->SmmAllocatePages called");
  // A trapped call is logged as a call as well as a fault, so it takes part in the order of calls.
  EXPECT_EQ (p.log ().callNames (), (std::vector<std::string>{ "gBS->LocateHandleBuffer", "gRT->SetVariable", "gSmst->SmmAllocatePages" }));

  // Components get the same traps for their own members.
  void *member = sim::unimplementedEntry ("Fv2->GetVolumeAttributes");
  // One name gives one address and another name a different one, so the address entered is enough
  // to tell which member was called.
  EXPECT_EQ (member, sim::unimplementedEntry ("Fv2->GetVolumeAttributes"));
  EXPECT_NE (member, sim::unimplementedEntry ("Fv2->SetVolumeAttributes"));
  EXPECT_EQ (((Trap)member) (), EFI_UNSUPPORTED);
  EXPECT_EQ (p.log ().faults ().back ().message, "unimplemented service Fv2->GetVolumeAttributes called");
}

TEST (CallLog, RecordsNamesArgumentsAndStatusInOrder)
{
  Platform p;
  void *found = nullptr;
  p.tables ().bootServices ()->LocateProtocol (&gEfiSmmBase2ProtocolGuid, nullptr, &found);
  p.tables ().bootServices ()->LocateProtocol (&gCheckpointListGuid, nullptr, &found);
  // Has no known name, so its text falls back to the digits. The first two of the last eight bytes
  // form their own group, giving 0102-030405060708.
  EFI_GUID unknown = { 0x12345678, 0x9ABC, 0xDEF0, { 1, 2, 3, 4, 5, 6, 7, 8 } };
  p.tables ().smst ()->SmmLocateProtocol (&unknown, nullptr, &found);
  ASSERT_EQ (p.log ().calls ().size (), 3u);
  const sim::CallRecord &first = p.log ().calls ()[0];
  EXPECT_EQ (first.seq, 1u);
  EXPECT_EQ (first.name, "gBS->LocateProtocol");
  ASSERT_EQ (first.args.size (), 3u);
  EXPECT_EQ (first.service, sim::Service::BsLocateProtocol);
  EXPECT_TRUE (first.args[0].is (gEfiSmmBase2ProtocolGuid)) << "GUIDs are kept by value";
  EXPECT_TRUE (first.args[1].isNull ());
  EXPECT_EQ (first.args[2].value, (uint64_t)(uintptr_t)&found);
  EXPECT_EQ (first.args[0].text (), "gEfiSmmBase2ProtocolGuid");
  EXPECT_EQ (first.args[1].text (), "NULL");
  EXPECT_EQ (first.status, EFI_SUCCESS);
  EXPECT_EQ (p.log ().calls ()[1].status, EFI_NOT_FOUND);
  EXPECT_TRUE (p.log ().calls ()[2].args[0].is (unknown));
  EXPECT_EQ (p.log ().calls ()[2].args[0].text (), "12345678-9ABC-DEF0-0102-030405060708");
  // Compares only the first 59 characters, which end inside the GUID, because the pointer printed
  // later differs from run to run.
  EXPECT_EQ (p.log ().calls ()[2].text ().substr (0, 59), "#3 gSmst->SmmLocateProtocol(12345678-9ABC-DEF0-0102-0304050");
  EXPECT_NE (p.log ().calls ()[1].text ().find (") = EFI_NOT_FOUND"), std::string::npos) << p.log ().calls ()[1].text ();
}

// A long run keeps the newest records in bounded memory; counts, numbering and the fault plan stay exact.
TEST (CallLog, KeepsTheNewestRecordsAndExactCountsOverALongRun)
{
  Platform p;
  p.log ().setLimit (100);
  // Call 900 comes long after the first records have been dropped, so the plan can only hit it by
  // keeping its own count and not by counting the records left.
  p.log ().failNth (sim::Service::BsLocateProtocol, 900, EFI_DEVICE_ERROR);
  void *found = nullptr;
  for (int i = 0; i < 1000; ++i) {
    p.tables ().bootServices ()->LocateProtocol (&gEfiSmmBase2ProtocolGuid, nullptr, &found);
  }
  // A note takes up a record but no call number: 1000 lookups, the note and one more lookup make
  // 1002 records, while the last call is number 1001.
  p.log ().note ("end");
  p.tables ().smst ()->SmmLocateProtocol (&gCheckpointListGuid, nullptr, &found);

  const auto &kept = p.log ().calls ();
  ASSERT_GE (kept.size (), 100u);
  // The log may run somewhat over its limit of 100, so old records can be dropped in batches.
  EXPECT_LT (kept.size (), 150u);
  EXPECT_EQ (p.log ().dropped () + kept.size (), 1002u) << "every record is kept or counted as dropped";
  EXPECT_EQ (kept.back ().seq, 1001u);
  EXPECT_EQ (kept.back ().name, "gSmst->SmmLocateProtocol");
  EXPECT_TRUE (kept.back ().completed);
  // Stops before the last two records, the note and the final lookup, as the note does not follow
  // the numbering of calls.
  for (size_t i = 1; i + 2 < kept.size (); ++i) {
    ASSERT_EQ (kept[i].seq, kept[i - 1].seq + 1) << "the newest records, none skipped";
  }
  EXPECT_EQ (p.log ().countCalls (sim::Service::BsLocateProtocol), 1000u);
  EXPECT_EQ (p.log ().countCalls (sim::Service::Note), 1u);
  EXPECT_EQ (p.log ().callCount (), 1001u);
  // Rule 0 is the first one added, and it must have fired exactly once in the 1000 calls.
  EXPECT_EQ (p.log ().ruleHits (0), 1u);
  ASSERT_GE (kept.size (), 103u);
  // Counting back from the end, size - 1 is call 1001, size - 2 the note and size - 3 call 1000,
  // so size - 103 is call 900.
  EXPECT_EQ (kept[kept.size () - 103].status, EFI_DEVICE_ERROR) << "call 900 failed: " << kept[kept.size () - 103].text ();

  p.log ().clear ();
  EXPECT_TRUE (p.log ().calls ().empty ());
  EXPECT_EQ (p.log ().countCalls (sim::Service::BsLocateProtocol), 0u) << "counts start again after clearLog";
  // Cleared records count as dropped, so the total now covers all 1002.
  EXPECT_EQ (p.log ().dropped (), 1002u);
}

TEST (FaultPlan, FailsTheChosenCallsAndOnlyThose)
{
  Platform p;
  // This rule counts calls of one service, while the next counts calls of all services together.
  // The second allocation is call 2, and the fifth call overall is the second lookup, so the two
  // rules never meet on one call.
  p.log ().failNth ("gSmst->SmmAllocatePool", 2, EFI_OUT_OF_RESOURCES);
  p.log ().failCall (5, EFI_DEVICE_ERROR);
  EFI_SMM_SYSTEM_TABLE2 *smst = p.tables ().smst ();
  void *b[4] = {};
  EXPECT_EQ (smst->SmmAllocatePool (EfiRuntimeServicesData, 8, &b[0]), EFI_SUCCESS);
  b[1] = (void *)1;
  EXPECT_EQ (smst->SmmAllocatePool (EfiRuntimeServicesData, 8, &b[1]), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (b[1], nullptr) << "a failed allocation hands back null";
  EXPECT_EQ (smst->SmmAllocatePool (EfiRuntimeServicesData, 8, &b[2]), EFI_SUCCESS);
  void *found;
  EXPECT_EQ (smst->SmmLocateProtocol (&gEfiSmmCpuProtocolGuid, nullptr, &found), EFI_SUCCESS);
  EXPECT_EQ (smst->SmmLocateProtocol (&gEfiSmmCpuProtocolGuid, nullptr, &found), EFI_DEVICE_ERROR) << "5th call overall";
  EXPECT_EQ (smst->SmmLocateProtocol (&gEfiSmmCpuProtocolGuid, nullptr, &found), EFI_SUCCESS);
  // Only b[0] and b[2] hold buffers.
  EXPECT_EQ (p.memory ().liveAllocations ().size (), 2u) << "the injected failure allocated nothing";
  std::vector<bool> injected;
  for (const sim::CallRecord &r : p.log ().calls ()) {
    injected.push_back (r.injected.has_value ());
  }
  EXPECT_EQ (injected, (std::vector<bool>{ false, true, false, false, true, false }));

  // From the n-th on, and a status replaced after the body ran.
  p.log ().clearFaultPlan ();
  // This service has not been called yet in the test, so its first call succeeds and each one from
  // the second on fails.
  p.log ().failFrom ("gBS->AllocatePool", 2, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (p.tables ().bootServices ()->AllocatePool (EfiBootServicesData, 8, &b[3]), EFI_SUCCESS);
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ (p.tables ().bootServices ()->AllocatePool (EfiBootServicesData, 8, &b[3]), EFI_OUT_OF_RESOURCES);
  }
  // The final true lets the service do its work and then replaces its status, unlike the earlier
  // rules, which kept the allocation from happening.
  p.log ().failNth ("gBS->InstallProtocolInterface", 1, ENCODE_WARNING (9), true);
  EFI_HANDLE h = nullptr;
  int iface;
  EXPECT_EQ (p.tables ().bootServices ()->InstallProtocolInterface (&h, &gCheckpointListGuid, EFI_NATIVE_INTERFACE, &iface), ENCODE_WARNING (9));
  EXPECT_EQ (p.protocols ().boot ().find (gCheckpointListGuid), &iface) << "the body ran";
}

TEST (ConfigurationTable, AddReplaceRemove)
{
  Platform p;
  int a, b;
  p.tables ().setConfigurationTable (gEfiHobListGuid, &a);
  p.tables ().setConfigurationTable (gCheckpointListGuid, &b);
  // Setting a GUID that is already present changes its pointer in place: the count stays 2 and the
  // entry remains at index 0.
  p.tables ().setConfigurationTable (gEfiHobListGuid, &b);
  // Fetched once and read again after the removal, so the changes have to appear in this same
  // system table.
  EFI_SYSTEM_TABLE *st = p.tables ().systemTable ();
  ASSERT_EQ (st->NumberOfTableEntries, 2u);
  EXPECT_TRUE (sim::sameGuid (st->ConfigurationTable[0].VendorGuid, gEfiHobListGuid));
  EXPECT_EQ (st->ConfigurationTable[0].VendorTable, &b);
  // A null table removes the entry, and the remaining one must move down to index 0, since readers
  // walk the array up to NumberOfTableEntries.
  p.tables ().setConfigurationTable (gEfiHobListGuid, nullptr);
  ASSERT_EQ (st->NumberOfTableEntries, 1u);
  EXPECT_TRUE (sim::sameGuid (st->ConfigurationTable[0].VendorGuid, gCheckpointListGuid));
}

}  // namespace

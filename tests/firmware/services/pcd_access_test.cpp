// PCD access: where the library decides it runs, which instance serves Get64, and the pointer
// conversion at the switch to virtual addresses.
#include "config/FlashDeviceMap.h"
#include "config/Variable.h"
#include "services/CheckpointList.h"
#include "services/PcdAccess.h"
#include "sim/config/checkpoint_list.h"
#include "sim/config/flash_map.h"
#include "sim/config/lifecycle.h"
#include "sim/config/pcd.h"
#include "sim/config/variables.h"
#include "sim/core/call_log.h"
#include "sim/core/protocols.h"
#include "sim/robustness/output_faults.h"
#include "sim/core/events.h"
#include "sim/core/components.h"
#include "sim/core/guard.h"
#include "sim/core/tables.h"
#include "sim/core/names.h"
#include "support/firmware_fixture.h"

#include "Guids.h"

namespace config_test {

using simtest::ConfigFixture;
using simtest::Setting;
using simtest::settingName;
namespace {

// The tests drive PcdAccessConstructor, GetPiPcdInstance, GetPcd64 and PcdAccessDestructor on a
// simulated platform and judge them by status, by the library's global pointers and by the
// platform's call log. A test starts the platform with a setting, prepares the PCD instances or
// faults it needs, and then constructs. That order matters because the constructor does its own
// lookups, and some faults are aimed at a call by its position in the log. Reads that could go
// through a null or junk pointer run under the platform's guard, which reports whether the call
// returned.
constexpr EFI_GUID kSpace = { 0x11112222, 0x3333, 0x4444, { 1, 2, 3, 4, 5, 6, 7, 8 } };

class PcdAccess : public ConfigFixture {
 protected:
  // An image handle carrying a loaded image protocol of the given code type.
  EFI_HANDLE imageOfType (EFI_MEMORY_TYPE codeType)
  {
    // install is given this object's address and the constructor reads it after the helper has
    // returned, so it belongs to the platform's components; a local would be gone by then.
    auto &image = platform ().components ().own<EFI_LOADED_IMAGE_PROTOCOL> ();
    image.ImageCodeType = codeType;
    return platform ().protocols ().boot ().install (gEfiLoadedImageProtocolGuid, &image);
  }
  EFI_STATUS construct (EFI_HANDLE image) { return PcdAccessConstructor (image, platform ().tables ().systemTable ()); }
};

TEST_F (PcdAccess, InSmmKeepsTheSmmTableAndCreatesNoEvent)
{
  Start (Setting::InSmm);
  sim::installPcd (platform ());
  // Runtime code is the type that gets an event outside SMM, so the zero count below is due to
  // running in SMM and not to the image type.
  EFI_HANDLE image = imageOfType (EfiRuntimeServicesCode);

  EXPECT_EQ (construct (image), EFI_SUCCESS);
  EXPECT_EQ (mPcdSmst, platform ().tables ().smst ());
  EXPECT_EQ (mPiPcdProtocol, sim::bootPcd (platform ()));
  EXPECT_NE (mPcdProtocol, nullptr);
  EXPECT_NE (mPcdInfoProtocol, nullptr);
  EXPECT_NE (mPiPcdInfoProtocol, nullptr);
  EXPECT_EQ (platform ().log ().countCalls ("gBS->CreateEventEx"), 0u);
  EXPECT_EQ (mPcdAddressChangeEvent, nullptr);

  // The destructor has to succeed with a null event and skip CloseEvent.
  EXPECT_EQ (PcdAccessDestructor (image, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_EQ (platform ().log ().countCalls ("gBS->CloseEvent"), 0u);
}

TEST_F (PcdAccess, GetSmstLocationFailureIsTheConstructorsResult)
{
  Start (Setting::InSmm);
  // Only the first GetSmstLocation call fails. Its status has to come back from the constructor
  // unchanged, neither swallowed nor replaced.
  platform ().log ().failNth ("SmmBase2->GetSmstLocation", 1, EFI_ACCESS_DENIED);
  EXPECT_EQ (construct (imageOfType (EfiRuntimeServicesCode)), EFI_ACCESS_DENIED);
}

// Outside SMM only runtime code follows the virtual-address change.
struct OutsideCase {
  // Used to start the platform unless warningFromLocate is set, in which case the test starts with
  // InSmm whatever this holds.
  Setting setting;
  bool warningFromLocate;  // SMM Base2 found, but with a warning: still outside SMM, InSmm not asked
  EFI_MEMORY_TYPE codeType;
  // Decides both halves of the event's life: whether the constructor creates it and whether the
  // destructor makes one CloseEvent call or none.
  bool expectEvent;
};

class PcdAccessOutsideSmm : public PcdAccess, public ::testing::WithParamInterface<OutsideCase> {};

TEST_P (PcdAccessOutsideSmm, AddressChangeEventOnlyForRuntimeCode)
{
  const OutsideCase &c = GetParam ();
  // A warning case starts from a platform that would answer InSmm TRUE.
  Start (c.warningFromLocate ? Setting::InSmm : c.setting);
  sim::installPcd (platform ());
  EFI_HANDLE image = imageOfType (c.codeType);
  // The warning is not an error code, so a check with EFI_ERROR would let it pass. The case shows
  // that this constructor accepts SMM Base2 only on exact EFI_SUCCESS.
  if (c.warningFromLocate) {
    // The fifth boot-services lookup is the SMM Base2 one (after the four PCD protocols).
    platform ().log ().failNth ("gBS->LocateProtocol", 5, EFI_WARN_UNKNOWN_GLYPH, true);
  }

  EXPECT_EQ (construct (image), EFI_SUCCESS);
  EXPECT_EQ (mPcdSmst, nullptr);
  // InSmm is asked once when the protocol is found cleanly and answers FALSE. With NoSmmBase2
  // there is nothing to ask, and in the warning row the lookup is rejected first, so both expect
  // 0.
  EXPECT_EQ (platform ().log ().countCalls ("SmmBase2->InSmm"), c.setting == Setting::InSmmFalse && !c.warningFromLocate ? 1u : 0u);
  EXPECT_EQ (platform ().log ().countCalls ("SmmBase2->GetSmstLocation"), 0u);
  // Fatal on a mismatch, because the checks below look the event up by this handle and read its
  // record.
  ASSERT_EQ (mPcdAddressChangeEvent != nullptr, c.expectEvent);
  if (c.expectEvent) {
    const sim::EventRecord *event = platform ().events ().find (mPcdAddressChangeEvent);
    ASSERT_NE (event, nullptr);
    EXPECT_EQ (event->type, EVT_NOTIFY_SIGNAL);
    EXPECT_EQ (event->tpl, (EFI_TPL)TPL_NOTIFY);
    EXPECT_EQ (event->notify, &ConvertPcdPointers);
    ASSERT_TRUE (event->group.has_value ());
    // The event is a plain notify-signal event, so membership of this group is what ties it to the
    // address change; without the group ConvertPcdPointers would not run at the switch.
    EXPECT_TRUE (sim::sameGuid (*event->group, gEfiEventVirtualAddressChangeGuid));
  }

  EXPECT_EQ (PcdAccessDestructor (image, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_EQ (platform ().log ().countCalls ("gBS->CloseEvent"), c.expectEvent ? 1u : 0u);
  // The global still holds the handle after the destructor, and the record stays findable once
  // closed, so the flag can be read here.
  if (c.expectEvent) EXPECT_TRUE (platform ().events ().find (mPcdAddressChangeEvent)->closed);
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

INSTANTIATE_TEST_SUITE_P (, PcdAccessOutsideSmm,
                          ::testing::Values (OutsideCase{ Setting::NoSmmBase2, false, EfiRuntimeServicesCode, true },
                                             OutsideCase{ Setting::NoSmmBase2, false, EfiBootServicesCode, false },
                                             OutsideCase{ Setting::InSmmFalse, false, EfiRuntimeServicesCode, true },
                                             OutsideCase{ Setting::InSmmFalse, false, EfiBootServicesCode, false },
                                             OutsideCase{ Setting::InSmm, true, EfiRuntimeServicesCode, true }),
                          [] (const ::testing::TestParamInfo<OutsideCase> &info) {
                            // Test names must be unique within the suite. Rows sharing a setting
                            // differ in code type, hence the Runtime or Boot suffix, while the
                            // warning row gets a fixed name because its setting alone would
                            // suggest a normal InSmm run.
                            const OutsideCase &c = info.param;
                            if (c.warningFromLocate) return std::string ("LocateWarning");
                            return std::string (settingName (c.setting)) + (c.codeType == EfiRuntimeServicesCode ? "Runtime" : "Boot");
                          });

TEST_F (PcdAccess, CreateEventExFailureIsTheConstructorsResult)
{
  // Being outside SMM with a runtime image is the combination that reaches CreateEventEx; in SMM
  // or with boot code the armed failure would never be hit.
  Start (Setting::NoSmmBase2);
  platform ().log ().failNth ("gBS->CreateEventEx", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (construct (imageOfType (EfiRuntimeServicesCode)), EFI_OUT_OF_RESOURCES);
}

TEST_F (PcdAccess, VirtualAddressChangeMovesTheBootSidePointersOnly)
{
  sim::PlatformOptions options = optionsFor (Setting::InSmmFalse);
  // The offset is 4 GiB, so a pointer such as 0x7F001000 has to become 0x17F001000. A conversion
  // that kept only the low 32 bits would leave it unchanged and fail the comparisons. It is set
  // before Start, which receives the options.
  options.virtualAddressOffset = 0x100000000;
  Start (options);
  sim::installPcd (platform ());
  ASSERT_EQ (construct (imageOfType (EfiRuntimeServicesCode)), EFI_SUCCESS);

  // The old values are saved first because the conversion overwrites the globals in place.
  auto *const pcd = mPcdProtocol;
  auto *const piPcd = mPiPcdProtocol;
  auto *const info = mPcdInfoProtocol;
  auto *const piInfo = mPiPcdInfoProtocol;
  // All four must be set, otherwise the comparisons with moved addresses and the count of four
  // conversions would not mean what they say.
  ASSERT_TRUE (pcd && piPcd && info && piInfo);
  // The SMM-side pointers must keep their values whatever they hold.
  mSmmPiPcdProtocol = sim::smmPcd (platform ());
  // Construction outside SMM leaves mPcdSmst null. A real address is planted so that a pointer
  // left alone can be told from one that was converted.
  auto *const smst = mPcdSmst = platform ().tables ().smst ();

  EXPECT_EQ (sim::signalVirtualAddressChange (platform ()), 1u);
  // The cast to a byte pointer makes the offset count bytes; adding it to a typed pointer would
  // scale it by the structure size.
  const auto moved = [&] (const void *p) { return (const void *)((const uint8_t *)p + options.virtualAddressOffset); };
  EXPECT_EQ ((const void *)mPcdProtocol, moved (pcd));
  EXPECT_EQ ((const void *)mPiPcdProtocol, moved (piPcd));
  EXPECT_EQ ((const void *)mPcdInfoProtocol, moved (info));
  EXPECT_EQ ((const void *)mPiPcdInfoProtocol, moved (piInfo));
  EXPECT_EQ (mSmmPiPcdProtocol, sim::smmPcd (platform ()));
  EXPECT_EQ (mPcdSmst, smst);
  // One conversion for each boot-side pointer; a fifth would mean that an SMM-side pointer was
  // touched.
  EXPECT_EQ (platform ().log ().countCalls ("gRT->ConvertPointer"), 4u);
}

TEST_F (PcdAccess, SmmInstancePreferredAndCachedOnceFound)
{
  Start (Setting::InSmm);
  // The boot-services instance is present from the start, while the SMM one is held back until
  // installSmmPcd below.
  sim::installPcd (platform (), { sim::Presence::Installed, sim::Presence::Later, false });
  ASSERT_EQ (construct (nullptr), EFI_SUCCESS);
  sim::pcdDatabase (platform ()).set64 (kSpace, 7, 0x1122334455667788ULL);

  // No SMM instance yet: every call looks again, and the boot-services instance serves meanwhile.
  EXPECT_EQ (GetPiPcdInstance (), sim::bootPcd (platform ()));
  EXPECT_EQ (GetPcd64 (&kSpace, 7), 0x1122334455667788ULL);
  // GetPiPcdInstance and GetPcd64 each made one SMM lookup, so a miss is not remembered. Get64 was
  // called once, as GetPiPcdInstance only hands back the instance.
  EXPECT_EQ (platform ().log ().countCalls ("gSmst->SmmLocateProtocol"), 2u);
  EXPECT_EQ (platform ().log ().countCalls ("Pcd->Get64"), 1u);

  sim::installSmmPcd (platform ());
  // Both instances give the same value for this token, so the value cannot show which one served;
  // the SmmPcd->Get64 count below does.
  EXPECT_EQ (GetPcd64 (&kSpace, 7), 0x1122334455667788ULL);
  EXPECT_EQ (GetPiPcdInstance (), sim::smmPcd (platform ()));
  // The third lookup is the one GetPcd64 just made. It found the instance, and GetPiPcdInstance
  // then used the cached pointer without a fourth.
  EXPECT_EQ (platform ().log ().countCalls ("gSmst->SmmLocateProtocol"), 3u);
  EXPECT_EQ (platform ().log ().countCalls ("SmmPcd->Get64"), 1u);
  // Kept after the count checks because this read adds another Get64 call.
  EXPECT_EQ (GetPcd64 (&kSpace, 8), 0u);  // a token the database does not hold
}

TEST_F (PcdAccess, BootInstanceLookedUpUntilFoundThenCached)
{
  Start (Setting::NoSmmBase2);
  ASSERT_EQ (construct (nullptr), EFI_SUCCESS);
  // The constructor makes LocateProtocol calls of its own, so the later counts are taken relative
  // to this baseline.
  const size_t afterConstructor = platform ().log ().countCalls ("gBS->LocateProtocol");

  // No instance at all: 0, no call through a null pointer.
  const sim::RunResult run = platform ().guard ().run ([] { return GetPcd64 (&kSpace, 1); });
  ASSERT_TRUE (run.returned ()) << run.message;
  EXPECT_EQ (run.value, 0u);
  EXPECT_EQ (GetPiPcdInstance (), nullptr);
  // One lookup from GetPcd64 and one from GetPiPcdInstance: while nothing is found, each request
  // asks again.
  EXPECT_EQ (platform ().log ().countCalls ("gBS->LocateProtocol"), afterConstructor + 2);

  sim::installBootPcd (platform ());
  sim::pcdDatabase (platform ()).set64 (kSpace, 1, 42);
  EXPECT_EQ (GetPcd64 (&kSpace, 1), 42u);
  EXPECT_EQ (GetPcd64 (&kSpace, 1), 42u);
  // Only the first of the two reads adds a lookup, taking the total from +2 to +3; the second uses
  // the cached instance.
  EXPECT_EQ (platform ().log ().countCalls ("gBS->LocateProtocol"), afterConstructor + 3);
}

// Lookups that fail and leave junk in the interface pointer: nothing is called through what they
// wrote, and the next read asks again.
TEST_F (PcdAccess, FailedLookupsLeavingJunkServeNothingAndAreAskedAgain)
{
  Start (Setting::InSmm);
  auto junkAt = [&] (uint64_t seq, sim::Service service) {
    sim::OutputFault junk = sim::junkOnError (service, EFI_DEVICE_ERROR);
    // seq is an absolute position in the call log, so the junk hits that single call and later
    // calls to the same service behave normally.
    junk.seq = seq;
    sim::armOutputFault (platform (), junk);
  };
  // Read after Start and with no logged call before construct, so start + 1 to start + 4 are
  // exactly the constructor's first four calls.
  const uint64_t start = platform ().log ().callCount ();
  for (uint64_t k = 1; k <= 4; k++) {
    junkAt (start + k, sim::Service::BsLocateProtocol);  // the four PCD protocols, in their order
  }
  // Failed PCD lookups do not fail construction; the constructor goes on to find out whether it
  // runs in SMM.
  ASSERT_EQ (construct (nullptr), EFI_SUCCESS);
  EXPECT_EQ (mPcdProtocol, nullptr);
  EXPECT_EQ (mPiPcdProtocol, nullptr);
  EXPECT_EQ (mPcdInfoProtocol, nullptr);
  EXPECT_EQ (mPiPcdInfoProtocol, nullptr);

  // Taken again because the constructor has advanced the log. The read tries the SMM database
  // first and then falls back to boot services, which gives read + 1 and read + 2.
  const uint64_t read = platform ().log ().callCount ();
  junkAt (read + 1, sim::Service::SmstSmmLocateProtocol);
  junkAt (read + 2, sim::Service::BsLocateProtocol);
  const sim::RunResult run = platform ().guard ().run ([] { return GetPcd64 (&kSpace, 1); });
  ASSERT_TRUE (run.returned ()) << run.message;
  EXPECT_EQ (run.value, 0u);
  EXPECT_EQ (platform ().log ().callCount (), read + 2);  // the two lookups, nothing through their junk

  sim::installPcd (platform ());
  sim::pcdDatabase (platform ()).set64 (kSpace, 1, 42);
  const sim::RunResult again = platform ().guard ().run ([] { return GetPcd64 (&kSpace, 1); });
  ASSERT_TRUE (again.returned ()) << again.message;
  EXPECT_EQ (again.value, 42u);
  // One lookup that failed with junk and one that found the instance; had the junk been cached,
  // there would be no second.
  EXPECT_EQ (platform ().log ().countCalls ("gSmst->SmmLocateProtocol"), 2u);
  EXPECT_EQ (platform ().log ().countCalls ("SmmPcd->Get64"), 1u);
}

TEST_F (PcdAccess, GetSmstLocationFailingWithJunkLeavesNoSmmTable)
{
  Start (Setting::InSmm);
  sim::installBootPcd (platform ());
  sim::pcdDatabase (platform ()).set64 (kSpace, 1, 42);
  sim::OutputFault junk = sim::junkOnError (sim::Service::SmmBase2GetSmstLocation, EFI_ACCESS_DENIED);
  junk.seq = platform ().log ().callCount () + 7;  // four PCD lookups, SMM Base2, InSmm, GetSmstLocation
  sim::armOutputFault (platform (), junk);
  // The PCD lookups come before GetSmstLocation, so the boot-side instance is already stored when
  // the constructor fails. With mPcdSmst null, the read below goes straight to that instance.
  EXPECT_EQ (construct (nullptr), EFI_ACCESS_DENIED);
  EXPECT_EQ (mPcdSmst, nullptr);
  const sim::RunResult run = platform ().guard ().run ([] { return GetPcd64 (&kSpace, 1); });
  ASSERT_TRUE (run.returned ()) << run.message;
  EXPECT_EQ (run.value, 42u);  // the boot-services instance serves
}

// An event that was not created is not closed, whatever the failed creation wrote.
TEST_F (PcdAccess, FailedEventCreationLeavesNothingToClose)
{
  Start (Setting::InSmmFalse);
  // Swapped in on the boot services table after Start, so the constructor calls a service that
  // fails and still writes to the event output.
  platform ().tables ().bootServices ()->CreateEventEx = simtest::CreateEventExFailingWithJunk;
  EFI_HANDLE image = imageOfType (EfiRuntimeServicesCode);
  EXPECT_EQ (construct (image), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ (mPcdAddressChangeEvent, nullptr);
  // Had the junk stayed in the global, the destructor would pass it to CloseEvent.
  EXPECT_EQ (PcdAccessDestructor (image, platform ().tables ().systemTable ()), EFI_SUCCESS);
  EXPECT_EQ (platform ().log ().countCalls ("gBS->CloseEvent"), 0u);
}

// An instance whose Get64 member is null reads 0; nothing is called through the null member.
TEST_F (PcdAccess, InstanceWithoutGet64ReadsZero)
{
  Start (Setting::InSmm);
  auto &empty = platform ().components ().own<EFI_PCD_PROTOCOL> ();
  // Value-initialising the structure makes all its function members null, Get64 among them.
  empty = {};
  platform ().protocols ().smm ().install (gEfiPcdProtocolGuid, &empty);
  ASSERT_EQ (construct (nullptr), EFI_SUCCESS);
  const sim::RunResult run = platform ().guard ().run ([] { return GetPcd64 (&kSpace, 1); });
  ASSERT_TRUE (run.returned ()) << run.message;
  EXPECT_EQ (run.value, 0u);
  // The instance is still selected and returned; the missing member affects only the read, which
  // yields 0.
  EXPECT_EQ (GetPiPcdInstance (), &empty);
}

}  // namespace
}  // namespace config_test

#include "fuzz_env.h"

#include <sys/mman.h>

#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "config/FlashDeviceMap.h"
#include "format/services.h"
#include "config/Variable.h"
#include "diagnostics/DebugLevel.h"
#include "diagnostics/ReportStatusCode.h"
#include "hook/Int15Hook.h"
#include "services/CheckpointList.h"
#include "services/HobLib.h"
#include "services/MemoryAllocation.h"
#include "services/PcdAccess.h"
#include "services/ServiceTables.h"
#include "support/firmware_state.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
// With AddressSanitizer, touching a poisoned range is reported at the access itself.
#define FUZZ_POISON(p, n)   ASAN_POISON_MEMORY_REGION (p, n)
#define FUZZ_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION (p, n)
#endif
#endif
#ifndef FUZZ_POISON
// Without the sanitizer these only evaluate their arguments, so the red zones are still laid out
// but an overrun into them goes unnoticed.
#define FUZZ_POISON(p, n)   ((void)(p), (void)(n))
#define FUZZ_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace fuzz {

// Never returns, so code behind a call to it is not reached. CloseEvent relies on this and has no
// return at its end.
void
finding (const char *format, ...)
{
  va_list ap;
  va_start (ap, format);
  std::fputs ("FINDING: ", stderr);
  std::vfprintf (stderr, format, ap);
  std::fputc ('\n', stderr);
  va_end (ap);
  std::abort ();
}

// Gives fewer bytes than asked when the input runs out: with 3 left, bytes (8) returns 3. Callers
// have to go by the size of the result.
std::vector<uint8_t>
Input::bytes (size_t n)
{
  size_t take = n < remaining () ? n : remaining ();
  std::vector<uint8_t> out (data_ + pos_, data_ + pos_ + take);
  pos_ += take;
  return out;
}

// The block is exactly as long as the data, so the sanitizer catches a read one byte past the end,
// which a vector's spare capacity could hide. Empty input still gets a block of one byte, because
// malloc (0) may return null, while n_ stays 0.
Exact::Exact (const std::vector<uint8_t> &bytes) : p_ ((uint8_t *)std::malloc (bytes.empty () ? 1 : bytes.size ())), n_ (bytes.size ())
{
  if (!bytes.empty ()) {
    std::memcpy (p_, bytes.data (), bytes.size ());
  }
}

Exact::Exact (size_t size, uint8_t fill) : p_ ((uint8_t *)std::malloc (size ? size : 1)), n_ (size)
{
  std::memset (p_, fill, size);
}

Exact::~Exact () { std::free (p_); }

namespace {

// The SMM pool: a bump arena described to the firmware as its one SMRAM range. Each buffer sits
// between poisoned red zones, and a freed buffer stays poisoned until the next input, so overruns
// and uses after free are caught where they happen.
constexpr size_t kArenaSize = 64u << 20;
// The least distance between two buffers, and between the last buffer and the end of the arena.
constexpr size_t kRedZone = 64;
uint8_t *gArena;
// Offset just past the newest buffer, without the red zone that follows it.
size_t gArenaUsed;
EFI_SMRAM_DESCRIPTOR gSmramRange;

// Null until the first reset (), and replaced by each later one.
Env *gEnv;
EFI_SYSTEM_TABLE gSt;
EFI_BOOT_SERVICES gBs;
EFI_RUNTIME_SERVICES gRt;
EFI_SMM_SYSTEM_TABLE2 gSmmSt;
// gSt points into this vector, so each addition has to refresh that pointer.
std::vector<EFI_CONFIGURATION_TABLE> gConfig;
uint64_t gImageHandleStorage;
// Only the addresses of these elements matter: they are handed out as event handles.
uint64_t gEventStorage[64];
// Does not go down when an event is closed, so a handle is not reused within one input and closing
// it twice is found.
size_t gEventsCreated;
constexpr size_t kHandles = 16;
uint64_t gHandleStorage[kHandles];
size_t gHandlesMade;
// An entry stays in the list after it is cancelled, so indexes and tokens keep their meaning until
// the next reset ().
struct Notification {
  EFI_GUID guid;
  EFI_SMM_NOTIFY_FN function;  // null once cancelled
  void *token;
};
constexpr size_t kRegistrations = 16;
uint64_t gRegistrationStorage[kRegistrations];
std::vector<Notification> gNotifications;
EFI_SMM_STATUS_CODE_PROTOCOL gStatusCode;
EFI_SMM_VARIABLE_PROTOCOL gSmmVariable;
EFI_PCD_PROTOCOL gPcd;

// Sits in slots of many signatures. It reads no arguments and does not return, so the caller's
// signature does not matter.
void EFIAPI
TrapService ()
{
  finding ("a service the firmware has no reason to call was called");
}

// The gBS and gRT entries, one trap each that names its row of the service table (format/services.h),
// which lists them in table order.
template <size_t I>
EFI_STATUS EFIAPI
NamedTrap ()
{
  finding ("%s, a service the firmware has no reason to call, was called", format::kServices[I].Name);
}
template <size_t... I>
constexpr std::array<void *, sizeof...(I)>
makeTraps (std::index_sequence<I...>)
{
  return { (void *)&NamedTrap<I>... };
}
const std::array<void *, format::kServiceCount> kNamedTraps = makeTraps (std::make_index_sequence<format::kServiceCount> ());

template <class T>
void
fillTraps (T &table, size_t firstRow, size_t rows)
{
  static_assert (sizeof (T) % sizeof (void *) == 0);
  FUZZ_CHECK ((sizeof (T) - sizeof (EFI_TABLE_HEADER)) / sizeof (void *) == rows, "a table and the service table disagree on its entries");
  auto **slots = reinterpret_cast<void **> (reinterpret_cast<uint8_t *> (&table) + sizeof (EFI_TABLE_HEADER));
  for (size_t i = 0; i < rows; i++) {
    slots[i] = kNamedTraps[firstRow + i];
  }
}

// Counts attempts on both pools together. failAllocation counts from 1, and 0 means no forced
// failure: with 3, the third attempt fails and the fourth works again.
bool
allocationFails ()
{
  gEnv->allocations++;
  return gEnv->failAllocation != 0 && gEnv->allocations == gEnv->failAllocation;
}

EFI_STATUS EFIAPI
SmmAllocatePool (EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
  FUZZ_CHECK (buffer != nullptr, "SmmAllocatePool with a null result pointer");
  // allocationFails () comes first so that requests refused for their size are counted too. A huge
  // size gets an ordinary error, not a finding, and keeps the sums below from overflowing.
  if (allocationFails () || size > (16u << 20)) {
    *buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  // Leaves at least a red zone and rounds up to 16. The first buffer starts at 64; if it has 10
  // bytes it ends at 74, and the next one starts at (74 + 64 + 15) & ~15 = 144.
  size_t start = (gArenaUsed + kRedZone + 15) & ~(size_t)15;
  FUZZ_CHECK (start + size + kRedZone <= kArenaSize, "SMM arena exhausted within one input");
  // The arena only grows during an input. Freed space is not handed out again, which is what lets
  // it stay poisoned.
  gArenaUsed = start + size;
  FUZZ_UNPOISON (gArena + start, size);
  std::memset (gArena + start, 0xAF, size);  // fresh pool memory is not zero
  *buffer = gArena + start;
  // Keyed by the start address. The red zones keep these apart even for buffers of size zero.
  gEnv->smmLive[(uintptr_t)*buffer] = size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
SmmFreePool (void *buffer)
{
  // Only exact start addresses are in the map, so null, a pointer into a buffer, a second free and
  // a buffer of the other pool all end here.
  auto it = gEnv->smmLive.find ((uintptr_t)buffer);
  FUZZ_CHECK (it != gEnv->smmLive.end (), "SmmFreePool of %p, which the SMM pool did not hand out (or already took back)", buffer);
  // Uses the recorded size, so it has to come before the entry is erased.
  FUZZ_POISON (buffer, it->second);
  gEnv->smmLive.erase (it);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
BootAllocatePool (EFI_MEMORY_TYPE type, UINTN size, void **buffer)
{
  FUZZ_CHECK (buffer != nullptr, "AllocatePool with a null result pointer");
  if (allocationFails () || size > (16u << 20)) {
    *buffer = nullptr;
    return EFI_OUT_OF_RESOURCES;
  }
  *buffer = std::malloc (size ? size : 1);
  // The same filler as in the SMM pool, so code that expects zeroed memory shows up here as well.
  std::memset (*buffer, 0xAF, size);
  gEnv->bootLive[(uintptr_t)*buffer] = size;
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
BootFreePool (void *buffer)
{
  auto it = gEnv->bootLive.find ((uintptr_t)buffer);
  FUZZ_CHECK (it != gEnv->bootLive.end (), "FreePool of %p, which the boot-services pool did not hand out", buffer);
  gEnv->bootLive.erase (it);
  std::free (buffer);
  return EFI_SUCCESS;
}

// The first match wins, so of two interfaces with the same GUID the one added earlier is found. A
// miss also clears the result pointer.
EFI_STATUS
locateIn (const std::vector<std::pair<EFI_GUID, void *>> &db, const EFI_GUID *guid, void **interface)
{
  FUZZ_CHECK (guid != nullptr && interface != nullptr, "protocol lookup with a null GUID or result pointer");
  for (auto &[g, i] : db) {
    if (sameGuid (g, *guid)) {
      *interface = i;
      return EFI_SUCCESS;
    }
  }
  *interface = nullptr;
  return EFI_NOT_FOUND;
}

EFI_STATUS EFIAPI
SmmLocateProtocol (const EFI_GUID *guid, void *, void **interface)
{
  return locateIn (gEnv->smmProtocols, guid, interface);
}

EFI_STATUS EFIAPI
BootLocateProtocol (const EFI_GUID *guid, void *, void **interface)
{
  return locateIn (gEnv->bootProtocols, guid, interface);
}

// An unknown handle is EFI_INVALID_PARAMETER, a GUID the handle does not carry EFI_UNSUPPORTED.
EFI_STATUS EFIAPI
HandleProtocol (EFI_HANDLE handle, const EFI_GUID *guid, void **interface)
{
  FUZZ_CHECK (guid != nullptr && interface != nullptr, "HandleProtocol with a null GUID or result pointer");
  auto it = gEnv->handles.find (handle);
  if (it == gEnv->handles.end ()) {
    *interface = nullptr;
    return EFI_INVALID_PARAMETER;
  }
  // The list lookup says EFI_NOT_FOUND for a missing GUID, which is turned into the answer that
  // fits a known handle.
  return locateIn (it->second, guid, interface) == EFI_SUCCESS ? EFI_SUCCESS : EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI
SmmHandleProtocol (EFI_HANDLE handle, const EFI_GUID *guid, void **interface)
{
  return HandleProtocol (handle, guid, interface);
}

// A null *handle gets a new handle written back; a GUID already on the handle is refused.
EFI_STATUS
installOn (EFI_HANDLE *handle, const EFI_GUID &guid, void *interface)
{
  if (*handle == nullptr) {
    // A slot is used up for good within an input; reset () starts the count over.
    FUZZ_CHECK (gHandlesMade < kHandles, "more than %zu new handles in one input", kHandles);
    *handle = &gHandleStorage[gHandlesMade++];
  }
  // Creates an empty list for a handle seen for the first time, so a handle that the harness made
  // up becomes known here.
  auto &onHandle = gEnv->handles[*handle];
  for (auto &[g, i] : onHandle) {
    if (sameGuid (g, guid)) {
      return EFI_INVALID_PARAMETER;
    }
  }
  onHandle.emplace_back (guid, interface);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
InstallProtocol (EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE, void *interface)
{
  FUZZ_CHECK (handle != nullptr && guid != nullptr, "protocol install with a null handle pointer or GUID");
  EFI_STATUS status = installOn (handle, *guid, interface);
  // Only a successful install reaches the list that LocateProtocol searches, so a refused one
  // leaves no trace there.
  if (status == EFI_SUCCESS) {
    addBootProtocol (*guid, interface);
  }
  return status;
}

EFI_STATUS EFIAPI
SmmInstallProtocol (EFI_HANDLE *handle, const EFI_GUID *guid, EFI_INTERFACE_TYPE, void *interface)
{
  FUZZ_CHECK (handle != nullptr && guid != nullptr, "SMM protocol install with a null handle pointer or GUID");
  EFI_STATUS status = installOn (handle, *guid, interface);
  if (status != EFI_SUCCESS) {
    return status;
  }
  // Comes before the notifications, so that a notified function can already locate the new
  // protocol.
  addSmmProtocol (*guid, interface);
  // Goes by index and reads the size anew each round, because a registration can move the vector's
  // storage. An entry added by a callback for the same GUID is therefore called too.
  for (size_t i = 0; i < gNotifications.size (); i++) {  // a notification may register another
    if (gNotifications[i].function != nullptr && sameGuid (gNotifications[i].guid, *guid)) {
      gNotifications[i].function (guid, interface, *handle);
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
SmmRegisterProtocolNotify (const EFI_GUID *guid, EFI_SMM_NOTIFY_FN function, void **registration)
{
  FUZZ_CHECK (guid != nullptr && registration != nullptr, "SmmRegisterProtocolNotify with a null GUID or registration");
  // A null function means cancel. *registration must then hold the token that the registration
  // gave out, and the GUID must match as well.
  if (function == nullptr) {
    for (Notification &n : gNotifications) {
      if (n.function != nullptr && n.token == *registration && sameGuid (n.guid, *guid)) {
        n.function = nullptr;
        return EFI_SUCCESS;
      }
    }
    return EFI_NOT_FOUND;
  }
  FUZZ_CHECK (gNotifications.size () < kRegistrations, "more than %zu SMM notifications in one input", kRegistrations);
  // The list never shrinks within an input, so its size gives each registration a token of its
  // own. Cancelled entries still count towards the limit.
  void *token = &gRegistrationStorage[gNotifications.size ()];
  gNotifications.push_back ({ *guid, function, token });
  *registration = token;
  return EFI_SUCCESS;
}

// The notify function is ignored: events are only tracked as open or closed and are not signalled.
EFI_STATUS EFIAPI
CreateEventEx (UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const void *, const EFI_GUID *, EFI_EVENT *event)
{
  FUZZ_CHECK (event != nullptr, "CreateEventEx with a null event pointer");
  FUZZ_CHECK (gEventsCreated < 64, "more than 64 events in one input");
  *event = &gEventStorage[gEventsCreated++];
  gEnv->liveEvents.push_back (*event);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
CloseEvent (EFI_EVENT event)
{
  for (auto it = gEnv->liveEvents.begin (); it != gEnv->liveEvents.end (); ++it) {
    if (*it == event) {
      gEnv->liveEvents.erase (it);
      return EFI_SUCCESS;
    }
  }
  finding ("CloseEvent of %p, which is not an open event", event);
}

// Returns a pointer into the Env's list, good only until variables are added or removed. Name and
// GUID both have to match.
Variable *
findVariable (const CHAR16 *name, const EFI_GUID *guid)
{
  FUZZ_CHECK (name != nullptr && guid != nullptr, "GetVariable with a null name or GUID");
  std::u16string n (name);
  for (auto &v : gEnv->variables) {
    if (v.name == n && sameGuid (v.guid, *guid)) {
      return &v;
    }
  }
  return nullptr;
}

// GetVariable as a conforming store answers it: the data when it fits, else the size it needs.
EFI_STATUS EFIAPI
GetVariable (const CHAR16 *name, const EFI_GUID *guid, UINT32 *attributes, UINTN *size, void *data)
{
  FUZZ_CHECK (size != nullptr, "GetVariable with a null size pointer");
  Variable *v = findVariable (name, guid);
  if (v == nullptr) {
    return EFI_NOT_FOUND;
  }
  // Applies only to a pure size query, with no buffer and size 0. It lets a harness make that
  // first call fail while a call with a buffer still works.
  if (data == nullptr && *size == 0 && v->queryStatus != 0) {
    return v->queryStatus;
  }
  if (*size < v->data.size ()) {
    *size = v->data.size ();
    // Reports the old size and then grows the variable once. With 10 bytes and growAfterQuery 4,
    // the first call says 10, a second with room for 10 is too small again and says 14, and a
    // third with 14 succeeds.
    if (v->growAfterQuery != 0) {
      v->data.resize (v->data.size () + v->growAfterQuery, 0x47);
      v->growAfterQuery = 0;
    }
    return EFI_BUFFER_TOO_SMALL;
  }
  // Reached only when the claimed size is large enough, so a null buffer is acceptable just for an
  // empty variable.
  FUZZ_CHECK (data != nullptr || v->data.empty (), "GetVariable with room claimed but no buffer");
  if (!v->data.empty ()) {
    std::memcpy (data, v->data.data (), v->data.size ());  // the sanitizers check the claimed room
  }
  *size = v->data.size ();
  if (attributes != nullptr) {
    *attributes = 7;
  }
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI
ReportStatusCode (const EFI_SMM_STATUS_CODE_PROTOCOL *self, EFI_STATUS_CODE_TYPE type, EFI_STATUS_CODE_VALUE value, UINT32,
                  const EFI_GUID *callerId, EFI_STATUS_CODE_DATA *record)
{
  FUZZ_CHECK (self == &gStatusCode, "status code protocol called with another This");
  FUZZ_CHECK (record != nullptr, "status code delivered without a record");
  StatusCodeReport r{};
  r.type = type;
  r.value = value;
  // A null caller is allowed and leaves the recorded GUID zero.
  if (callerId != nullptr) {
    r.callerId = *callerId;
  }
  r.headerSize = record->HeaderSize;
  r.size = record->Size;
  r.dataType = record->Type;
  // The data is found through the header size in the record, not through sizeof, so a wrong
  // HeaderSize shows in the recorded bytes.
  const uint8_t *data = reinterpret_cast<const uint8_t *> (record) + record->HeaderSize;
  r.data.assign (data, data + record->Size);  // reads what the record claims to hold
  gEnv->reports.push_back (std::move (r));
  return EFI_SUCCESS;
}

// Answers 0 for every token until the harness sets env ().get64.
UINT64 EFIAPI
Get64 (const EFI_GUID *guid, UINTN token)
{
  return gEnv->get64 ? gEnv->get64 (guid, token) : 0;
}

// Leaves the pointer as it is, so addresses stay usable after a conversion.
EFI_STATUS EFIAPI
ConvertPointer (UINTN, void **address)
{
  return EFI_SUCCESS;
}

}  // namespace

// Needs a reset () first. The reference dies at the next reset (), so it must not be kept from one
// input to the next.
Env &
env ()
{
  return *gEnv;
}

EFI_SYSTEM_TABLE *
systemTable ()
{
  return &gSt;
}

EFI_SMM_SYSTEM_TABLE2 *
smst ()
{
  return &gSmmSt;
}

EFI_HANDLE
imageHandle ()
{
  return &gImageHandleStorage;
}

EFI_SMM_STATUS_CODE_PROTOCOL *
statusCodeProtocol ()
{
  return &gStatusCode;
}

// Appends without looking for duplicates. An interface added for a GUID that reset () has already
// listed, such as gEfiPcdProtocolGuid, is not found by the lookup.
void
addSmmProtocol (const EFI_GUID &guid, void *interface)
{
  gEnv->smmProtocols.emplace_back (guid, interface);
}

void
addBootProtocol (const EFI_GUID &guid, void *interface)
{
  gEnv->bootProtocols.emplace_back (guid, interface);
}

// Puts the interface on the handle alone; LocateProtocol does not see it.
void
addHandleProtocol (EFI_HANDLE handle, const EFI_GUID &guid, void *interface)
{
  gEnv->handles[handle].emplace_back (guid, interface);
}

void
setConfigurationTable (const EFI_GUID &guid, void *table)
{
  gConfig.push_back ({ guid, table });
  // push_back may have moved the entries, so the pointer is set again along with the count.
  gSt.ConfigurationTable = gConfig.data ();
  gSt.NumberOfTableEntries = gConfig.size ();
}

// Has to follow reset (), which puts the count back to 1.
void
setNumberOfCpus (uint64_t count)
{
  gSmmSt.NumberOfCpus = count;
}

// Tests the address range only: red zones and freed buffers count as inside too.
bool
inSmmPool (const void *p, size_t size)
{
  auto a = (uintptr_t)p;
  return a >= (uintptr_t)gArena && a + size <= (uintptr_t)gArena + kArenaSize;
}

uint8_t *
legacyRegion ()
{
  // Mapped once per process at a fixed address. reset () does not touch it, so its contents carry
  // over from one input to the next unless the harness rewrites them.
  static uint8_t *region = [] {
    void *p = mmap ((void *)kLegacyStart, kLegacySize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    // MAP_FIXED_NOREPLACE fails when the range is taken, and a kernel that does not know the flag
    // may pick another address. Comparing with the wanted address covers both.
    FUZZ_CHECK (p == (void *)kLegacyStart, "cannot map the legacy region at 0xE0000");
    return (uint8_t *)p;
  }();
  return region;
}

void
reset ()
{
  if (gArena == nullptr) {
    gArena = (uint8_t *)mmap (nullptr, kArenaSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    FUZZ_CHECK (gArena != MAP_FAILED, "cannot map the SMM arena");
    FUZZ_POISON (gArena, kArenaSize);
  } else {
    FUZZ_POISON (gArena, gArenaUsed + kRedZone);  // only what the last input used
  }
  gArenaUsed = 0;
  if (gEnv != nullptr) {
    for (auto &[p, n] : gEnv->bootLive) {
      std::free ((void *)p);
    }
    delete gEnv;
  }
  gEnv = new Env;
  gConfig.clear ();
  gEventsCreated = 0;
  gHandlesMade = 0;
  gNotifications.clear ();

  std::memset (&gSt, 0, sizeof (gSt));
  std::memset (&gBs, 0, sizeof (gBs));
  std::memset (&gRt, 0, sizeof (gRt));
  std::memset (&gSmmSt, 0, sizeof (gSmmSt));
  fillTraps (gBs, 0, format::kBootServiceCount);
  fillTraps (gRt, format::kBootServiceCount, format::kRuntimeServiceCount);
  gSt.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  gSt.Hdr.Revision = EFI_2_70_SYSTEM_TABLE_REVISION;
  gSt.BootServices = &gBs;
  gSt.RuntimeServices = &gRt;
  gBs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  gBs.AllocatePool = BootAllocatePool;
  gBs.FreePool = BootFreePool;
  gBs.LocateProtocol = BootLocateProtocol;
  gBs.HandleProtocol = HandleProtocol;
  gBs.InstallProtocolInterface = InstallProtocol;
  gBs.CreateEventEx = CreateEventEx;
  gBs.CloseEvent = CloseEvent;
  gRt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  gRt.GetVariable = GetVariable;
  gRt.ConvertPointer = ConvertPointer;

  gSmmSt.Hdr.Signature = SMM_SMST_SIGNATURE;
  {
    // Everything from SmmInstallConfigurationTable on is a trap unless set below; the data members
    // in between are set after.
    auto **slots = reinterpret_cast<void **> (&gSmmSt.SmmInstallConfigurationTable);
    auto **end = reinterpret_cast<void **> (reinterpret_cast<uint8_t *> (&gSmmSt) + sizeof (gSmmSt));
    for (auto **s = slots; s < end; s++) {
      *s = (void *)&TrapService;
    }
  }
  gSmmSt.CurrentlyExecutingCpu = 0;
  gSmmSt.NumberOfCpus = 1;
  gSmmSt.CpuSaveStateSize = nullptr;
  gSmmSt.CpuSaveState = nullptr;
  gSmmSt.NumberOfTableEntries = 0;
  gSmmSt.SmmConfigurationTable = nullptr;
  gSmmSt.SmmAllocatePool = SmmAllocatePool;
  gSmmSt.SmmFreePool = SmmFreePool;
  gSmmSt.SmmLocateProtocol = SmmLocateProtocol;
  gSmmSt.SmmHandleProtocol = SmmHandleProtocol;
  gSmmSt.SmmInstallProtocolInterface = SmmInstallProtocol;
  gSmmSt.SmmRegisterProtocolNotify = SmmRegisterProtocolNotify;

  gStatusCode.ReportStatusCode = ReportStatusCode;
  std::memset (&gSmmVariable, 0, sizeof (gSmmVariable));
  gSmmVariable.SmmGetVariable = GetVariable;
  std::memset (&gPcd, 0, sizeof (gPcd));
  gPcd.Get64 = Get64;
  addSmmProtocol (gEfiSmmStatusCodeProtocolGuid, &gStatusCode);
  addSmmProtocol (gEfiSmmVariableProtocolGuid, &gSmmVariable);
  addSmmProtocol (gEfiPcdProtocolGuid, &gPcd);

  gSmramRange.PhysicalStart = gSmramRange.CpuStart = (uintptr_t)gArena;
  gSmramRange.PhysicalSize = kArenaSize;
  gSmramRange.RegionState = EFI_SMRAM_CLOSED | EFI_CACHEABLE;

  // The firmware as a successful start-up in SMM leaves it, without anything of a module entry.
  fwstate::ResetFirmwareState ();
  gImageHandle = imageHandle ();
  gST = &gSt;
  gBS = &gBs;
  gRT = &gRt;
  gSmst = &gSmmSt;
  mSmramRanges = &gSmramRange;
  mSmramRangeCount = 1;
  mDebugLevel = 0x80000040U;
  mDebugLevelReady = TRUE;
  mPcdSmst = &gSmmSt;
  mVariableSmst = &gSmmSt;
  mSmmVariable = &gSmmVariable;
}

// Finds pool buffers and events that the input left open. keep names the buffers that the firmware
// may still hold, each listed once, because every live entry is counted. Null entries and buffers
// already freed are passed over.
void
checkClean (std::initializer_list<const void *> keep)
{
  size_t kept = 0;
  for (const void *p : keep) {
    if (p != nullptr && (gEnv->smmLive.count ((uintptr_t)p) || gEnv->bootLive.count ((uintptr_t)p))) {
      kept++;
    }
  }
  size_t live = gEnv->smmLive.size () + gEnv->bootLive.size ();
  // Comparing counts is enough, since each kept pointer is itself a live buffer: 3 live and 2 kept
  // means one was left behind.
  if (live != kept) {
    // Lists every live buffer, the kept ones included, so the finding's number can be smaller than
    // the number of lines.
    for (auto &[p, n] : gEnv->smmLive) {
      std::fprintf (stderr, "  SMM pool: %zu bytes at 0x%lx still live\n", n, (unsigned long)p);
    }
    for (auto &[p, n] : gEnv->bootLive) {
      std::fprintf (stderr, "  boot pool: %zu bytes at 0x%lx still live\n", n, (unsigned long)p);
    }
    finding ("%zu pool buffers left behind at the end of the input", live - kept);
  }
  // Events have no keep list: each one opened during the input has to be closed by its end.
  FUZZ_CHECK (gEnv->liveEvents.empty (), "%zu events left open at the end of the input", gEnv->liveEvents.size ());
}

}  // namespace fuzz

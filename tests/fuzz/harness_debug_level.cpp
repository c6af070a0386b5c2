// DebugMessageConfig and EFIDebug are variables any pre-boot code can write: of any size and content
// they must give the level the two tables define, never a read or write past the buffers the
// determination owns.
#include "fuzz_env.h"

#include "diagnostics/DebugLevel.h"
#include "services/ServiceTables.h"

namespace {

// The two tables, written out independently of the firmware's.
uint32_t
expectedConfigLevel (const uint8_t *c)
{
  if (c[4] == 0) {
    static const uint32_t presets[] = { 0, 0x40, 0x80000000U, 0x2, 0xFFFFFFCFU };
    return c[0] < 5 ? presets[c[0]] : 0;
  }
  static const uint32_t bits[] = { 0x1, 0x2, 0x4, 0x8, 0x40, 0x80, 0x100, 0x400, 0x1000, 0x4000, 0x10000, 0x20000, 0x80000, 0x100000, 0x200000, 0x400000, 0x80000000U };
  uint32_t level = 0;
  for (int i = 5; i <= 21; i++) {
    if (c[i] != 0) {
      level |= bits[i - 5];
    }
  }
  return level;
}

}  // namespace

extern "C" int
LLVMFuzzerTestOneInput (const uint8_t *data, size_t size)
{
  fuzz::reset ();
  fuzz::Input in (data, size);
  uint8_t flags = in.u8 ();
  uint8_t configSize = in.u8 ();
  auto config = in.bytes (configSize);
  uint8_t efiDebugSize = in.u8 () & 0x1F;
  auto efiDebug = in.bytes (efiDebugSize);

  auto &env = fuzz::env ();
  bool haveConfig = flags & 1, haveEfiDebug = flags & 2;
  if (haveConfig) {
    env.variables.push_back ({ u"DebugMessageConfig", gDebugMessageConfigGuid, config });
  }
  if (haveEfiDebug) {
    env.variables.push_back ({ u"EFIDebug", gEfiDebugVariableGuid, efiDebug });
  }
  if (flags & 4) {
    env.smmProtocols.clear ();  // no SMM variable protocol: the runtime GetVariable serves
  }
  mDebugLevelReady = FALSE;
  mDebugLevel = 0;

  // The conversion over any 74 bytes.
  fuzz::Exact raw (74);
  fuzz::copyBytes (raw.data (), config, config.size () < 74 ? config.size () : 74);
  UINT32 converted = ConvertDebugMessageConfig (raw.data ());
  FUZZ_CHECK (converted == expectedConfigLevel (raw.data ()), "ConvertDebugMessageConfig gave 0x%x", converted);

  DebugLevelConstructor (fuzz::imageHandle (), fuzz::systemTable ());

  // Reads that fit succeed; the bytes a shorter variable leaves read as zero.
  bool configRead = haveConfig && config.size () <= 74;
  bool efiDebugRead = haveEfiDebug && efiDebug.size () <= 8;
  uint8_t padded[74] = {};
  fuzz::copyBytes (padded, config, configRead ? config.size () : 0);
  uint32_t base = configRead ? expectedConfigLevel (padded) : 0;
  uint64_t e = 0;
  fuzz::copyBytes (&e, efiDebug, efiDebugRead ? efiDebug.size () : 0);
  uint32_t expected = efiDebugRead ? (uint32_t)((e & 0x7F800000U) | base) : base;
  FUZZ_CHECK (mDebugLevel == expected, "level 0x%x, expected 0x%x", mDebugLevel, expected);
  FUZZ_CHECK ((bool)mDebugLevelReady == configRead, "ready %d after a config read that %s", mDebugLevelReady, configRead ? "worked" : "failed");

  // Once ready the level never changes; before, a second determination gives the same answer.
  UINT32 again = GetDebugMessageLevel ();
  FUZZ_CHECK (again == expected, "a second determination gave 0x%x", again);
  FUZZ_CHECK (!mDebugLevelDetermining, "the determination flag was left set");
  fuzz::checkClean ();
  return 0;
}

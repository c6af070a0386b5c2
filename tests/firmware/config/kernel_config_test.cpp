// The kernel configuration record: the leading 230 bytes of Setup with byte 111 derived.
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
#include "sim/core/tables.h"
#include "support/firmware_fixture.h"

#include <cstring>

#include "Guids.h"
#include "config/KernelConfig.h"

namespace config_test {

using simtest::ConfigFixture;
using simtest::Setting;
using simtest::settingName;
namespace {

// Fills byte i with i * 7 + 3 modulo 256, so byte 111 holds 780 mod 256 = 12. Since 7 is odd, no
// value repeats within 256 bytes, and a copy taken from a shifted offset cannot match.
std::vector<uint8_t>
setupOf (size_t size)
{
  std::vector<uint8_t> setup (size);
  for (size_t i = 0; i < size; ++i) setup[i] = uint8_t (i * 7 + 3);
  return setup;
}

class KernelConfig : public ConfigFixture {
 protected:
  void SetUp () override
  {
    // Order matters: the platform is started first, and the protocol is installed before the
    // constructor runs so that its lookup can find it. The constructor's status is asserted
    // because ReadKernelConfig reads through that library.
    Start (Setting::InSmm);
    sim::installSmmVariable (platform ());
    ASSERT_EQ (VariableLibConstructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
    // The fill value is what recordUntouched looks for, so a refused read must leave all bytes at
    // 0xC3.
    std::memset (&record_, 0xC3, sizeof (record_));
  }
  void setSetup (std::vector<uint8_t> setup) { sim::setSetup (platform (), std::move (setup)); }
  bool recordUntouched () const
  {
    for (uint8_t b : record_.Bytes) {
      if (b != 0xC3) return false;
    }
    return true;
  }
  KERNEL_CONFIG_RECORD record_;
};

// Byte 111 takes byte 70 only when byte 121 is exactly 1, and is 1 otherwise. With byte 121 = 2
// and byte 70 = 0x5A the result is 0x01, so a plain non-zero test would fail; with 1 and 0x00 the
// result is 0x00, not the stored 0x77.
TEST_F (KernelConfig, Byte111FollowsByte121)
{
  struct Case {
    uint8_t byte121, byte70, stored111, expected111;
  } cases[] = { { 1, 0x5A, 0x00, 0x5A }, { 1, 0x00, 0x77, 0x00 }, { 0, 0x5A, 0x77, 0x01 }, { 2, 0x5A, 0x77, 0x01 }, { 0xFF, 0x5A, 0x01, 0x01 } };
  for (const Case &c : cases) {
    SCOPED_TRACE (::testing::Message () << "byte 121 = " << int (c.byte121) << ", byte 70 = " << int (c.byte70));
    std::vector<uint8_t> setup = setupOf (230);
    setup[121] = c.byte121;
    setup[70] = c.byte70;
    setup[111] = c.stored111;
    setSetup (setup);

    ASSERT_EQ (ReadKernelConfig (&record_), EFI_SUCCESS);
    EXPECT_EQ (record_.Bytes[111], c.expected111);
    // Only byte 111 is changed in the expected copy, so the comparison also requires the other 229
    // bytes, 70 and 121 among them, to arrive unaltered.
    setup[111] = c.expected111;
    EXPECT_EQ (std::vector<uint8_t> (record_.Bytes, record_.Bytes + 230), setup);
  }
  // Checked after all five reads, so a buffer leaked by a single one shows here.
  EXPECT_EQ (imageAllocations (), 0u);
}

TEST_F (KernelConfig, LongerSetupDeliversItsFirst230Bytes)
{
  std::vector<uint8_t> setup = setupOf (300);
  // Forces the derived value 1 for byte 111; the pattern itself would put 850 mod 256 = 82 into
  // byte 121.
  setup[121] = 0;
  setSetup (setup);
  // A buffer larger than the record: nothing past byte 229 is written.
  uint8_t buffer[300];
  std::memset (buffer, 0xC3, sizeof (buffer));

  ASSERT_EQ (ReadKernelConfig (reinterpret_cast<KERNEL_CONFIG_RECORD *> (buffer)), EFI_SUCCESS);
  setup[111] = 1;
  EXPECT_EQ (std::vector<uint8_t> (buffer, buffer + 230), std::vector<uint8_t> (setup.begin (), setup.begin () + 230));
  EXPECT_EQ (std::vector<uint8_t> (buffer + 230, buffer + 300), std::vector<uint8_t> (70, 0xC3));
  EXPECT_EQ (imageAllocations (), 0u);
}

// 229 is the largest size that is still too short. The record is not refilled between cases, since
// each one must leave the 0xC3 bytes in place for the next.
TEST_F (KernelConfig, FailuresLeaveTheRecordUntouched)
{
  struct Case {
    const char *name;
    std::optional<size_t> setupSize;
    EFI_STATUS status;
  } cases[] = { { "no Setup", std::nullopt, EFI_NOT_FOUND },
                { "229 bytes", 229, EFI_BAD_BUFFER_SIZE },
                { "1 byte", 1, EFI_BAD_BUFFER_SIZE } };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    // Removing the variable first gives the "no Setup" case a store without it, whatever ran
    // before.
    sim::variableStore (platform ()).remove (u"Setup", gSetupVariableGuid);
    if (c.setupSize) setSetup (setupOf (*c.setupSize));
    EXPECT_EQ (ReadKernelConfig (&record_), c.status);
    EXPECT_TRUE (recordUntouched ());
    EXPECT_EQ (imageAllocations (), 0u);
  }
  EXPECT_TRUE (platform ().log ().faults ().empty ()) << platform ().log ().faultText ();
}

TEST_F (KernelConfig, BeforeTheSmmVariableProtocolTheReadIsUnsupported)
{
  // SetUp has already installed the protocol, so the state is reset and a second platform started
  // without it. The record keeps its fill from SetUp.
  fwstate::ResetFirmwareState ();
  Start (Setting::InSmm);
  ASSERT_EQ (VariableLibConstructor (nullptr, platform ().tables ().systemTable ()), EFI_SUCCESS);
  setSetup (setupOf (230));
  EXPECT_EQ (ReadKernelConfig (&record_), EFI_UNSUPPORTED);
  EXPECT_TRUE (recordUntouched ());
}

TEST_F (KernelConfig, NullRecordIsReportedAndRefused)
{
  setSetup (setupOf (230));
  EXPECT_EQ (ReadKernelConfig (nullptr), EFI_INVALID_PARAMETER);
  const auto reports = assertions ();
  ASSERT_EQ (reports.size (), 1u);
  EXPECT_EQ (reports[0].file, "Library/DxeKernelConfigLib/DxeKernelConfigLib");
  EXPECT_EQ (reports[0].expression, "KernelConfig != ((void *) 0)");
  // No variable read may have been made: the pointer is checked before any work is done.
  EXPECT_EQ (platform ().log ().countCalls ("SmmVariable->SmmGetVariable"), 0u);
}

}  // namespace
}  // namespace config_test

// The outputs a call record keeps, the words the q35 differential compares with the machine's call
// log: which answers carry them, in which words, and none for a call the fault plan failed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "Guids.h"
#include "sim/config/variables.h"
#include "sim/core/call_log.h"
#include "sim/core/protocols.h"
#include "sim/core/tables.h"

namespace {

using Words = std::vector<std::string>;

constexpr EFI_GUID kVendor = { 0xA1B2C3D4, 0x1122, 0x3344, { 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC } };
// FNV-1a of the bytes 01 02 03 04 05, worked out apart from the code under test.
constexpr const char *kThingDigest = "data=fnv1a:bfe534e8";

const Words &
lastOutputs (const sim::Platform &p)
{
  return p.log ().calls ().back ().outputs;
}

// Both variable services, through their tables, answer with the same outputs.
TEST (CallOutputs, VariableReadsGiveTheSizeAndOnSuccessTheDataAndAskedAttributes)
{
  sim::Platform p;
  sim::variableStore (p).set (u"Thing", kVendor, { 1, 2, 3, 4, 5 }, 0x3);
  EFI_SMM_VARIABLE_PROTOCOL *smm = sim::installSmmVariable (p);
  sim::installRuntimeVariables (p);
  EFI_RUNTIME_SERVICES *rt = p.tables ().runtimeServices ();

  struct Case {
    const char *name;
    const CHAR16 *variable;
    UINTN size;
    bool attributes;
    EFI_STATUS status;
    Words out;
  } cases[] = {
    { "too small: the size needed", u"Thing", 2, false, EFI_BUFFER_TOO_SMALL, { "size=0x5" } },
    { "read", u"Thing", 8, false, EFI_SUCCESS, { "size=0x5", kThingDigest } },
    { "read with attributes", u"Thing", 8, true, EFI_SUCCESS, { "size=0x5", kThingDigest, "attributes=0x3" } },
    { "not found: nothing", u"Other", 8, true, EFI_NOT_FOUND, {} },
  };
  for (const Case &c : cases) {
    for (bool throughSmm : { true, false }) {
      SCOPED_TRACE (std::string (c.name) + (throughSmm ? ", SMM" : ", runtime"));
      uint8_t buffer[8] = {};
      UINT32 attributes = 0;
      UINTN size = c.size;
      UINT32 *attributesOut = c.attributes ? &attributes : nullptr;
      EFI_STATUS status = throughSmm ? smm->SmmGetVariable (c.variable, &kVendor, attributesOut, &size, buffer)
                                     : rt->GetVariable (c.variable, &kVendor, attributesOut, &size, buffer);
      EXPECT_EQ (status, c.status);
      EXPECT_EQ (lastOutputs (p), c.out);
    }
  }
  // A read the fault plan failed after it ran has no outputs, whatever the store wrote: the q35
  // machine's plan never runs the service it fails.
  p.log ().failNth ("SmmVariable->SmmGetVariable", p.log ().countCalls ("SmmVariable->SmmGetVariable") + 1, EFI_BUFFER_TOO_SMALL, true);
  uint8_t buffer[8];
  UINTN size = sizeof buffer;
  EXPECT_EQ (smm->SmmGetVariable (u"Thing", &kVendor, nullptr, &size, buffer), EFI_BUFFER_TOO_SMALL);
  EXPECT_EQ (size, 5u) << "the service ran";
  EXPECT_TRUE (p.log ().calls ().back ().injected.has_value ());
  EXPECT_EQ (lastOutputs (p), Words{});
}

TEST (CallOutputs, SmramMapSizeAndInSmram)
{
  sim::Platform p;
  auto *access = (EFI_SMM_ACCESS2_PROTOCOL *)p.protocols ().boot ().find (gEfiSmmAccess2ProtocolGuid);
  auto *base = (EFI_SMM_BASE2_PROTOCOL *)p.protocols ().boot ().find (gEfiSmmBase2ProtocolGuid);
  ASSERT_NE (access, nullptr);
  ASSERT_NE (base, nullptr);
  UINTN size = 0;
  EXPECT_EQ (access->GetCapabilities (access, &size, nullptr), EFI_BUFFER_TOO_SMALL);
  char needed[32];
  std::snprintf (needed, sizeof needed, "size=0x%llx", (unsigned long long)size);
  EXPECT_NE (size, 0u);
  EXPECT_EQ (lastOutputs (p), Words{ needed });
  EXPECT_EQ (access->GetCapabilities (access, &size, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (lastOutputs (p), Words{}) << "a map size with no map to fill is no answer";
  BOOLEAN inSmram = FALSE;
  EXPECT_EQ (base->InSmm (base, &inSmram), EFI_SUCCESS);
  EXPECT_EQ (lastOutputs (p), Words{ "InSmram=TRUE" });
  EXPECT_EQ (base->InSmm (base, nullptr), EFI_INVALID_PARAMETER);
  EXPECT_EQ (lastOutputs (p), Words{});
}

// The log keeps a few arguments and outputs inside each record and the rest beside it, and prints
// outputs only when asked: a record copied out of a platform that is gone, moved, or shifted down as
// the log drops its oldest records still holds every argument and every word, in order.
TEST (CallOutputs, RecordsKeepEveryArgumentAndOutputWhenCopiedMovedAndShifted)
{
  std::vector<sim::CallRecord> copied;
  std::vector<std::string> argTexts, outputWords;
  {
    sim::Platform p;
    p.log ().setLimit (8);
    sim::variableStore (p).set (u"Thing", kVendor, { 1, 2, 3, 4, 5 }, 0x3);
    EFI_SMM_VARIABLE_PROTOCOL *smm = sim::installSmmVariable (p);
    auto *base = (EFI_SMM_BASE2_PROTOCOL *)p.protocols ().boot ().find (gEfiSmmBase2ProtocolGuid);
    ASSERT_NE (base, nullptr);
    // Five arguments (past those kept inside the record) and three outputs, then one of each, many
    // times over, so that the log drops and shifts its records.
    for (int i = 0; i < 40; i++) {
      uint8_t buffer[8] = {};
      UINT32 attributes = 0;
      UINTN size = sizeof buffer;
      ASSERT_EQ (smm->SmmGetVariable (u"Thing", &kVendor, &attributes, &size, buffer), EFI_SUCCESS);
      BOOLEAN inSmram = FALSE;
      ASSERT_EQ (base->InSmm (base, &inSmram), EFI_SUCCESS);
    }
    const sim::CallRecord &read = p.log ().calls ()[p.log ().calls ().size () - 2];
    ASSERT_EQ (read.name, "SmmVariable->SmmGetVariable");
    for (const sim::CallArg &a : read.args) {
      argTexts.push_back (a.text ());
    }
    outputWords = read.outputs.words ();
    copied = p.log ().calls ();
  }
  ASSERT_EQ (argTexts.size (), 5u);
  EXPECT_EQ (argTexts[0], "L\"Thing\"");
  EXPECT_EQ (outputWords, (Words{ "size=0x5", kThingDigest, "attributes=0x3" }));
  ASSERT_GE (copied.size (), 2u);
  sim::CallRecord moved = std::move (copied[copied.size () - 2]);
  std::vector<std::string> movedArgs;
  for (const sim::CallArg &a : moved.args) {
    movedArgs.push_back (a.text ());
  }
  EXPECT_EQ (movedArgs, argTexts);
  EXPECT_EQ (moved.outputs, outputWords);
  sim::CallRecord again = copied.back ();
  EXPECT_EQ (again.args.size (), 1u);
  EXPECT_EQ (again.outputs, Words{ "InSmram=TRUE" });
  // More outputs than the record holds inline: a far call's registers, copied and moved.
  EFI_IA32_REGISTER_SET regs{};
  regs.X.AX = 0x86AB;
  regs.X.GS = 0x1234;
  regs.X.Flags = EFI_FLAGS_CARRY;
  sim::CallOutputs registers = sim::registerOutputs (regs);
  sim::CallOutputs copy = registers;
  sim::CallOutputs taken = std::move (registers);
  for (const sim::CallOutputs *o : { &copy, &taken }) {
    ASSERT_EQ (o->size (), 12u);
    EXPECT_EQ (o->words ().front (), "AX=86AB");
    EXPECT_EQ (o->words ()[10], "GS=1234");
    EXPECT_EQ (o->words ().back (), "CF=1");
  }
}

}  // namespace

// Status code records, their delivery route and the refusals that keep a bad report from going out.
#include <cstring>
#include <vector>

#include "Guids.h"
#include "support/case_names.h"
#include "services/HobLib.h"
#include "support/firmware_fixture.h"
#include "sim/core/call_log.h"
#include "sim/core/guard.h"
#include "sim/core/service_calls.h"
#include "sim/core/names.h"

namespace {

using simtest::DiagnosticsTest;

// Differs from the module's own GUID, which is used when no caller is given. Its sixteen byte
// values are all different, so swapped or misplaced bytes show up in the comparison.
constexpr EFI_GUID kCaller = { 0x11223344, 0x5566, 0x7788, { 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF, 0x00 } };

struct ClassCase {
  UINT32 type;
  bool delivered;
};

class StatusCodeClass : public DiagnosticsTest, public testing::WithParamInterface<ClassCase> {};

// The low byte must be 1, 2 or 3; the upper bits are passed on but do not count. 0x40000103 has
// low byte 3 and goes out with its full type, while 0x80000100 has low byte 0 and is refused.
TEST_P (StatusCodeClass, OnlyTheLowByteDecides)
{
  // Value and instance differ, so a mix-up between the two would show in the record.
  EFI_STATUS Status = ReportStatusCodeWithData (GetParam ().type, 0x01020304, 7, nullptr, nullptr, nullptr, 0);
  EXPECT_EQ (listener->records ().size (), GetParam ().delivered ? 1u : 0u);
  if (GetParam ().delivered) {
    EXPECT_EQ (Status, EFI_SUCCESS);
    EXPECT_EQ (listener->records ()[0].type, GetParam ().type);
    EXPECT_EQ (listener->records ()[0].value, 0x01020304u);
    EXPECT_EQ (listener->records ()[0].instance, 7u);
  } else {
    EXPECT_EQ (Status, EFI_UNSUPPORTED);
    // Refused before any protocol lookup, and the record built for it is freed.
    EXPECT_EQ (platform ().log ().countCalls ("gSmst->SmmLocateProtocol"), 0u);
    EXPECT_EQ (platform ().log ().countCalls ("gBS->LocateProtocol"), 0u);
  }
  // Holds on both paths: the record's buffer is released after a delivery as well as after a
  // refusal.
  EXPECT_TRUE (NoNewSmramBuffers ());
}

INSTANTIATE_TEST_SUITE_P (, StatusCodeClass,
                          testing::Values (ClassCase{ 0x00000001, true }, ClassCase{ 0x00000002, true }, ClassCase{ 0x00000003, true },
                                           ClassCase{ 0x90000002, true }, ClassCase{ 0x40000103, true }, ClassCase{ 0x00000000, false },
                                           ClassCase{ 0x00000004, false }, ClassCase{ 0x000000FF, false },
                                           ClassCase{ 0x80000100, false }),
                          [] (const auto &info) { return "Type" + casenames::Hex (info.param.type); });

TEST_F (DiagnosticsTest, RecordWithoutDataIsTheHeaderAlone)
{
  ReportStatusCodeWithData (EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, nullptr, 0);
  ASSERT_EQ (listener->records ().size (), 1u);
  const sim::StatusCodeRecord &r = listener->records ()[0];
  EXPECT_EQ (r.headerSize, 20u);
  EXPECT_EQ (r.size, 0u);
  // The null arguments are replaced by defaults: the specific-data GUID for the type and the
  // module's GUID for the caller.
  EXPECT_TRUE (sim::sameGuid (r.dataType, gEfiStatusCodeSpecificDataGuid));
  EXPECT_TRUE (r.hasCallerId && sim::sameGuid (r.callerId, gTarveloModuleFileGuid));
}

TEST_F (DiagnosticsTest, RecordCopiesDataUnderItsTypeAndKeepsAGivenCaller)
{
  std::vector<uint8_t> data (32);
  for (size_t i = 0; i < data.size (); i++) {
    // The bytes run from 0xC0 to 0xDF without repeating, so a wrong offset or length in the copy
    // is noticed.
    data[i] = static_cast<uint8_t> (0xC0 + i);
  }
  ReportStatusCodeWithData (EFI_DEBUG_CODE, 2, 0, &kCaller, &gEfiStatusCodeDataTypeDebugGuid, data.data (), data.size ());
  ASSERT_EQ (listener->records ().size (), 1u);
  const sim::StatusCodeRecord &r = listener->records ()[0];
  // 20 bytes of header plus 32 bytes of data.
  EXPECT_EQ (r.raw.size (), 52u);
  EXPECT_EQ (r.size, 32u);
  EXPECT_TRUE (sim::sameGuid (r.dataType, gEfiStatusCodeDataTypeDebugGuid));
  EXPECT_EQ (r.data, data);
  EXPECT_TRUE (sim::sameGuid (r.callerId, kCaller));
}

TEST_F (DiagnosticsTest, SizeWithoutDataIsReportedThenDeliveredAsZeros)
{
  // Fresh pool memory is filled with a marker byte: unwritten bytes would show it.
  EFI_STATUS Status = ReportStatusCodeWithData (EFI_ERROR_CODE, 3, 0, nullptr, nullptr, nullptr, 24);
  EXPECT_EQ (Status, EFI_SUCCESS);
  // The assertion comes first because it is raised while the outer report is still being built;
  // the outer report then continues and is sent second.
  ASSERT_EQ (listener->records ().size (), 2u);
  ASSERT_TRUE (listener->records ()[0].assertion.has_value ());
  EXPECT_EQ (listener->records ()[0].assertion->file, "Override/MdeModulePkg/Library/SmmReportStatusCodeLib/ReportStatusCodeLib");
  EXPECT_EQ (listener->records ()[0].assertion->expression, "!((ExtendedData == ((void *) 0)) && (ExtendedDataSize != 0))");
  EXPECT_EQ (listener->records ()[1].size, 24u);
  // The promised 24 bytes are delivered as zeros, so no old pool content reaches the listener.
  EXPECT_EQ (listener->records ()[1].data, std::vector<uint8_t> (24, 0));
  EXPECT_TRUE (NoNewSmramBuffers ());
}

TEST_F (DiagnosticsTest, DataWithoutSizeIsReportedThenDeliveredAsTheHeader)
{
  UINT32 word = 0xAABBCCDD;
  ReportStatusCodeWithData (EFI_ERROR_CODE, 3, 0, nullptr, nullptr, &word, 0);
  ASSERT_EQ (listener->records ().size (), 2u);
  ASSERT_TRUE (listener->records ()[0].assertion.has_value ());
  EXPECT_EQ (listener->records ()[0].assertion->expression, "!((ExtendedData != ((void *) 0)) && (ExtendedDataSize == 0))");
  // The size decides: with size 0 the word is not copied and the record is the 20-byte header
  // alone.
  EXPECT_EQ (listener->records ()[1].raw.size (), 20u);
}

TEST_F (DiagnosticsTest, ExtendedDataBeyondTheSizeFieldIsRefused)
{
  // One byte more than the 16-bit size field can express; 0x10000 stored there would become 0.
  std::vector<uint8_t> big (0x10000, 0x5A);
  // The last two sizes wrap when the 20-byte header is added: ~0 - 10 gives 9 and ~0 gives 19. A
  // check made on the sum alone would accept them and allocate far too little, so the size has to
  // be tested before the addition.
  const struct {
    const void *data;
    UINTN size;
  } cases[] = { { big.data (), 0x10000 }, { nullptr, 0x10000 }, { big.data (), ~(UINTN)0 - 10 }, { big.data (), ~(UINTN)0 } };
  for (const auto &c : cases) {
    platform ().log ().clear ();
    listener->clear ();
    // Each case starts as an outermost report; a depth left over from an earlier one could cause a
    // refusal for the wrong reason.
    mStatusCodeReportDepth = 0;
    EXPECT_EQ (ReportStatusCodeWithData (EFI_ERROR_CODE, 4, 0, nullptr, nullptr, c.data, c.size), EFI_INVALID_PARAMETER) << c.size;
    // Nothing went out apart from an assertion report about a missing data pointer, and nothing was allocated.
    for (const sim::StatusCodeRecord &r : listener->records ()) {
      EXPECT_TRUE (r.assertion.has_value ()) << c.size;
    }
    // The check for a missing pointer runs before the size is refused, so null data yields one
    // assertion while the cases with data yield no record.
    EXPECT_EQ (listener->records ().size (), c.data == nullptr ? 1u : 0u);
    EXPECT_TRUE (NoNewSmramBuffers ());
  }
  // The largest size the field holds still goes out whole.
  listener->clear ();
  EXPECT_EQ (ReportStatusCodeWithData (EFI_ERROR_CODE, 4, 0, nullptr, nullptr, big.data (), 0xFFFF), EFI_SUCCESS);
  ASSERT_EQ (listener->records ().size (), 1u);
  EXPECT_EQ (listener->records ()[0].size, 0xFFFFu);
  // Comparing all 65535 bytes shows that the largest accepted record is not shortened.
  EXPECT_EQ (listener->records ()[0].data, std::vector<uint8_t> (0xFFFF, 0x5A));
}

TEST_F (DiagnosticsTest, ListenerStatusComesBackUnchanged)
{
  // Starts again with a listener that answers with an error, to show that its status is handed
  // back to the caller and not replaced by success.
  Start ({ .smm = true, .runtime = false, .echo = nullptr, .result = EFI_DEVICE_ERROR });
  EXPECT_EQ (ReportStatusCodeWithData (EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, nullptr, 0), EFI_DEVICE_ERROR);
}

// Routes: SMM first, the runtime protocol only while no SMM protocol has been found.
TEST_F (DiagnosticsTest, RuntimeUntilAnSmmProtocolAppearsThenSmmForGood)
{
  // With the runtime protocol alone, the first two reports try SMM, fail and fall back. The third
  // finds the SMM protocol installed in between and the fourth uses the stored pointer.
  Start ({ .smm = false, .runtime = true });
  ReportStatusCodeWithData (EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, nullptr, 0);
  ReportStatusCodeWithData (EFI_PROGRESS_CODE, 2, 0, nullptr, nullptr, nullptr, 0);
  sim::installSmmStatusCode (platform ());
  ReportStatusCodeWithData (EFI_PROGRESS_CODE, 3, 0, nullptr, nullptr, nullptr, 0);
  // Taken before the fourth report, so that the later count shows it added no runtime lookup.
  size_t runtimeLookups = platform ().log ().countCalls ("gBS->LocateProtocol");
  ReportStatusCodeWithData (EFI_PROGRESS_CODE, 4, 0, nullptr, nullptr, nullptr, 0);

  ASSERT_EQ (listener->records ().size (), 4u);
  EXPECT_EQ (listener->records ()[0].route, sim::StatusCodeRoute::Runtime);
  EXPECT_EQ (listener->records ()[1].route, sim::StatusCodeRoute::Runtime);
  EXPECT_EQ (listener->records ()[2].route, sim::StatusCodeRoute::Smm);
  EXPECT_EQ (listener->records ()[3].route, sim::StatusCodeRoute::Smm);
  EXPECT_EQ (runtimeLookups, 2u);
  // Two runtime lookups for two runtime deliveries: unlike the SMM pointer, this one is looked up
  // again for each report.
  EXPECT_EQ (platform ().log ().countCalls ("gBS->LocateProtocol"), 2u);
  // Found once, the SMM protocol is not looked up again.
  EXPECT_EQ (platform ().log ().countCalls ("gSmst->SmmLocateProtocol"), 3u);
}

TEST_F (DiagnosticsTest, NoProtocolMeansUnsupportedAndBothLookupsEveryTime)
{
  Start ({ .smm = false, .runtime = false });
  // Repeated because a failed search must not be remembered; a protocol installed later has to be
  // found.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ (ReportStatusCodeWithData (EFI_ERROR_CODE, 1, 0, nullptr, nullptr, nullptr, 0), EFI_UNSUPPORTED);
  }
  EXPECT_EQ (platform ().log ().countCalls ("gSmst->SmmLocateProtocol"), 3u);
  EXPECT_EQ (platform ().log ().countCalls ("gBS->LocateProtocol"), 3u);
  EXPECT_TRUE (NoNewSmramBuffers ());
}

TEST_F (DiagnosticsTest, UnboundTablesFallBackOrRefuse)
{
  // Without the SMM table (and so without the SMM pool) delivery of a record falls back to the runtime protocol.
  EFI_STATUS_CODE_DATA record = { 20, 0, gEfiStatusCodeSpecificDataGuid };
  gSmst = nullptr;
  EXPECT_EQ (LocateSmmReportStatusCode (), nullptr);
  // Called below the record builder with a record on the stack, so the missing pool plays no part
  // and the fallback can be tested alone.
  EXPECT_EQ (DeliverStatusCode (EFI_PROGRESS_CODE, 1, 0, &gTarveloModuleFileGuid, &record), EFI_SUCCESS);
  ASSERT_EQ (listener->records ().size (), 1u);
  EXPECT_EQ (listener->records ()[0].route, sim::StatusCodeRoute::Runtime);
  // With no pool to build a record in, a report is out of resources.
  EXPECT_EQ (ReportStatusCodeWithData (EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, nullptr, 0), EFI_OUT_OF_RESOURCES);

  // Starts again to have a working SMM table and pool; otherwise the report would fail for lack of
  // memory before it got as far as the missing boot services.
  Start ({ .smm = false, .runtime = true });
  gBS = nullptr;
  EXPECT_EQ (ReportStatusCodeWithData (EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, nullptr, 0), EFI_UNSUPPORTED);
  EXPECT_TRUE (listener->records ().empty ());
  EXPECT_TRUE (NoNewSmramBuffers ());
}

TEST_F (DiagnosticsTest, ExhaustedPoolDeliversNothing)
{
  // Planned relative to the calls logged so far, so that the fault lands on the next one.
  platform ().log ().failCall (platform ().log ().callCount () + 1, EFI_OUT_OF_RESOURCES);  // the record's allocation
  EXPECT_EQ (ReportStatusCodeWithData (EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, nullptr, 0), EFI_OUT_OF_RESOURCES);
  EXPECT_TRUE (listener->records ().empty ());
  // The single logged call shows that after a failed allocation no protocol is looked up and
  // nothing is freed.
  ASSERT_EQ (platform ().log ().calls ().size (), 1u);
  EXPECT_EQ (platform ().log ().calls ()[0].name, "gSmst->SmmAllocatePool");
}

TEST_F (DiagnosticsTest, AFreeThatAlwaysFailsCannotRecurse)
{
  // Each failed free asserts, and the assertion is a report whose free fails again: the report raised
  // inside a report goes out, the ones raised inside that are refused.
  ReadyLevel (DEBUG_ERROR);
  // From the first free onward every one fails, including those of the nested reports, which is
  // what would keep the chain going without a depth limit.
  platform ().log ().failFrom ("gSmst->SmmFreePool", 1, EFI_INVALID_PARAMETER);
  // Run under the guard so that runaway recursion ends as a failed result and not as the end of
  // the test program.
  sim::RunResult run = platform ().guard ().run ([] {
    return (uint64_t)ReportStatusCodeWithData (EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, nullptr, 0);
  });
  // Removes the failing frees before anything later needs to release memory.
  platform ().log ().clearFaultPlan ();
  ASSERT_TRUE (run.returned ()) << run.message;
  // A failed free does not change the result, because the record had already been delivered.
  EXPECT_EQ (run.value, EFI_SUCCESS);
  // The depth must return to zero on every path, or later reports would be refused as nested ones.
  EXPECT_EQ (mStatusCodeReportDepth, 0u);
  // The progress record goes out first. Its failed free then raises the status message and the
  // assertion report, both one level deep. Their own frees fail too, but the reports raised from
  // there are refused, which leaves three.
  ASSERT_EQ (listener->records ().size (), 3u) << listener->console ();
  ASSERT_TRUE (listener->records ().back ().assertion.has_value ());
  // The assertion's line number is taken from the record itself, so changes in the allocation
  // library do not affect the comparison.
  EXPECT_EQ (listener->lines (), (std::vector<std::string>{
                                     "PROGRESS CODE: V00000001 I0", "ASSERT_EFI_ERROR (Status = Invalid Parameter)",
                                     "ASSERT [Tarvelo] MdePkg/Library/SmmMemoryAllocationLib/MemoryAllocationLib(" +
                                         std::to_string (listener->records ().back ().assertion->line) + "): !EFI_ERROR (Status)" }));
}

TEST_F (DiagnosticsTest, LookupsThatSucceedWithoutAnInterfaceCallNothing)
{
  Start ({ .smm = true, .runtime = true });
  // The SMM lookup answers success but leaves the pointer null: not found, so the runtime protocol takes it.
  platform ().log ().failCall (platform ().log ().callCount () + 2, EFI_SUCCESS);
  // The planned fault hits the second call: the first allocates the record, the second is the SMM
  // lookup.
  EXPECT_EQ (ReportStatusCodeWithData (EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, nullptr, 0), EFI_SUCCESS);
  ASSERT_EQ (listener->records ().size (), 1u);
  EXPECT_EQ (listener->records ()[0].route, sim::StatusCodeRoute::Runtime);
  // The null pointer must not be kept as a found protocol, or later reports would skip the lookup.
  EXPECT_EQ (mSmmReportStatusCode, nullptr);

  Start ({ .smm = false, .runtime = true });
  // The runtime lookup does the same: unsupported, nothing called through a null pointer.
  platform ().log ().failCall (platform ().log ().callCount () + 3, EFI_SUCCESS);
  // Here the third call is hit: the allocation, then an SMM lookup that really fails, then the
  // runtime lookup.
  EXPECT_EQ (ReportStatusCodeWithData (EFI_PROGRESS_CODE, 1, 0, nullptr, nullptr, nullptr, 0), EFI_UNSUPPORTED);
  EXPECT_TRUE (listener->records ().empty ());
  // The full sequence shows the order of the steps, and that the record is freed even though it
  // had nowhere to go.
  EXPECT_EQ (platform ().log ().callNames (), (std::vector<std::string>{ "gSmst->SmmAllocatePool", "gSmst->SmmLocateProtocol",
                                                                         "gBS->LocateProtocol", "gSmst->SmmFreePool" }));
}

}  // namespace

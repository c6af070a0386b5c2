// GUID names both ways, from the one table the call log and the scenario reader share.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "format/guid_names.h"

namespace {

TEST (GuidNames, EveryNameLeadsBackToItsGuidAndNothingElse)
{
  for (const format::GuidName &entry : format::kGuidNames) {
    SCOPED_TRACE (entry.name);
    EXPECT_STREQ (format::guidName (entry.guid), entry.name) << "a GUID listed twice";
    const EFI_GUID *g = format::guidNamed (entry.name, std::strlen (entry.name));
    ASSERT_NE (g, nullptr);
    EXPECT_TRUE (format::sameGuid (*g, entry.guid));
  }
  EXPECT_STREQ (format::guidName (gEfiStatusCodeDataTypeDebugGuid), "gEfiStatusCodeDataTypeDebugGuid");
  EXPECT_EQ (format::guidName (gEfiFirmwareFileSystem3Guid), nullptr);
  // A prefix, a longer name and an unknown one name nothing.
  for (std::string text : { "gEfiHobList", "gEfiHobListGuidX", "gNoSuchGuid", "" }) {
    EXPECT_EQ (format::guidNamed (text.data (), text.size ()), nullptr) << text;
  }
  std::string inLonger = "gZeroGuid, then more";
  EXPECT_NE (format::guidNamed (inLonger.data (), 9), nullptr);
}

}  // namespace

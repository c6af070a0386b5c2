// JSON lines of the event stream: every string a firmware can produce comes out as valid JSON.
#include <gtest/gtest.h>

#include "sim/scenario/events.h"

namespace sim::scenario {
namespace {

TEST (ScenarioEvents, JsonStringEscapes)
{
  struct Case {
    std::string in;
    std::string out;
  };
  for (const Case &c : { Case{ "plain", "\"plain\"" }, Case{ "say \"hi\"", "\"say \\\"hi\\\"\"" }, Case{ "a\\b", "\"a\\\\b\"" },
                         Case{ "\nASSERT\r\t", "\"\\nASSERT\\r\\t\"" }, Case{ std::string ("\x01\x1F\x7F", 3), "\"\\u0001\\u001F\\u007F\"" },
                         Case{ std::string ("nul\0end", 7), "\"nul\\u0000end\"" }, Case{ "caf\xC3\xA9", "\"caf\xC3\xA9\"" },
                         Case{ "\xE2\x82\xAC", "\"\xE2\x82\xAC\"" }, Case{ "bad \xFF byte", "\"bad \\u00FF byte\"" },
                         Case{ "cut \xC3", "\"cut \\u00C3\"" }, Case{ "overlong \xC0\xAF", "\"overlong \\u00C0\\u00AF\"" },
                         Case{ "surrogate \xED\xA0\x80", "\"surrogate \\u00ED\\u00A0\\u0080\"" } }) {
    EXPECT_EQ (jsonString (c.in), c.out) << c.in;
  }
}

TEST (ScenarioEvents, OneObjectPerEventWithTypedFields)
{
  Event e;
  e.kind = "smi";
  // The explicit types decide how a value is written: 0xC1 comes out as decimal 193, and -1 keeps
  // its sign.
  e.add ("value", uint64_t{ 0xC1 }).add ("matched_cpu", int64_t{ -1 }).add ("ok", false).add ("result", std::string ("EFI_NOT_FOUND"));
  e.add ("args", std::vector<std::string>{ "gEfiSmmCpuProtocolGuid", "a\"b" });
  e.line ("not in the JSON");
  EXPECT_EQ (toJson (e),
             "{\"event\":\"smi\",\"value\":193,\"matched_cpu\":-1,\"ok\":false,\"result\":\"EFI_NOT_FOUND\","
             "\"args\":[\"gEfiSmmCpuProtocolGuid\",\"a\\\"b\"]}");
}

}  // namespace
}  // namespace sim::scenario

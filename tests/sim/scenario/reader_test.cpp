// The scenario reader: what a file says reaches the model, and a bad file is refused with the file,
// line and key of the mistake.
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "sim/core/platform.h"
#include "sim/scenario/scenario.h"
#include "sim/core/names.h"
#include "sim/core/call_record.h"

namespace sim::scenario {
namespace {

// One scenario text the reader must refuse, with the place and words its error must carry.
struct BadCase {
  const char *name;
  const char *text;
  // Counted from 1. When a required key is missing there is no line of its own, so the line of its
  // table's header is expected.
  uint32_t line;
  // Dotted path from the top of the file, with array elements numbered from 0: the second [[cpu]]
  // gives cpu[1]. Empty when the text fails as TOML, before any key can be blamed.
  const char *key;
  const char *problem;  // part of the message
};

class ScenarioRefused : public testing::TestWithParam<BadCase> {};

// 4,097 [[cpu]] entries, one a line.
const std::string kCpus4097 = [] {
  std::string text;
  for (int i = 0; i < 4097; i++) {
    text += "[[cpu]]\n";
  }
  return text;
}();

TEST_P (ScenarioRefused, NamesFileLineAndKey)
{
  const BadCase &c = GetParam ();
  try {
    parse (c.text, "bad.toml");
    // FAIL records the failure and returns without throwing, so the handler below sees only what
    // parse threw.
    FAIL () << "accepted";
  } catch (const ScenarioError &error) {
    EXPECT_EQ (error.file (), "bad.toml");
    EXPECT_EQ (error.line (), c.line);
    EXPECT_EQ (error.key (), c.key);
    // An empty expected problem is found at position 0 of any message, so the TomlSyntax case
    // leaves the wording open.
    EXPECT_NE (error.problem ().find (c.problem), std::string::npos) << error.problem ();
    // For TypoInKey this builds "bad.toml:3: key 'platform.number_of_cpu'". With an empty key it
    // stops after the line number, "bad.toml:2".
    std::string expected = "bad.toml:" + std::to_string (c.line) + (c.key[0] ? std::string (": key '") + c.key + "'" : "");
    // rfind with position 0 can match only at the start, so the message has to begin with this
    // prefix and may go on with the problem.
    EXPECT_EQ (std::string (error.what ()).rfind (expected, 0), 0u) << error.what ();
  }
}

INSTANTIATE_TEST_SUITE_P (, ScenarioRefused,
                          testing::Values (
                              BadCase{ "TypoInTopLevelTable", "[platfrom]\nin_smm = true\n", 1, "platfrom", "did you mean 'platform'" },
                              BadCase{ "TypoInKey", "title = \"x\"\n[platform]\nnumber_of_cpu = 2\n", 3, "platform.number_of_cpu", "did you mean 'number_of_cpus'" },
                              BadCase{ "TypoInsideArrayOfTables", "[[cpu]]\nrax = 1\n[[cpu]]\nrbz = 2\n", 4, "cpu[1].rbz", "unknown key" },
                              BadCase{ "TypoInStepExpectation", "[[step]]\nsmi = 0xC1\nexpect = { stauts = \"EFI_SUCCESS\" }\n", 3, "step[0].expect.stauts", "did you mean 'status'" },
                              BadCase{ "WrongTypeStringForInteger", "[platform]\nlegacy_cpu = \"one\"\n", 2, "platform.legacy_cpu", "expected an integer, found a string" },
                              BadCase{ "WrongTypeIntegerForBoolean", "[platform]\nin_smm = 1\n", 2, "platform.in_smm", "expected true or false" },
                              BadCase{ "WrongTypeTableForArray", "cpu = 3\n", 1, "cpu", "expected an array of tables" },
                              BadCase{ "ByteOverFFByOffset", "[[variable]]\nname = \"Setup\"\nsize = 230\nbytes = { 68 = 0x15A }\n", 4, "variable[0].bytes.68", "byte value 0x15A is outside 0x00 to 0xFF" },
                              BadCase{ "ByteOverFFInArray", "[[hob]]\nguid = \"gDebugMessageConfigGuid\"\ndata = [1, 2,\n 256]\n", 4, "hob[0].data[2]", "outside 0x00 to 0xFF" },
                              BadCase{ "ByteOffsetPastSize", "[[variable]]\nname = \"Setup\"\nsize = 16\nbytes = { 16 = 1 }\n", 4, "variable[0].bytes.16", "past the end" },
                              BadCase{ "BadStatusName", "[expect]\nentry_status = \"EFI_NOT_FUND\"\n", 2, "expect.entry_status", "unknown status \"EFI_NOT_FUND\"" },
                              BadCase{ "BadGuid", "[[variable]]\nname = \"X\"\nguid = \"A04A27F4-DF00-4D42-B552-3951130211\"\n", 3, "variable[0].guid", "not a GUID" },
                              BadCase{ "UnknownVariableWithoutGuid", "[[variable]]\nname = \"Other\"\ndata = [1]\n", 1, "variable[0].guid", "needs a guid" },
                              BadCase{ "BadProtocolMoment", "[protocols]\nsmm-variable = \"later\"\n", 2, "protocols.smm-variable", "unknown moment \"later\"" },
                              BadCase{ "VolumeAfterBoot", "[protocols]\nfirmware-volume2 = \"after-boot\"\n", 2, "protocols.firmware-volume2", "cannot arrive after the driver" },
                              BadCase{ "UnknownProtocol", "[protocols]\nsmm-varaible = \"absent\"\n", 2, "protocols.smm-varaible", "did you mean 'smm-variable'" },
                              BadCase{ "RegisterOver16Bits", "[[step]]\nint15 = { ax = 0x15F10 }\n", 2, "step[0].int15.ax", "outside 0 to 0xFFFF" },
                              BadCase{ "StepWithTwoActions", "[[step]]\nsmi = 0xC1\ninstall = \"smm-variable\"\n", 1, "step[0]", "exactly one of" },
                              BadCase{ "FaultOnUnknownService", "[[fault]]\nnth = 1\nstatus = \"EFI_OUT_OF_RESOURCES\"\nservice = \"gSmst->SmmAlocatePool\"\n", 4,
                                       "fault[0].service", "unknown service 'gSmst->SmmAlocatePool' (did you mean 'gSmst->SmmAllocatePool'?)" },
                              BadCase{ "FaultWithoutStatus", "[[fault]]\nservice = \"gBS->LocateProtocol\"\nnth = 1\n", 1, "fault[0].status", "needs the status" },
                              BadCase{ "SwitchOutsideRange", "[[variable]]\nname = \"DebugMessageConfig\"\nswitches = [5, 22]\n", 3, "variable[0].switches[1]", "outside 5 to" },
                              BadCase{ "TomlSyntax", "title = \"x\"\n[platform\n", 2, "", "" },
                              BadCase{ "CommentInsideTableHeader", "title = \"x\"\n[[#cpu]]\n", 2, "", "expected bare key starting character" },
                              BadCase{ "ExtendsMissingFile", "extends = \"nowhere.toml\"\n", 1, "extends", "cannot read" },
                              BadCase{ "Csm16MissingFile", "[platform]\ncsm16 = \"nowhere.bin\"\n", 2, "platform.csm16", "cannot read the Compatibility16 BIOS 'nowhere.bin'" },
                              BadCase{ "LegacyCpuPastTheCpuList", "[platform]\nlegacy_cpu = 5\n[[cpu]]\nrax = 1\n[[cpu]]\nrax = 2\n", 2, "platform.legacy_cpu",
                                       "CPU 5 is not one of the platform's (the platform has 2 CPUs)" },
                              BadCase{ "LegacyCpuPastNumberOfCpus", "[platform]\nnumber_of_cpus = 2\nlegacy_cpu = 2\n", 3, "platform.legacy_cpu",
                                       "CPU 2 is not one of the platform's (the platform has 2 CPUs)" },
                              BadCase{ "MoreThan4096Cpus", kCpus4097.c_str (), 4097, "cpu[4096]", "more than 4096 CPUs" }),
                          [] (const testing::TestParamInfo<BadCase> &info) { return std::string (info.param.name); });

TEST (ScenarioReader, ReadsEachSection)
{
  Scenario s = parse (R"(
title = "t"
[platform]
number_of_cpus = 4
legacy_cpu = 1
csm_table = false
[[cpu]]
rax = 0xC1
[[cpu]]
rbx = "0x80000000000000B2"
read_status = "EFI_DEVICE_ERROR"
[protocols]
smm-variable = "after-boot"
legacy-bios = false
[[variable]]
name = "Setup"
size = 230
fill = 0xEE
bytes = { 68 = 0x5A, 0x45 = 0x3C }
read_status = "NOT_FOUND"
[[variable]]
name = "DebugMessageConfig"
switches = [9, 21]
[[variable]]
name = "EFIDebug"
value = 0x00800000
[flash_map]
checksum = false
patch = { 3 = 0 }
[[flash_map.entry]]
type = "volume"
offset = 0x8000
size = 0x8000
[[hob]]
guid = "091AAE73-6D75-479E-8D16-8E38D8C858C6"
word = 0x80000040
[[hob]]
type = 3
length = 4
[[fault]]
service = "gSmst->SmmAllocatePool"
nth = 2
status = "EFI_OUT_OF_RESOURCES"
[[step]]
int15 = { ax = 0x5F12, dx = 0xB2 }
expect = { cf = false, smis = 1, cpu = -1 }
[[step]]
install = "smm-variable"
[expect]
entry_status = "0x800000000000000E"
hook_bytes = { 7 = 0x3C }
messages = ["No Legacy16 table found"]
failed_constructors = []
)",
                      "ok.toml");
  EXPECT_EQ (s.numberOfCpus, 4u);
  EXPECT_EQ (s.legacyCpu, 1u);
  EXPECT_FALSE (s.csmTable);
  ASSERT_EQ (s.cpus.size (), 2u);
  EXPECT_EQ (s.cpus[0].registers.at (EFI_SMM_SAVE_STATE_REGISTER_RAX), 0xC1u);
  // Written as a string in the file because a TOML integer is a signed 64-bit number and this
  // value has the top bit set.
  EXPECT_EQ (s.cpus[1].registers.at (EFI_SMM_SAVE_STATE_REGISTER_RBX), 0x80000000000000B2u);
  EXPECT_EQ (s.cpus[1].readStatus, EFI_DEVICE_ERROR);
  EXPECT_EQ (s.when (ProtocolId::SmmVariable), When::AfterBoot);
  // The file says false here, which reads the same as "absent".
  EXPECT_EQ (s.when (ProtocolId::LegacyBios), When::Absent);
  // The [protocols] table doesn't name smm-cpu, so this checks the default moment.
  EXPECT_EQ (s.when (ProtocolId::SmmCpu), When::Boot);

  const ScenarioVariable *setup = s.variable ("Setup");
  // An assertion rather than an expectation, since the lines below dereference the pointer.
  ASSERT_NE (setup, nullptr);
  // The file gives no guid for Setup; the reader supplies it from the variable's name.
  EXPECT_TRUE (sameGuid (setup->guid, gSetupVariableGuid));
  ASSERT_EQ (setup->data.size (), 230u);
  // Offsets may be decimal or hexadecimal keys in the same table: 68 and 0x45, which is 69, are
  // neighbours. Bytes that are not named keep the fill, as byte 0 shows.
  EXPECT_EQ (setup->data[68], 0x5A);
  EXPECT_EQ (setup->data[69], 0x3C);
  EXPECT_EQ (setup->data[0], 0xEE);
  // The file leaves out the EFI_ prefix.
  EXPECT_EQ (setup->readStatus, EFI_NOT_FOUND);
  const ScenarioVariable *config = s.variable ("DebugMessageConfig");
  ASSERT_NE (config, nullptr);
  // No size is given in the file; naming switches is enough to produce the full 74 bytes.
  ASSERT_EQ (config->data.size (), 74u);
  // Byte 4 is set although the file doesn't list it. The listed switches 9 and 21 set the bytes at
  // those same offsets, and the unlisted 5 stays 0.
  EXPECT_EQ (config->data[4], 1);
  EXPECT_EQ (config->data[9], 1);
  EXPECT_EQ (config->data[21], 1);
  EXPECT_EQ (config->data[5], 0);
  // A value is stored as eight bytes, lowest first, so 0x00800000 puts 0x80 in byte 2.
  EXPECT_EQ (s.variable ("EFIDebug")->data, (std::vector<uint8_t>{ 0, 0, 0x80, 0, 0, 0, 0, 0 }));

  // Must hold before the members are reached through the arrow below.
  ASSERT_TRUE (s.flashMap);
  EXPECT_FALSE (s.flashMap->checksum);
  EXPECT_EQ (s.flashMap->patch.at (3), 0);
  ASSERT_EQ (s.flashMap->entries.size (), 1u);
  EXPECT_TRUE (sameGuid (s.flashMap->entries[0].type, gFlashRegionVolumeTypeGuid));
  EXPECT_EQ (s.flashMap->entries[0].offset, 0x8000u);

  ASSERT_EQ (s.hobs.size (), 2u);
  EXPECT_EQ (s.hobs[0].kind, HobEntry::Kind::Guid);
  // The word 0x80000040 is stored lowest byte first and followed by four zero bytes, eight in all.
  EXPECT_EQ (s.hobs[0].data, (std::vector<uint8_t>{ 0x40, 0, 0, 0x80, 0, 0, 0, 0 }));
  // A [[hob]] entry with a type and length instead of a guid becomes a malformed entry that keeps
  // the length it declares.
  EXPECT_EQ (s.hobs[1].kind, HobEntry::Kind::Malformed);
  EXPECT_EQ (s.hobs[1].length, 4);

  ASSERT_EQ (s.faults.size (), 1u);
  EXPECT_EQ (s.faults[0].service, sim::Service::SmstSmmAllocatePool);
  EXPECT_EQ (s.faults[0].nth, 2u);
  EXPECT_EQ (s.faults[0].status, EFI_OUT_OF_RESOURCES);

  ASSERT_EQ (s.steps.size (), 2u);
  // The kind of a step follows from which action key it holds, here int15 and below install. That
  // is why a step with two actions is refused.
  EXPECT_EQ (s.steps[0].kind, Step::Kind::Int15);
  EXPECT_EQ (s.steps[0].registers.values.at ("ax"), 0x5F12);
  EXPECT_EQ (s.steps[0].registers.values.at ("dx"), 0xB2);
  EXPECT_EQ (s.steps[0].expectCarry, false);
  EXPECT_EQ (s.steps[0].expectCpu, -1);
  // The line of the [[step]] header itself, not of its first key.
  EXPECT_EQ (s.steps[0].line, 44u);
  EXPECT_EQ (s.steps[1].kind, Step::Kind::Install);
  EXPECT_EQ (s.steps[1].protocol, ProtocolId::SmmVariable);

  // The file gives the number 0x800000000000000E: the error bit plus 14, which is EFI_NOT_FOUND.
  EXPECT_EQ (s.expect.entryStatus, EFI_NOT_FOUND);
  EXPECT_EQ (s.expect.hookBytes.at (7), 0x3C);
  EXPECT_EQ (s.expect.messages, (std::vector<std::string>{ "No Legacy16 table found" }));
  // An empty list in the file is an expectation that no constructor fails, so it must be kept
  // apart from a key that was never given. This line checks that it is present, the next that it
  // is empty.
  ASSERT_TRUE (s.expect.failedConstructors);
  EXPECT_TRUE (s.expect.failedConstructors->empty ());
}

// A scenario that extends another changes only what it names.
TEST (ScenarioReader, ExtendsOverlaysTheBase)
{
  // The process id keeps test processes that run at the same time out of each other's files.
  std::filesystem::path dir = std::filesystem::temp_directory_path () / ("scenario_reader_" + std::to_string (::getpid ()));
  std::filesystem::create_directories (dir);
  // The file has to exist because the reader refuses a csm16 path it can't read. Each temporary
  // stream is closed at the end of its statement, so the contents are on disk before load opens
  // them.
  std::ofstream (dir / "bios.bin") << "BIOS";
  std::ofstream (dir / "base.toml") << R"(title = "base"
[platform]
csm16 = "bios.bin"
[[cpu]]
rax = 1
[[variable]]
name = "Setup"
size = 4
[[variable]]
name = "EFIDebug"
value = 1
[protocols]
smm-cpu = "absent"
[[step]]
smi = 0xC1
[expect]
hook_installed = true
)";
  // Covers the ways an entry can change its base: Setup gets new data, EFIDebug is taken away by
  // absent, and the two tables add keys the base doesn't have.
  std::ofstream (dir / "child.toml") << R"(extends = "base.toml"
title = "child"
[[variable]]
name = "Setup"
data = [9]
[[variable]]
name = "EFIDebug"
absent = true
[protocols]
smm-variable = "after-boot"
[expect]
entry_status = "EFI_NOT_FOUND"
)";
  Scenario s = load ((dir / "child.toml").string ());
  // Goes through two levels, this text to child.toml to base.toml, and the empty csm16 must clear
  // the path inherited from the bottom one.
  Scenario ours = parse ("extends = \"" + (dir / "child.toml").string () + "\"\n[platform]\ncsm16 = \"\"\n", "ours.toml");
  // Removed before the checks, so a failed assertion that ends the test leaves no files behind.
  std::filesystem::remove_all (dir);
  EXPECT_EQ (s.title, "child");
  EXPECT_EQ (s.csm16, (dir / "bios.bin").string ()) << "relative to the file that names it";
  EXPECT_EQ (ours.csm16, "") << "our own BIOS again";
  EXPECT_EQ (s.file, (dir / "child.toml").string ());
  // The child has no [[cpu]], so the base's list carries over.
  ASSERT_EQ (s.cpus.size (), 1u);
  EXPECT_EQ (s.cpus[0].registers.at (EFI_SMM_SAVE_STATE_REGISTER_RAX), 1u);
  // The base has two variables. Setup is matched by name and replaced in place rather than added a
  // second time, and EFIDebug is gone.
  ASSERT_EQ (s.variables.size (), 1u);
  // One byte, not four: the size = 4 of the base doesn't pad the data the child gives.
  EXPECT_EQ (s.variables[0].data, (std::vector<uint8_t>{ 9 }));
  EXPECT_EQ (s.variable ("EFIDebug"), nullptr);
  // This moment comes from the base and the next one from the child, so [protocols] is merged key
  // by key. The two [expect] checks below show the same for that table.
  EXPECT_EQ (s.when (ProtocolId::SmmCpu), When::Absent);
  EXPECT_EQ (s.when (ProtocolId::SmmVariable), When::AfterBoot);
  EXPECT_EQ (s.steps.size (), 1u);
  EXPECT_EQ (s.expect.hookInstalled, true);
  EXPECT_EQ (s.expect.entryStatus, EFI_NOT_FOUND);
}

// An error inside the base file names the base file, not the one that extends it.
TEST (ScenarioReader, ErrorInBaseNamesTheBase)
{
  std::filesystem::path dir = std::filesystem::temp_directory_path () / ("scenario_base_" + std::to_string (::getpid ()));
  std::filesystem::create_directories (dir);
  std::ofstream (dir / "base.toml") << "[platform]\n\nin_smm = \"yes\"\n";
  std::ofstream (dir / "child.toml") << "extends = \"base.toml\"\n";
  try {
    load ((dir / "child.toml").string ());
    // ADD_FAILURE lets the test go on to remove the directory; FAIL would return before that.
    ADD_FAILURE () << "accepted";
  } catch (const ScenarioError &error) {
    EXPECT_EQ (error.file (), (dir / "base.toml").string ());
    EXPECT_EQ (error.line (), 3u);
    EXPECT_EQ (error.key (), "platform.in_smm");
  }
  std::filesystem::remove_all (dir);
}

TEST (ScenarioReader, MissingFileIsRefusedByName)
{
  try {
    load ("/nonexistent/scenario.toml");
    FAIL () << "accepted";
  } catch (const ScenarioError &error) {
    EXPECT_EQ (error.file (), "/nonexistent/scenario.toml");
    EXPECT_EQ (error.line (), 0u);
  }
}

// Whatever a damaged file holds, the reader answers with a scenario or a ScenarioError, nothing else.
TEST (ScenarioReader, DamagedFilesNeverEscapeAsOtherErrors)
{
  std::ifstream in (std::string (TARVELO_SOURCE_DIR) + "/scenarios/four-cpus-second-matches.toml");
  std::string original ((std::istreambuf_iterator<char> (in)), std::istreambuf_iterator<char> ());
  // A file that can't be opened also reads as empty, and the modulo by the text's size below would
  // then divide by zero.
  ASSERT_FALSE (original.empty ());
  // Cuts everything up to the end of the extends line, so that a base file plays no part in the
  // result. If the word is missing, both searches give npos, npos + 1 wraps to 0 and nothing is
  // cut.
  original.erase (0, original.find ('\n', original.find ("extends")) + 1);  // stand alone
  // Mostly characters that mean something in TOML or in a number, plus a control byte and 0xFF,
  // which never occurs in valid UTF-8.
  const std::string alphabet = "0123456789abcdefxX_-.\"'=[]{},#\n \t\\\x01\xFF";
  // A fixed start gives the same damage on every run, so a failure can be repeated. It must not be
  // zero, because the shifts and XORs below would then yield zero for ever.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  auto next = [&state] { state ^= state << 13; state ^= state >> 7; state ^= state << 17; return state; };
  size_t refused = 0;
  for (int round = 0; round < 1500; round++) {
    std::string text = original;
    // One to three edits, each applied to the result of the one before.
    for (int edits = 1 + (int)(next () % 3); edits > 0; edits--) {
      size_t at = next () % text.size ();
      switch (next () % 3) {
        case 0: text[at] = alphabet[next () % alphabet.size ()]; break;
        // Takes out one to four bytes; erase stops at the end of the text when fewer remain.
        case 1: text.erase (at, 1 + next () % 4); break;
        default: text.insert (at, 1, alphabet[next () % alphabet.size ()]); break;
      }
      // Erasing can use up the whole text, and the next edit takes a modulo by its size.
      if (text.empty ()) {
        text = "x";
      }
    }
    try {
      parse (text, "damaged.toml");
    } catch (const ScenarioError &error) {
      EXPECT_EQ (error.file (), "damaged.toml");
      refused++;
    } catch (const std::exception &other) {
      ADD_FAILURE () << "escaped: " << other.what () << "\n"
                     << text;
      // Leaves the loop over the rounds, so only the first escape is reported, along with the text
      // that caused it. The count below is still checked and may fail as well.
      break;
    }
  }
  EXPECT_GT (refused, 500u);  // the damage mostly lands where the reader must refuse it
}

TEST (ScenarioReader, StatusNames)
{
  struct Case {
    const char *text;
    // nullopt means the text must be refused.
    std::optional<EFI_STATUS> status;
  };
  // A name works with or without EFI_, and a hexadecimal number is taken as it is, even
  // 0x8000000000000042, which is given by no name here. A prefix with nothing after it, a stray
  // character as in 0x1G and an empty text are refused. So is 0x10000000000000000, which needs 65
  // bits and must not wrap to 0, the value of EFI_SUCCESS.
  for (const Case &c : { Case{ "EFI_SUCCESS", EFI_SUCCESS }, Case{ "NOT_FOUND", EFI_NOT_FOUND },
                         Case{ "EFI_SECURITY_VIOLATION", EFI_SECURITY_VIOLATION }, Case{ "EFI_WARN_BUFFER_TOO_SMALL", EFI_WARN_BUFFER_TOO_SMALL },
                         Case{ "0x800000000000000A", EFI_VOLUME_CORRUPTED }, Case{ "0x8000000000000042", 0x8000000000000042ull },
                         Case{ "EFI_COMPROMISED_DATA", ENCODE_ERROR (33) }, Case{ "EFI_NOPE", std::nullopt }, Case{ "EFI_", std::nullopt },
                         Case{ "0x", std::nullopt }, Case{ "0x1G", std::nullopt },
                         Case{ "0x10000000000000000", std::nullopt }, Case{ "", std::nullopt } }) {
    EXPECT_EQ (statusFromName (c.text), c.status) << c.text;
  }
}

}  // namespace
}  // namespace sim::scenario

// Platform settings files: what is accepted, what is refused (with file and line), and what the
// build writes from them.
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "Protocols.h"
#include "support/case_names.h"
#include "sim/scenario/scenario.h"
#include "settings/build_settings.h"

namespace {

std::string
writeFile (const std::string &name, const std::string &text)
{
  std::filesystem::path dir = std::filesystem::temp_directory_path () / ("tarvelo-settings-" + std::to_string (getpid ()));
  std::filesystem::create_directories (dir);
  std::string path = (dir / name).string ();
  std::ofstream (path) << text;
  return path;
}

TEST (BuildSettings, FileReplacesOnlyTheKeysItNames)
{
  std::string path = writeFile ("b3.toml", "# a platform\nsw_smi_command_port = 0x00B3\nhook_parameter_byte6 = 2\nmodule_base_name = \"Platform\"\n");
  settings::BuildSettings s;
  s.readFile (path);
  EXPECT_EQ (s.swSmiCommandPort (), 0x00B3);
  EXPECT_EQ (s.number ("hook_parameter_byte6"), 2u);
  EXPECT_EQ (s.text ("module_base_name"), "Platform");
  EXPECT_TRUE (s.isDefault ("hook_parameter_byte9"));
  EXPECT_EQ (s.number ("fixed_print_level_mask"), 0xFF9FFFCFu);
  EXPECT_NE (s.header ().find ("#define PCD_SW_SMI_COMMAND_PORT ((UINT16)0x00B3)"), std::string::npos);
  EXPECT_NE (s.header ().find ("#define MODULE_BASE_NAME \"Platform\""), std::string::npos);
  EXPECT_NE (s.nasm ().find ("%define PCD_CONTROL_FLOW_ENFORCEMENT_MASK 0x00000000"), std::string::npos);
  EXPECT_NE (s.json ().find ("\"sw_smi_command_port\": 179"), std::string::npos);
}

// The header and the assembler's file open with what they were written from: the file (by name), then
// each assignment's key.
TEST (BuildSettings, WrittenFilesNameTheirOrigin)
{
  settings::BuildSettings s;
  const std::string tool = "Written by tarvelo-settings from ";
  const std::string tail = "; do not edit. Keys, widths and defaults: settings/build_settings.cpp.\n";
  EXPECT_EQ (s.header ().substr (0, s.header ().find ('\n') + 1), "// " + tool + "the defaults" + tail);
  std::string path = writeFile ("origin.toml", "hook_parameter_byte6 = 2\n");
  s.readFile (path);
  s.assign ("sw_smi_command_port=0xB3", "TARVELO_SETTINGS");
  std::string from = tool + "origin.toml, then TARVELO_SETTINGS sw_smi_command_port" + tail;
  EXPECT_EQ (s.header ().substr (0, s.header ().find ('\n') + 1), "// " + from);
  EXPECT_EQ (s.nasm ().substr (0, s.nasm ().find ('\n') + 1), "; " + from);
  // The resolved file ships: the same settings write it the same, however they were given.
  settings::BuildSettings back;
  back.readFile (writeFile ("resolved.toml", s.toml ()));
  EXPECT_EQ (back.toml (), s.toml ());
}

// The resolved file names every setting and reads back to the same settings.
TEST (BuildSettings, ResolvedFileReadsBackUnchanged)
{
  settings::BuildSettings s;
  s.assign ("sw_smi_command_port=0xB3", "-D");
  s.assign ("maximum_ascii_string_length=0", "-D");
  std::string path = writeFile ("settings.toml", s.toml ());
  settings::BuildSettings back;
  back.readFile (path);
  // All but the first line, which names where the settings came from.
  EXPECT_EQ (back.header ().substr (back.header ().find ('\n')), s.header ().substr (s.header ().find ('\n')));
  for (const settings::SettingInfo &info : settings::settingTable ()) {
    EXPECT_NE (s.toml ().find (std::string (info.key) + " = "), std::string::npos) << info.key;
  }
}

// What a refusal of an unknown key ends in: every key, in the table's order.
#define KNOWN_SETTING_KEYS                                                                                                   \
  "known keys: sw_smi_command_port, hook_parameter_byte6, hook_parameter_byte9, default_hook_parameter_byte8, "              \
  "required_uefi_revision, unload_image_count, control_flow_enforcement_mask, debug_property_mask, fixed_print_level_mask, " \
  "default_debug_message_level, status_code_property_mask, maximum_ascii_string_length, module_base_name"

struct BadFile {
  const char *name;
  const char *text;
  const char *message;  // after "<path>:"
};

class BuildSettingsRefused : public testing::TestWithParam<BadFile> {};

TEST_P (BuildSettingsRefused, WithFileLineAndKey)
{
  std::string path = writeFile (std::string (GetParam ().name) + ".toml", GetParam ().text);
  settings::BuildSettings s;
  try {
    s.readFile (path);
    FAIL () << "accepted";
  } catch (const settings::SettingsError &e) {
    EXPECT_EQ (std::string (e.what ()), path + ":" + GetParam ().message);
  }
}

INSTANTIATE_TEST_SUITE_P (
    , BuildSettingsRefused,
    testing::Values (
        BadFile{ "UnknownKey", "\nsw_smi_port = 0xB3\n", "2: key 'sw_smi_port': unknown key; " KNOWN_SETTING_KEYS },
        BadFile{ "Typo", "hook_paramter_byte6 = 1\n", "1: key 'hook_paramter_byte6': unknown key (did you mean 'hook_parameter_byte6'?)" },
        BadFile{ "WrongType", "hook_parameter_byte6 = \"1\"\n", "1: key 'hook_parameter_byte6': expected an integer (UINT8), found \"1\"" },
        BadFile{ "PortTooWide", "# wide\n\nsw_smi_command_port = 0x10000\n", "3: key 'sw_smi_command_port': value 0x10000 is outside 0 to 0xFFFF (UINT16)" },
        BadFile{ "ByteTooWide", "hook_parameter_byte9 = 256\n", "1: key 'hook_parameter_byte9': value 0x100 is outside 0 to 0xFF (UINT8)" },
        BadFile{ "Negative", "required_uefi_revision = -1\n", "1: key 'required_uefi_revision': value -1 is outside 0 to 0xFFFFFFFF (UINT32)" },
        BadFile{ "NameWithQuote", "module_base_name = \"a\\\"b\"\n", "1: key 'module_base_name': only printable ASCII without quotes or backslashes is allowed" },
        BadFile{ "EmptyName", "module_base_name = \"\"\n", "1: key 'module_base_name': expected 1 to 32 characters, found 0" },
        BadFile{ "NotToml", "sw_smi_command_port = \n", "1: Error while parsing key-value pair: expected value, saw '\\n'" }),
    casenames::ByName ());

TEST (BuildSettings, MissingFileIsSaidPlainly)
{
  settings::BuildSettings s;
  try {
    s.readFile ("/nonexistent/platform.toml");
    FAIL () << "accepted";
  } catch (const settings::SettingsError &e) {
    EXPECT_EQ (std::string (e.what ()), "/nonexistent/platform.toml: no such file");
  }
}

TEST (BuildSettings, AssignmentsAreCheckedLikeTheFile)
{
  settings::BuildSettings s;
  EXPECT_THROW (s.assign ("hook_parameter_byte6", "-D"), settings::SettingsError);
  EXPECT_THROW (s.assign ("hook_parameter_byte6=0x100", "-D"), settings::SettingsError);
  EXPECT_THROW (s.assign ("hook_parameter_byte6=-1", "-D"), settings::SettingsError);
  EXPECT_THROW (s.assign ("hook_parameter_byte6=1x", "-D"), settings::SettingsError);
  EXPECT_THROW (s.assign ("no_such_setting=1", "-D"), settings::SettingsError);
  EXPECT_TRUE (s.isDefault ("hook_parameter_byte6"));
  s.assign ("hook_parameter_byte6=0xFF", "-D");
  EXPECT_EQ (s.number ("hook_parameter_byte6"), 0xFFu);
}

// The same value through a -D assignment and through a settings file: taken alike, or refused in the
// same words (only the place, "-D" or "file:line", differs).
struct SameValue {
  const char *name;
  const char *assignment;  // key=value
  const char *file;        // key = value
  const char *problem;     // "key 'k': problem"; empty: accepted
  uint64_t number;         // what a numeric setting then holds
  const char *text;        // what a text setting then holds; nullptr: a number
};

class BuildSettingsSameValue : public testing::TestWithParam<SameValue> {};

std::string
refusal (const std::function<void ()> &read)
{
  try {
    read ();
  } catch (const settings::SettingsError &e) {
    return "key '" + e.key () + "': " + e.problem ();
  }
  return "";
}

TEST_P (BuildSettingsSameValue, FromAssignmentAndFile)
{
  const SameValue &c = GetParam ();
  std::string path = writeFile (std::string (c.name) + ".same.toml", std::string (c.file) + "\n");
  settings::BuildSettings assigned, read;
  std::string fromAssignment = refusal ([&] { assigned.assign (c.assignment, "-D"); });
  std::string fromFile = refusal ([&] { read.readFile (path); });
  EXPECT_EQ (fromAssignment, c.problem) << c.assignment;
  EXPECT_EQ (fromFile, c.problem) << c.file;
  if (*c.problem != '\0') {
    return;
  }
  std::string key (std::string_view (c.file).substr (0, std::string_view (c.file).find (' ')));
  for (const settings::BuildSettings *s : { &assigned, &read }) {
    if (c.text != nullptr) {
      EXPECT_EQ (s->text (key), c.text);
    } else {
      EXPECT_EQ (s->number (key), c.number);
    }
  }
}

INSTANTIATE_TEST_SUITE_P (
    , BuildSettingsSameValue,
    testing::Values (
        SameValue{ "ByteHighest", "hook_parameter_byte6=0xFF", "hook_parameter_byte6 = 0xFF", "", 0xFF, nullptr },
        SameValue{ "PortHighestDecimal", "sw_smi_command_port=65535", "sw_smi_command_port = 65535", "", 0xFFFF, nullptr },
        SameValue{ "WordHighest", "fixed_print_level_mask=0xFFFFFFFF", "fixed_print_level_mask = 0xFFFFFFFF", "", 0xFFFFFFFF, nullptr },
        SameValue{ "Binary", "hook_parameter_byte9=0b101", "hook_parameter_byte9 = 0b101", "", 5, nullptr },
        SameValue{ "Underscores", "maximum_ascii_string_length=0x00A0_0001", "maximum_ascii_string_length = 0x00A0_0001", "", 0xA00001,
                   nullptr },
        SameValue{ "Name", "module_base_name=Platform", "module_base_name = \"Platform\"", "", 0, "Platform" },
        SameValue{ "ByteTooWide", "hook_parameter_byte6=256", "hook_parameter_byte6 = 256",
                   "key 'hook_parameter_byte6': value 0x100 is outside 0 to 0xFF (UINT8)", 0, nullptr },
        SameValue{ "PortTooWide", "sw_smi_command_port=0x10000", "sw_smi_command_port = 0x10000",
                   "key 'sw_smi_command_port': value 0x10000 is outside 0 to 0xFFFF (UINT16)", 0, nullptr },
        SameValue{ "WordTooWide", "required_uefi_revision=0x100000000", "required_uefi_revision = 0x100000000",
                   "key 'required_uefi_revision': value 0x100000000 is outside 0 to 0xFFFFFFFF (UINT32)", 0, nullptr },
        SameValue{ "Negative", "hook_parameter_byte6=-1", "hook_parameter_byte6 = -1",
                   "key 'hook_parameter_byte6': value -1 is outside 0 to 0xFF (UINT8)", 0, nullptr },
        SameValue{ "TextForNumber", "hook_parameter_byte6=abc", "hook_parameter_byte6 = \"abc\"",
                   "key 'hook_parameter_byte6': expected an integer (UINT8), found \"abc\"", 0, nullptr },
        SameValue{ "BooleanForNumber", "sw_smi_command_port=true", "sw_smi_command_port = true",
                   "key 'sw_smi_command_port': expected an integer (UINT16), found true", 0, nullptr },
        SameValue{ "FractionForNumber", "debug_property_mask=1.5", "debug_property_mask = 1.5",
                   "key 'debug_property_mask': expected an integer (UINT8), found 1.5", 0, nullptr },
        SameValue{ "EmptyName", "module_base_name=", "module_base_name = \"\"",
                   "key 'module_base_name': expected 1 to 32 characters, found 0", 0, nullptr },
        SameValue{ "UnknownKey", "sw_smi_port=0xB3", "sw_smi_port = 0xB3",
                   "key 'sw_smi_port': unknown key; " KNOWN_SETTING_KEYS,
                   0, nullptr }),
    casenames::ByName ());

// Scenario values may name a build setting; they follow the settings the scenario is read with.
TEST (BuildSettings, ScenarioValuesFollowTheImageSettings)
{
  settings::BuildSettings b3;
  b3.assign ("sw_smi_command_port=0xB3", "-D");
  const char *text = "[[cpu]]\nrbx = \"sw_smi_command_port\"\n[expect]\nhook_bytes = { 6 = \"hook_parameter_byte6\" }\n";
  sim::scenario::Scenario s = sim::scenario::parse (text, "follow.toml", b3);
  EXPECT_EQ (s.cpus[0].registers.at (EFI_SMM_SAVE_STATE_REGISTER_RBX), 0xB3u);
  EXPECT_EQ (s.expect.hookBytes.at (6), 0x01);
  EXPECT_EQ (s.settings.swSmiCommandPort (), 0xB3);
  // A setting that does not fit where it is named is refused like any other value.
  settings::BuildSettings wide;
  wide.assign ("fixed_print_level_mask=0xFF9FFFCF", "-D");
  try {
    sim::scenario::parse ("[expect]\nhook_bytes = { 6 = \"fixed_print_level_mask\" }\n", "wide.toml", wide);
    FAIL () << "accepted";
  } catch (const sim::scenario::ScenarioError &e) {
    EXPECT_EQ (std::string (e.what ()), "wide.toml:2: key 'expect.hook_bytes.6': build setting fixed_print_level_mask = 0xFF9FFFCF is outside 0 to 0xFF");
  }
}

}  // namespace

// tarvelo-settings: resolves a platform's build settings (defaults, then a settings file, then
// key=value assignments) and writes what the build needs: the header the firmware includes, the
// assembler's include file, and the resolved settings as TOML and JSON.
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "format/host/strings.h"
#include "sim/settings/build_settings.h"
#include "tools/common/command_line.h"

namespace {

// Writes only when the contents change, so that an unchanged platform rebuilds nothing.
bool
writeIfChanged (const std::string &path, const std::string &contents)
{
  std::ifstream in (path, std::ios::binary);
  std::ostringstream old;
  old << in.rdbuf ();
  if (in && old.str () == contents) {
    return true;
  }
  std::filesystem::create_directories (std::filesystem::path (path).parent_path ());
  std::ofstream out (path, std::ios::binary | std::ios::trunc);
  out << contents;
  return (bool)out;
}

}  // namespace

int
main (int argc, char **argv)
{
  CLI::App app{ "Resolve a platform's build settings and write the settings header and files" };
  tools::describeTool (app, "tarvelo-settings",
                       "  0  the settings were resolved (and the files named written)\n"
                       "  1  a file could not be written\n"
                       "  2  the command line was wrong, or the settings file or an assignment was refused");
  std::string platform;
  std::vector<std::string> assignments;
  std::string header, nasm, toml, json;
  app.add_option ("--platform", platform, "platform settings file (TOML); none: the defaults");
  app.add_option ("--set", assignments, "key=value, after the file (repeatable)");
  app.add_option ("--header", header, "write the C++ header here");
  app.add_option ("--nasm", nasm, "write the assembler's include file here");
  app.add_option ("--toml", toml, "write the resolved settings (TOML) here");
  app.add_option ("--json", json, "write the resolved settings (JSON) here");
  std::string image;
  app.add_option ("--image", image, "record the SHA-256 of this image (the one built with these settings) in the TOML and JSON")
      ->check (CLI::ExistingFile);
  if (std::optional<int> done = tools::parseCommandLine (app, argc, argv)) {
    return *done;
  }

  sim::BuildSettings settings;
  try {
    if (!platform.empty ()) {
      settings.readFile (platform);
    }
    for (const std::string &a : assignments) {
      settings.assign (a, "TARVELO_SETTINGS");
    }
    if (!image.empty ()) {
      std::vector<uint8_t> bytes;
      if (std::string why = format::readFile (image, format::kPeImage, bytes); !why.empty ()) {
        std::fprintf (stderr, "tarvelo-settings: cannot read %s: %s\n", image.c_str (), why.c_str ());
        return tools::kExitUsage;
      }
      settings.recordImage (bytes);
    }
  } catch (const sim::SettingsError &e) {
    std::fprintf (stderr, "tarvelo-settings: %s\n", e.what ());
    return tools::kExitUsage;
  }
  const std::pair<const std::string &, std::string> outputs[] = {
    { header, settings.header () }, { nasm, settings.nasm () }, { toml, settings.toml () }, { json, settings.json () }
  };
  for (const auto &[path, contents] : outputs) {
    if (!path.empty () && !writeIfChanged (path, contents)) {
      std::fprintf (stderr, "tarvelo-settings: cannot write %s\n", path.c_str ());
      return 1;
    }
  }
  return 0;
}

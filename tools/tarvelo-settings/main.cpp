// tarvelo-settings: resolves a platform's build settings (defaults, then a settings file, then
// key=value assignments) and writes what the build needs: the header the firmware includes, the
// assembler's include file, and the resolved settings as TOML and JSON.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "format/host/strings.h"
#include "settings/build_settings.h"
#include "tools/common/command_line.h"

namespace {

// Writes only when the contents change, so that an unchanged platform rebuilds nothing. Only a
// regular file of the same size is read back: a device or a pipe (/dev/stdout, /dev/full) is just
// written. Returns why it could not be written, empty when it was.
std::string
writeIfChanged (const std::string &path, const std::string &contents)
{
  std::error_code ec;
  if (std::filesystem::is_regular_file (path, ec) && std::filesystem::file_size (path, ec) == contents.size () && !ec) {
    std::vector<uint8_t> old;
    if (format::readFile (path, format::FileKind{ "written file", contents.size () }, old).empty () &&
        std::equal (old.begin (), old.end (), contents.begin (), contents.end (), [] (uint8_t a, char b) { return a == (uint8_t)b; })) {
      return "";
    }
  }
  if (std::filesystem::path folder = std::filesystem::path (path).parent_path (); !folder.empty ()) {
    std::filesystem::create_directories (folder, ec);
    if (ec) {
      return folder.string () + ": " + ec.message ();
    }
  }
  std::FILE *out = std::fopen (path.c_str (), "wb");
  if (out == nullptr) {
    return std::strerror (errno);
  }
  // A full device takes the bytes into the buffer and fails at the flush.
  int error = std::fwrite (contents.data (), 1, contents.size (), out) == contents.size () ? 0 : errno;
  if (std::fflush (out) != 0 && error == 0) {
    error = errno;
  }
  if (std::fclose (out) != 0 && error == 0) {
    error = errno;
  }
  return error == 0 ? "" : std::strerror (error);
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

  settings::BuildSettings settings;
  try {
    if (!platform.empty ()) {
      settings.readFile (platform);
    }
    for (const std::string &a : assignments) {
      settings.assign (a, "--set");
    }
    if (!image.empty ()) {
      std::vector<uint8_t> bytes;
      if (std::string why = format::readFile (image, format::kPeImage, bytes); !why.empty ()) {
        std::fprintf (stderr, "tarvelo-settings: cannot read %s: %s\n", image.c_str (), why.c_str ());
        return tools::kExitUsage;
      }
      settings.recordImage (bytes);
    }
  } catch (const settings::SettingsError &e) {
    std::fprintf (stderr, "tarvelo-settings: %s\n", e.what ());
    return tools::kExitUsage;
  }
  const std::pair<const std::string &, std::string> outputs[] = {
    { header, settings.header () }, { nasm, settings.nasm () }, { toml, settings.toml () }, { json, settings.json () }
  };
  for (const auto &[path, contents] : outputs) {
    if (path.empty ()) {
      continue;
    }
    if (std::string why = writeIfChanged (path, contents); !why.empty ()) {
      std::fprintf (stderr, "tarvelo-settings: cannot write %s: %s\n", path.c_str (), why.c_str ());
      return 1;
    }
  }
  return 0;
}

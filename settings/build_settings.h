// The build settings of one platform: read from a platform settings file (TOML) or key=value
// assignments, checked like scenario files, and written out as the header the firmware includes, the
// assembler's include file, and the resolved settings (TOML and JSON) that ship beside the image and
// that the simulator reads back.
#pragma once

#include <cstdint>
#include <map>
#include <stdexcept>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "settings/file_error.h"

namespace settings {

enum class SettingKind { Uint8,
                         Uint16,
                         Uint32,
                         Ascii };

struct SettingInfo {
  std::string_view key;    // the key in a settings file, e.g. "sw_smi_command_port"
  std::string_view macro;  // the firmware's name for it, e.g. "PCD_SW_SMI_COMMAND_PORT"
  SettingKind kind;
  uint64_t defaultNumber;        // numbers
  std::string_view defaultText;  // Ascii
  std::string_view what;         // one line for the resolved file and the documentation
};

// Every setting, in the order the files list them.
const std::vector<SettingInfo> &settingTable ();

class SettingsError : public FileError {
 public:
  using FileError::FileError;
};

class BuildSettings {
 public:
  BuildSettings ();  // every setting at its default
  // A platform settings file: every key it names replaces the value; throws SettingsError.
  void readFile (const std::string &path);
  // One "key=value" assignment (a -D option); `origin` names it in errors.
  void assign (std::string_view assignment, const std::string &origin);

  uint64_t number (std::string_view key) const;  // a numeric setting (throws on an unknown key)
  const std::string &text (std::string_view key) const;
  bool isDefault (std::string_view key) const;
  std::string source () const { return source_; }  // the file read last, empty for none
  // The line the written files open with: the tool, what the values came from, where the keys are.
  std::string origin () const;

  uint16_t swSmiCommandPort () const { return (uint16_t)number ("sw_smi_command_port"); }

  // The SHA-256 (64 lower-case hex digits) of the image built with these settings, once the build
  // has made it: settings.toml beside the image records it (key image_sha256), so that a reader
  // can tell an image, its volume and its settings from different builds. Empty: not recorded.
  const std::string &imageSha256 () const { return imageSha256_; }
  // The image's Authenticode digest (authenticodeSha256Hex; key image_authenticode_sha256): a signed
  // image still has it, so that the settings of an image are also those of the image signed.
  const std::string &imageAuthenticodeSha256 () const { return imageAuthenticodeSha256_; }
  void recordImage (const std::vector<uint8_t> &image);

  std::string header () const;  // the C++ header (TarveloSettings.h)
  std::string nasm () const;    // the assembler's include file (TarveloSettings.inc)
  std::string toml () const;    // every setting, resolved
  std::string json () const;

 private:
  void keep (const std::string &name, std::variant<uint64_t, std::string> value);  // a checked value

  std::map<std::string, uint64_t, std::less<>> numbers_;
  std::map<std::string, std::string, std::less<>> texts_;
  std::string source_;
  std::vector<std::string> assigned_;  // "origin key" of each assignment, in order
  std::string imageSha256_;
  std::string imageAuthenticodeSha256_;
};

// The SHA-256 of the bytes, as 64 lower-case hex digits.
std::string sha256Hex (const uint8_t *data, size_t size);
// The SHA-256 of a PE image as Authenticode takes it: every byte but the CheckSum field, the Security
// data directory entry and the certificate table (format::peSignature); "" for a file that is no PE32+ image.
std::string authenticodeSha256Hex (std::span<const uint8_t> image);

// The settings an image was built with: the resolved settings.toml in the directory of `imageFile`
// (the volume or PE file the build wrote); the defaults when there is none. Throws SettingsError.
BuildSettings settingsBeside (const std::string &imageFile);

}  // namespace settings

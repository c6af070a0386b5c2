#include "settings/build_settings.h"

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>

// SHA-256 through OpenSSL's low-level calls: the EVP interface loads and searches its provider on the
// first digest, about 6 M instructions and 2 MB for the one digest of a 32 KiB image a run makes.
// OpenSSL 3 deprecates these calls but keeps them.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include "format/host/strings.h"
#include "format/pe.h"
#include "settings/checked_table.h"

namespace settings {

namespace {

// The defaults are the values the driver has always been built with.
const std::vector<SettingInfo> kSettings = {
  { "sw_smi_command_port", "PCD_SW_SMI_COMMAND_PORT", SettingKind::Uint16, 0x00B2, "", "software-SMI command port: the hook's OUT port and the BX the handler matches" },
  { "hook_parameter_byte6", "PCD_HOOK_PARAMETER_BYTE6", SettingKind::Uint8, 0x01, "", "hook image parameter byte 6" },
  { "hook_parameter_byte9", "PCD_HOOK_PARAMETER_BYTE9", SettingKind::Uint8, 0x05, "", "hook image parameter byte 9" },
  { "default_hook_parameter_byte8", "PCD_DEFAULT_HOOK_PARAMETER_BYTE8", SettingKind::Uint8, 0x00, "", "hook parameter byte 8 when Setup cannot be read" },
  { "required_uefi_revision", "PCD_REQUIRED_UEFI_REVISION", SettingKind::Uint32, 0, "", "lowest system table revision accepted (0: no test)" },
  { "unload_image_count", "PCD_UNLOAD_IMAGE_COUNT", SettingKind::Uint8, 0, "", "unload support (0: no unload handler)" },
  { "control_flow_enforcement_mask", "PCD_CONTROL_FLOW_ENFORCEMENT_MASK", SettingKind::Uint32, 0, "", "control-flow enforcement (0: jump buffers ignore shadow stacks)" },
  { "debug_property_mask", "PCD_DEBUG_PROPERTY_MASK", SettingKind::Uint8, 0x07, "", "bit 0 assertions, bit 1 messages, bit 2 debug code, bit 4 breakpoint, bit 5 dead loop" },
  { "fixed_print_level_mask", "PCD_FIXED_PRINT_LEVEL_MASK", SettingKind::Uint32, 0xFF9FFFCF, "", "error levels a debug message may have at all" },
  { "default_debug_message_level", "PCD_DEFAULT_DEBUG_MESSAGE_LEVEL", SettingKind::Uint32, 0, "", "debug message level when no variable or HOB sets one" },
  { "status_code_property_mask", "PCD_STATUS_CODE_PROPERTY_MASK", SettingKind::Uint8, 0x07, "", "bit 0 progress, bit 1 error, bit 2 debug status codes" },
  { "maximum_ascii_string_length", "PCD_MAXIMUM_ASCII_STRING_LENGTH", SettingKind::Uint32, 0x00A00000, "", "longest ASCII string the string routines accept (0: no test)" },
  { "module_base_name", "MODULE_BASE_NAME", SettingKind::Ascii, 0, "Tarvelo", "the name assertion reports carry" },
};

constexpr size_t kMaxNameLength = 32;
constexpr const char *kImageSha256Key = "image_sha256";
constexpr const char *kImageAuthenticodeKey = "image_authenticode_sha256";

const SettingInfo *
find (std::string_view key)
{
  for (const SettingInfo &s : kSettings) {
    if (s.key == key) {
      return &s;
    }
  }
  return nullptr;
}

uint64_t
maximum (SettingKind kind)
{
  switch (kind) {
    case SettingKind::Uint8: return 0xFF;
    case SettingKind::Uint16: return 0xFFFF;
    default: return 0xFFFFFFFF;
  }
}

const char *
kindName (SettingKind kind)
{
  switch (kind) {
    case SettingKind::Uint8: return "UINT8";
    case SettingKind::Uint16: return "UINT16";
    case SettingKind::Uint32: return "UINT32";
    default: return "ASCII";
  }
}

// Settings print with the digits of their width: 0xC1, 0x00B2, 0x000000B2.
std::string
hex (uint64_t v, SettingKind kind)
{
  return format::hex (v, kind == SettingKind::Uint8 ? 2 : kind == SettingKind::Uint16 ? 4
                                                                                      : 8);
}

// What a misspelt key meant, or every key when no key is close.
std::string
unknownKey (const std::string &name)
{
  std::vector<std::string_view> keys;
  for (const SettingInfo &s : kSettings) {
    keys.push_back (s.key);
  }
  return unknownKeyProblem (name, keys, "known keys: ");
}

// A name that goes into a C string literal and into assertion reports.
std::string
nameProblem (const std::string &name)
{
  if (name.empty () || name.size () > kMaxNameLength) {
    return "expected 1 to " + std::to_string (kMaxNameLength) + " characters, found " + std::to_string (name.size ());
  }
  for (char c : name) {
    if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') {
      return "only printable ASCII without quotes or backslashes is allowed";
    }
  }
  return "";
}

// The number in a key=value assignment, read as a settings file reads it (0x, 0o, 0b, _ and a sign),
// as the table { v = number }; none when the text is no single TOML value.
std::optional<toml::table>
asValue (const std::string &text)
{
  try {
    toml::table parsed = toml::parse ("v = " + text);
    if (parsed.size () == 1 && parsed.contains ("v")) {
      return parsed;
    }
  } catch (const toml::parse_error &) {
  }
  return std::nullopt;
}

// The one check of a value, whether it comes from a settings file or a key=value assignment.
std::variant<uint64_t, std::string>
checkedValue (const std::string &name, const toml::node &node, const std::string &origin, uint32_t line)
{
  const SettingInfo *s = find (name);
  if (s == nullptr) {
    throw SettingsError (origin, line, name, unknownKey (name));
  }
  if (s->kind == SettingKind::Ascii) {
    if (!node.is_string ()) {
      throw SettingsError (origin, line, name, "expected a string, found " + shown (node));
    }
    std::string value = node.as_string ()->get ();
    if (std::string problem = nameProblem (value); !problem.empty ()) {
      throw SettingsError (origin, line, name, problem);
    }
    return value;
  }
  if (!node.is_integer ()) {
    throw SettingsError (origin, line, name, std::string ("expected an integer (") + kindName (s->kind) + "), found " + shown (node));
  }
  int64_t v = node.as_integer ()->get ();
  if (v < 0 || (uint64_t)v > maximum (s->kind)) {
    throw SettingsError (origin, line, name, "value " + valueText (v) + " is outside 0 to " + hex (maximum (s->kind), s->kind) + " (" + kindName (s->kind) + ")");
  }
  return (uint64_t)v;
}

}  // namespace

const std::vector<SettingInfo> &
settingTable ()
{
  return kSettings;
}

BuildSettings::BuildSettings ()
{
  for (const SettingInfo &s : kSettings) {
    if (s.kind == SettingKind::Ascii) {
      texts_[std::string (s.key)] = s.defaultText;
    } else {
      numbers_[std::string (s.key)] = s.defaultNumber;
    }
  }
}

void
BuildSettings::readFile (const std::string &path)
{
  std::vector<uint8_t> bytes;
  if (std::string why = format::readFile (path, format::kTomlFile, bytes); !why.empty ()) {
    throw SettingsError (path, 0, "", std::filesystem::exists (path) ? "cannot read it: " + why : "no such file");
  }
  std::string text (bytes.begin (), bytes.end ());
  // No TOML file opens with a brace: this is the JSON copy the build writes beside settings.toml.
  if (size_t first = text.find_first_not_of (" \t\r\n"); first != std::string::npos && text[first] == '{') {
    throw SettingsError (path, 0, "", "a JSON file; the settings are read from TOML: name the settings.toml beside it (the same settings)");
  }
  toml::table table;
  try {
    table = toml::parse (text, path);
  } catch (const toml::parse_error &e) {
    throw SettingsError (path, (uint32_t)e.source ().begin.line, "", std::string (e.description ()));
  }
  for (auto &&[key, node] : table) {
    uint32_t line = lineOf (node);
    std::string name (key.str ());
    if (name == kImageSha256Key || name == kImageAuthenticodeKey) {
      std::string digest = node.is_string () ? node.as_string ()->get () : "";
      if (digest.size () != 64 || digest.find_first_not_of ("0123456789abcdef") != std::string::npos) {
        throw SettingsError (path, line, name, "expected the image's SHA-256 as 64 lower-case hex digits, found " + shown (node));
      }
      (name == kImageSha256Key ? imageSha256_ : imageAuthenticodeSha256_) = digest;
      continue;
    }
    keep (name, checkedValue (name, node, path, line));
  }
  source_ = path;
}

void
BuildSettings::assign (std::string_view assignment, const std::string &origin)
{
  size_t eq = assignment.find ('=');
  if (eq == std::string_view::npos) {
    throw SettingsError (origin, 0, "", "expected key=value, found \"" + std::string (assignment) + "\"");
  }
  std::string name (assignment.substr (0, eq));
  std::string value (assignment.substr (eq + 1));
  // Text is a name as written; a number is written as in a settings file, so that both check alike.
  const SettingInfo *s = find (name);
  std::optional<toml::table> number = s != nullptr && s->kind != SettingKind::Ascii ? asValue (value) : std::nullopt;
  if (number) {
    keep (name, checkedValue (name, *number->get ("v"), origin, 0));
  } else {
    keep (name, checkedValue (name, toml::value<std::string> (value), origin, 0));
  }
  assigned_.push_back (origin + " " + name);
}

std::string
BuildSettings::origin () const
{
  // The file by its name: the header names no build path.
  std::string from = source_.empty () ? "the defaults" : std::filesystem::path (source_).filename ().string ();
  for (const std::string &a : assigned_) {
    from += ", then " + a;  // the key alone: the value is in the file, the text as given may not fit a comment
  }
  return "Written by tarvelo-settings from " + from + "; do not edit. Keys, widths and defaults: settings/build_settings.cpp.";
}

void
BuildSettings::keep (const std::string &name, std::variant<uint64_t, std::string> value)
{
  if (std::holds_alternative<std::string> (value)) {
    texts_[name] = std::get<std::string> (std::move (value));
  } else {
    numbers_[name] = std::get<uint64_t> (value);
  }
}

uint64_t
BuildSettings::number (std::string_view key) const
{
  auto it = numbers_.find (key);
  if (it == numbers_.end ()) {
    throw std::out_of_range ("no numeric build setting " + std::string (key));
  }
  return it->second;
}

const std::string &
BuildSettings::text (std::string_view key) const
{
  auto it = texts_.find (key);
  if (it == texts_.end ()) {
    throw std::out_of_range ("no text build setting " + std::string (key));
  }
  return it->second;
}

bool
BuildSettings::isDefault (std::string_view key) const
{
  const SettingInfo *s = find (key);
  return s != nullptr && (s->kind == SettingKind::Ascii ? text (key) == s->defaultText : number (key) == s->defaultNumber);
}

std::string
BuildSettings::header () const
{
  std::string out = "// " + origin () + "\n#pragma once\n\n";
  for (const SettingInfo &s : kSettings) {
    std::string value = s.kind == SettingKind::Ascii
                            ? "\"" + text (s.key) + "\""
                            : "((" + std::string (kindName (s.kind)) + ")" + hex (number (s.key), s.kind) + ")";
    out += "#define " + std::string (s.macro) + " " + value + "\n";
  }
  return out;
}

std::string
BuildSettings::nasm () const
{
  // The assembler sees the numeric settings under the same names as the C++ code.
  std::string out = "; " + origin () + "\n";
  for (const SettingInfo &s : kSettings) {
    if (s.kind != SettingKind::Ascii) {
      out += "%define " + std::string (s.macro) + " " + hex (number (s.key), s.kind) + "\n";
    }
  }
  return out;
}

std::string
BuildSettings::toml () const
{
  // Not what they were resolved from: the same settings ship the same file, however they were given.
  std::string out =
      "# The build settings of this image, resolved: every setting, defaults included.\n"
      "# Written by tarvelo-settings; keys, widths and defaults: settings/build_settings.cpp.\n";
  for (const SettingInfo &s : kSettings) {
    std::string value = s.kind == SettingKind::Ascii ? "\"" + text (s.key) + "\"" : hex (number (s.key), s.kind);
    out += std::string (s.key) + " = " + value + "  # " + std::string (s.what) + "\n";
  }
  if (!imageSha256_.empty ()) {
    out += std::string (kImageSha256Key) + " = \"" + imageSha256_ + "\"  # the image built with these settings\n";
  }
  if (!imageAuthenticodeSha256_.empty ()) {
    out += std::string (kImageAuthenticodeKey) + " = \"" + imageAuthenticodeSha256_ + "\"  # its Authenticode digest, the same once signed\n";
  }
  return out;
}

std::string
BuildSettings::json () const
{
  std::string out = "{";
  const char *separator = "\n";
  for (const SettingInfo &s : kSettings) {
    std::string value = s.kind == SettingKind::Ascii ? "\"" + text (s.key) + "\"" : std::to_string (number (s.key));
    out += separator + std::string ("  \"") + std::string (s.key) + "\": " + value;
    separator = ",\n";
  }
  if (!imageSha256_.empty ()) {
    out += separator + std::string ("  \"") + kImageSha256Key + "\": \"" + imageSha256_ + "\"";
  }
  if (!imageAuthenticodeSha256_.empty ()) {
    out += separator + std::string ("  \"") + kImageAuthenticodeKey + "\": \"" + imageAuthenticodeSha256_ + "\"";
  }
  return out + "\n}\n";
}

void
BuildSettings::recordImage (const std::vector<uint8_t> &image)
{
  imageSha256_ = sha256Hex (image.data (), image.size ());
  imageAuthenticodeSha256_ = authenticodeSha256Hex (image);
}

namespace {

// The digest a context ends with, as 64 lower-case hex digits.
std::string
sha256Text (SHA256_CTX &context, bool ok)
{
  unsigned char digest[SHA256_DIGEST_LENGTH];
  if (!ok || SHA256_Final (digest, &context) != 1) {
    throw std::runtime_error ("SHA-256 failed");
  }
  std::string out;
  for (unsigned char byte : digest) {
    out += format::formatText ("%02x", byte);
  }
  return out;
}

}  // namespace

std::string
authenticodeSha256Hex (std::span<const uint8_t> image)
{
  format::PeSignature signature;
  if (!format::peSignature ({ image.data (), image.size () }, &signature)) {
    return "";
  }
  // Every byte in file order but the three parts signing writes.
  struct Skip {
    size_t offset, size;
  };
  std::vector<Skip> skips = { { signature.checksumOffset, 4 } };
  if (signature.securityEntryOffset != 0) {
    skips.push_back ({ signature.securityEntryOffset, 8 });
  }
  if (signature.isSigned ()) {
    skips.push_back ({ signature.certificatesOffset, signature.certificatesSize });
  }
  std::sort (skips.begin (), skips.end (), [] (const Skip &a, const Skip &b) { return a.offset < b.offset; });
  SHA256_CTX context;
  bool ok = SHA256_Init (&context) == 1;
  size_t at = 0;
  for (const Skip &skip : skips) {
    if (skip.offset < at) {
      return "";  // parts that overlap: no image signing writes
    }
    ok = ok && SHA256_Update (&context, image.data () + at, skip.offset - at) == 1;
    at = skip.offset + skip.size;
  }
  ok = ok && SHA256_Update (&context, image.data () + at, image.size () - at) == 1;
  return sha256Text (context, ok);
}

std::string
sha256Hex (const uint8_t *data, size_t size)
{
  SHA256_CTX context;
  bool ok = SHA256_Init (&context) == 1 && SHA256_Update (&context, data, size) == 1;
  return sha256Text (context, ok);
}

BuildSettings
settingsBeside (const std::string &imageFile)
{
  BuildSettings settings;
  std::filesystem::path resolved = std::filesystem::path (imageFile).parent_path () / "settings.toml";
  if (std::filesystem::exists (resolved)) {
    settings.readFile (resolved.string ());
  }
  return settings;
}

}  // namespace settings

// A TOML table read key by key, strict on purpose: a key nobody asked for is refused with the closest
// known key, a value of the wrong type or out of range with its file, line and dotted key. Scenario
// files and platform settings files are both read through it, so that they refuse alike.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

#include "settings/file_error.h"

namespace settings {

uint32_t lineOf (const toml::node &node);
// The type of a value as an error names it: "an integer", "a table".
const char *typeName (const toml::node &node);
// A value as an error shows it: as a file would write it, text in double quotes.
std::string shown (const toml::node &node);
// "path.key", or the one that is not empty.
std::string join (const std::string &path, std::string_view key);
// A number as a range error shows it: negative in decimal, else in hex (0x100).
std::string valueText (int64_t value);
// What a key nobody knows meant: "unknown key (did you mean 'x'?)" when one is close, else
// "unknown key; " + `listIntro` + every known key.
std::string unknownKeyProblem (std::string_view key, const std::vector<std::string_view> &known, std::string_view listIntro);

class CheckedTable {
 public:
  // Throws the reader's own error type for a refusal (a FileError under another name); the table
  // throws the FileError itself when it returns.
  using Raise = void (*) (const FileError &error);
  // A string that stands for a number (a scenario may name a build setting); none when it does not.
  using NamedValue = std::function<std::optional<uint64_t> (const std::string &name)>;

  CheckedTable (const std::string &file, const toml::table &table, std::string path, Raise raise, NamedValue named = {})
    : file_ (file), table_ (table), path_ (std::move (path)), raise_ (raise), named_ (std::move (named)) {}
  // A table inside this one, read under the same file, errors and names.
  CheckedTable inner (const toml::table &table, std::string path) const { return CheckedTable (file_, table, std::move (path), raise_, named_); }

  // Refuses at a line with a dotted key (`key` under this table's path; `refuse` takes it as given).
  [[noreturn]] void fail (const toml::node &at, std::string_view key, const std::string &problem) const;
  [[noreturn]] void refuse (uint32_t line, const std::string &key, const std::string &problem) const;

  // Call after every get: any key not asked for is a typo or an unsupported setting.
  void finish (std::initializer_list<std::string_view> alsoAllowed = {}) const;

  const toml::node *node (std::string_view key);
  bool has (std::string_view key) const { return table_.contains (key); }

  std::optional<int64_t> integer (std::string_view key, int64_t min, uint64_t max);
  int64_t checkInteger (const toml::node &n, std::string_view key, int64_t min, uint64_t max) const;
  // The number a string names (NamedValue), none for any other value.
  std::optional<uint64_t> namedValue (const toml::node &n) const;
  std::optional<bool> boolean (std::string_view key);
  std::optional<std::string> string (std::string_view key);
  const toml::table *table (std::string_view key);

  // An array of tables ([[name]]); each element handed to fn with its path "name[i]" and its line.
  bool tables (std::string_view key, const std::function<void (CheckedTable &element, uint32_t line)> &fn);
  // Bytes: an array of integers 0..0xFF.
  std::optional<std::vector<uint8_t>> bytes (std::string_view key);
  // Bytes by offset: { 68 = 0x5A, 0x45 = 0x3C }, every offset below `limit`.
  std::optional<std::map<uint32_t, uint8_t>> bytesByOffset (std::string_view key, uint32_t limit);

  const std::string &file () const { return file_; }
  const std::string &path () const { return path_; }
  const toml::table &raw () const { return table_; }

 private:
  const std::string &file_;
  const toml::table &table_;
  std::string path_;
  Raise raise_;
  NamedValue named_;
  std::vector<std::string> asked_;
};

}  // namespace settings

#include "settings/checked_table.h"

#include <algorithm>
#include <sstream>

#include "format/host/strings.h"

namespace settings {

uint32_t
lineOf (const toml::node &node)
{
  return (uint32_t)node.source ().begin.line;
}

const char *
typeName (const toml::node &node)
{
  switch (node.type ()) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a floating-point number";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

std::string
shown (const toml::node &node)
{
  if (node.is_string ()) {
    return "\"" + node.as_string ()->get () + "\"";
  }
  std::ostringstream out;
  node.visit ([&] (auto &&v) { out << v; });
  return out.str ();
}

std::string
join (const std::string &path, std::string_view key)
{
  if (key.empty ()) {
    return path;
  }
  return path.empty () ? std::string (key) : path + "." + std::string (key);
}

std::string
valueText (int64_t value)
{
  return value < 0 ? std::to_string (value) : format::hex ((uint64_t)value);
}

std::string
unknownKeyProblem (std::string_view key, const std::vector<std::string_view> &known, std::string_view listIntro)
{
  std::string suggestion = format::closestName (key, known);
  if (!suggestion.empty ()) {
    return "unknown key (did you mean '" + suggestion + "'?)";
  }
  std::string list;
  for (std::string_view candidate : known) {
    list += (list.empty () ? "" : ", ") + std::string (candidate);
  }
  return "unknown key; " + std::string (listIntro) + list;
}

void
CheckedTable::refuse (uint32_t line, const std::string &key, const std::string &problem) const
{
  FileError error (file_, line, key, problem);
  if (raise_ != nullptr) {
    raise_ (error);
  }
  throw error;
}

void
CheckedTable::fail (const toml::node &at, std::string_view key, const std::string &problem) const
{
  refuse (lineOf (at), join (path_, key), problem);
}

void
CheckedTable::finish (std::initializer_list<std::string_view> alsoAllowed) const
{
  for (auto &&[key, node] : table_) {
    std::string_view k = key.str ();
    if (std::find (asked_.begin (), asked_.end (), k) != asked_.end () ||
        std::find (alsoAllowed.begin (), alsoAllowed.end (), k) != alsoAllowed.end ()) {
      continue;
    }
    refuse ((uint32_t)key.source ().begin.line, join (path_, k),
            unknownKeyProblem (k, std::vector<std::string_view> (asked_.begin (), asked_.end ()), "known keys here: "));
  }
}

const toml::node *
CheckedTable::node (std::string_view key)
{
  asked_.emplace_back (key);
  return table_.get (key);
}

std::optional<int64_t>
CheckedTable::integer (std::string_view key, int64_t min, uint64_t max)
{
  const toml::node *n = node (key);
  if (n == nullptr) {
    return std::nullopt;
  }
  return checkInteger (*n, key, min, max);
}

int64_t
CheckedTable::checkInteger (const toml::node &n, std::string_view key, int64_t min, uint64_t max) const
{
  if (std::optional<uint64_t> v = namedValue (n)) {
    if (*v > max) {
      fail (n, key, "build setting " + n.as_string ()->get () + " = " + format::hex (*v) + " is outside " + std::to_string (min) + " to " + format::hex (max));
    }
    return (int64_t)*v;
  }
  if (!n.is_integer ()) {
    fail (n, key, std::string ("expected an integer, found ") + typeName (n));
  }
  int64_t v = n.as_integer ()->get ();
  if (v < min || (v >= 0 && (uint64_t)v > max)) {
    if (max == 0xFF) {
      fail (n, key, "byte value " + valueText (v) + " is outside 0x00 to 0xFF");
    }
    fail (n, key, "value " + valueText (v) + " is outside " + std::to_string (min) + " to " + format::hex (max));
  }
  return v;
}

std::optional<uint64_t>
CheckedTable::namedValue (const toml::node &n) const
{
  if (!n.is_string () || !named_) {
    return std::nullopt;
  }
  return named_ (n.as_string ()->get ());
}

std::optional<bool>
CheckedTable::boolean (std::string_view key)
{
  const toml::node *n = node (key);
  if (n == nullptr) {
    return std::nullopt;
  }
  if (!n->is_boolean ()) {
    fail (*n, key, std::string ("expected true or false, found ") + typeName (*n));
  }
  return n->as_boolean ()->get ();
}

std::optional<std::string>
CheckedTable::string (std::string_view key)
{
  const toml::node *n = node (key);
  if (n == nullptr) {
    return std::nullopt;
  }
  if (!n->is_string ()) {
    fail (*n, key, std::string ("expected a string, found ") + typeName (*n));
  }
  return n->as_string ()->get ();
}

const toml::table *
CheckedTable::table (std::string_view key)
{
  const toml::node *n = node (key);
  if (n == nullptr) {
    return nullptr;
  }
  if (!n->is_table ()) {
    fail (*n, key, std::string ("expected a table, found ") + typeName (*n));
  }
  return n->as_table ();
}

bool
CheckedTable::tables (std::string_view key, const std::function<void (CheckedTable &element, uint32_t line)> &fn)
{
  const toml::node *n = node (key);
  if (n == nullptr) {
    return false;
  }
  if (!n->is_array ()) {
    fail (*n, key, std::string ("expected an array of tables ([[") + std::string (key) + "]]), found " + typeName (*n));
  }
  size_t index = 0;
  for (const toml::node &element : *n->as_array ()) {
    std::string elementPath = join (path_, key) + "[" + std::to_string (index) + "]";
    if (!element.is_table ()) {
      refuse (lineOf (element), elementPath, std::string ("expected a table, found ") + typeName (element));
    }
    CheckedTable elementTable = inner (*element.as_table (), elementPath);
    fn (elementTable, lineOf (element));
    index++;
  }
  return true;
}

std::optional<std::vector<uint8_t>>
CheckedTable::bytes (std::string_view key)
{
  const toml::node *n = node (key);
  if (n == nullptr) {
    return std::nullopt;
  }
  if (!n->is_array ()) {
    fail (*n, key, std::string ("expected an array of bytes, found ") + typeName (*n));
  }
  std::vector<uint8_t> out;
  size_t index = 0;
  for (const toml::node &element : *n->as_array ()) {
    out.push_back ((uint8_t)checkInteger (element, std::string (key) + "[" + std::to_string (index) + "]", 0, 0xFF));
    index++;
  }
  return out;
}

std::optional<std::map<uint32_t, uint8_t>>
CheckedTable::bytesByOffset (std::string_view key, uint32_t limit)
{
  const toml::table *t = table (key);
  if (t == nullptr) {
    return std::nullopt;
  }
  std::map<uint32_t, uint8_t> out;
  for (auto &&[k, v] : *t) {
    std::string text (k.str ());
    std::string at = std::string (key) + "." + text;
    size_t used = 0;
    unsigned long long offset = 0;
    try {
      offset = std::stoull (text, &used, 0);
    } catch (const std::exception &) {
      used = 0;
    }
    if (used != text.size () || text.empty ()) {
      refuse ((uint32_t)k.source ().begin.line, join (path_, at), "a byte offset must be a number (68 or 0x44)");
    }
    if (offset >= limit) {
      refuse ((uint32_t)k.source ().begin.line, join (path_, at), "offset " + text + " is past the end (" + std::to_string (limit) + " bytes)");
    }
    out[(uint32_t)offset] = (uint8_t)checkInteger (v, at, 0, 0xFF);
  }
  return out;
}

}  // namespace settings

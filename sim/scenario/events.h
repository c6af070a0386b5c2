// The event stream of a run: what a person reads (one or a few lines per event) and what a script
// reads (one JSON object per event).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "format/host/strings.h"

namespace sim::scenario {

// One object of a list field, e.g. a CPU's saved registers: {"cpu":0,"al":193,"bx":178}.
using Scalar = std::variant<std::string, uint64_t, int64_t, bool>;
using Record = std::vector<std::pair<std::string, Scalar>>;

struct Field {
  using Value = std::variant<std::string, uint64_t, int64_t, bool, std::vector<std::string>, std::vector<Record>>;
  std::string key;
  Value value;
};

struct Event {
  std::string kind;  // "scenario", "constructor", "console", "entry", "region", "hook", "int15", "smi", ...
  std::vector<Field> fields;
  std::vector<std::string> lines;  // the human rendering, without the trailing newline

  Event &add (std::string key, Field::Value value);
  Event &line (std::string text);
  // The field's value, or null.
  const Field::Value *get (std::string_view key) const;
  std::string text (std::string_view key) const;  // a string field, or ""
  uint64_t number (std::string_view key) const;   // an unsigned field, or 0
  bool flag (std::string_view key) const;         // a boolean field, or false
};

// One JSON object on one line: {"event":"<kind>", fields...}. Strings escaped (control bytes as \u00XX,
// bytes above 0x7F kept when they form UTF-8, otherwise as \u00XX).
std::string toJson (const Event &event);
std::string jsonString (std::string_view text);

void writeHuman (FILE *out, const std::vector<Event> &events);
void writeJson (FILE *out, const std::vector<Event> &events);

// "0x%X" of a number.
using format::hex;

}  // namespace sim::scenario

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

// The same list kept flat, for a long one made often (every CPU's saved registers on every SMI): one
// array of cells and where each record ends, not a vector per record. Keys are literals. Its copies
// and its end are out of line, so that the tools' unoptimised front ends cannot lend the run theirs.
struct Rows {
  struct Cell {
    const char *key;
    Scalar value;
  };
  std::vector<Cell> cells;
  std::vector<size_t> ends;  // the end of each record in cells

  Rows ();
  Rows (const Rows &other);
  Rows (Rows &&other) noexcept;
  Rows &operator= (const Rows &other);
  Rows &operator= (Rows &&other) noexcept;
  ~Rows ();
  void reserve (size_t records, size_t cellsPerRecord);
  [[gnu::always_inline]] void add (const char *key, uint64_t value) { cells.push_back ({ key, value }); }
  [[gnu::always_inline]] void add (const char *key, bool value) { cells.push_back ({ key, value }); }
  void endRecord () { ends.push_back (cells.size ()); }
};

struct Field {
  using Value = std::variant<std::string, uint64_t, int64_t, bool, std::vector<std::string>, std::vector<Record>, Rows>;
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

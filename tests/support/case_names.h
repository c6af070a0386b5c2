// Names of parameterised cases, so that a test's name says which case it is and never holds a printed
// value (bytes, addresses) that would differ from one build tree to the next.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

namespace casenames {

// Letters, digits and underscores only, as test names allow: anything else becomes '_'.
inline std::string
Identifier (std::string_view text)
{
  std::string name (text);
  for (char &ch : name) {
    ch = std::isalnum ((unsigned char)ch) ? ch : '_';
  }
  return name;
}

// A value in the fixed width of its hex digits, for names built from numbers.
inline std::string
Hex (uint64_t value, int digits = 8)
{
  char text[24];
  std::snprintf (text, sizeof text, "%0*llX", digits, (unsigned long long)value);
  return text;
}

// The name generator for case tables whose rows carry their own `name`.
struct ByName {
  template <class Case>
  std::string operator() (const testing::TestParamInfo<Case> &info) const
  {
    return Identifier (info.param.name);
  }
};

}  // namespace casenames

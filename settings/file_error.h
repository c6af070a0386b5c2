// An input file refused: names the file, the line (0 when the file itself is the problem), the key
// (a dotted path such as "cpu[1].rax", empty when none) and the problem, as
// "file:line: key 'cpu[1].rax': problem". Scenario files and platform settings files both refuse this way.
// Header only: the settings reader stands alone, without the simulator's library.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace settings {

class FileError : public std::runtime_error {
 public:
  FileError (std::string file, uint32_t line, std::string key, std::string problem)
    : std::runtime_error (file + (line != 0 ? ":" + std::to_string (line) : std::string ()) +
                          (key.empty () ? std::string () : ": key '" + key + "'") + ": " + problem),
      file_ (std::move (file)), line_ (line), key_ (std::move (key)), problem_ (std::move (problem))
  {
  }
  const std::string &file () const { return file_; }
  uint32_t line () const { return line_; }
  const std::string &key () const { return key_; }
  const std::string &problem () const { return problem_; }

 private:
  std::string file_;
  uint32_t line_;
  std::string key_;
  std::string problem_;
};

}  // namespace settings

// What every tool does with its command line: --version, its exit statuses at the end of --help,
// and a usage error ending in exit status 2 like any other input it cannot use (CLI11's own codes,
// 105 and up, mean nothing to a script).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

namespace tools {

constexpr int kExitUsage = 2;

// `exitStatuses` lists what 0, 1 and 2 mean for this tool, one line each.
inline void
describeTool (CLI::App &app, const std::string &name, const std::string &exitStatuses)
{
  app.set_version_flag ("--version", name + " " + TARVELO_VERSION, "print the version and exit");
  app.footer ("Exit status:\n" + exitStatuses);
}

// Parses the command line. Returns the exit status when the tool is done already: 0 after --help or
// --version, 2 after a usage error (reported to stderr, and through `report` when given); nothing
// when the tool goes on.
inline std::optional<int>
parseCommandLine (CLI::App &app, int argc, char **argv, const std::function<void (const std::string &)> &report = {})
{
  try {
    app.parse (argc, argv);
  } catch (const CLI::Success &done) {
    return app.exit (done);
  } catch (const CLI::ParseError &error) {
    app.exit (error);
    if (report) {
      report (error.what ());
    }
    return kExitUsage;
  }
  return std::nullopt;
}

}  // namespace tools

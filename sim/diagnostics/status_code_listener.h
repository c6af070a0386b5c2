// A platform's status code listener: keeps every status code the firmware reports, decodes debug
// message and assertion records while the report is in progress, and prints them as a serial console would.
#pragma once
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Base.h"
#include "sim/diagnostics/debug_format.h"

namespace sim {

// Which protocol carried a report.
enum class StatusCodeRoute { Smm,
                             Runtime };

struct DebugMessage {
  uint32_t errorLevel = 0;
  uint64_t formatAddress = 0;
  uint64_t argsAddress = 0;
  uint64_t baseListAddress = 0;  // the second argument list pointer, null from this firmware
  std::string format;
  std::string text;  // formatted during the report
};

struct AssertionReport {
  uint32_t line = 0;
  std::string module;  // "Tarvelo" when the record carries "[Tarvelo] ", else empty
  bool hasModule = false;
  std::string file;
  std::string expression;
  std::string text;  // the console line: ASSERT [Tarvelo] file(line): expression
};

struct StatusCodeRecord {
  StatusCodeRoute route = StatusCodeRoute::Smm;
  uint32_t type = 0;
  uint32_t value = 0;
  uint32_t instance = 0;
  bool hasCallerId = false;
  EFI_GUID callerId{};
  bool hasData = false;
  uint16_t headerSize = 0;
  uint16_t size = 0;
  EFI_GUID dataType{};
  std::vector<uint8_t> raw;   // the whole record as delivered: header, then Size bytes of data
  std::vector<uint8_t> data;  // the extended data alone
  std::optional<DebugMessage> message;
  std::optional<AssertionReport> assertion;

  uint32_t codeClass () const { return type & 0xFF; }
};

struct StatusCodeListenerOptions {
  FILE *echo = nullptr;                // also print the console text here (the command line's serial port)
  const MemoryView *memory = nullptr;  // where record pointers lead; host memory when null
  EFI_STATUS result = 0;               // what the listener answers each report with
};

class StatusCodeListener {
 public:
  explicit StatusCodeListener (StatusCodeListenerOptions options = {});

  // One report as either protocol receives it; addresses in the firmware's memory.
  EFI_STATUS report (StatusCodeRoute route, uint32_t type, uint32_t value, uint32_t instance, uint64_t callerIdAddress,
                     uint64_t dataAddress);

  const std::vector<StatusCodeRecord> &records () const { return records_; }
  std::vector<DebugMessage> messages () const;
  std::vector<AssertionReport> assertions () const;
  // Everything printed, and its non-empty lines.
  const std::string &console () const { return console_; }
  std::vector<std::string> lines () const;
  void clear ();

  StatusCodeListenerOptions &options () { return options_; }

 private:
  const MemoryView &memory () const { return options_.memory != nullptr ? *options_.memory : hostMemory (); }
  void print (const std::string &text);

  StatusCodeListenerOptions options_;
  std::vector<StatusCodeRecord> records_;
  std::string console_;
};

}  // namespace sim

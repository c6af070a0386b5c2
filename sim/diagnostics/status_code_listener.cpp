#include "sim/diagnostics/status_code_listener.h"

#include <cstring>

#include "Guids.h"
#include "Protocols.h"
#include "format/bytes.h"
#include "format/status_record.h"
#include "sim/core/platform.h"
#include "sim/core/names.h"

namespace sim {
namespace {

// The record layouts as both platforms' listeners know them, independent of the firmware's headers.
using format::kAssertLineOffset;
using format::kAssertTextOffset;
using format::kDebugRecordSize;
using format::kStatusHeaderSize;

// A zero-terminated text inside the record, starting at offset; the offset moves past it.
std::string
takeText (const std::vector<uint8_t> &bytes, size_t &offset)
{
  std::string text;
  while (offset < bytes.size () && bytes[offset] != 0) {
    text.push_back (static_cast<char> (bytes[offset++]));
  }
  // A text that runs to the end of the record leaves offset at bytes.size(), so the next call
  // returns an empty string.
  if (offset < bytes.size ()) {
    offset++;
  }
  return text;
}

// The mask drops bits 16 to 23 of the value, so 0x03010007 and 0x03050007 both match. An error
// code that fails one of the tests is printed by report as a plain ERROR line.
bool
isAssertion (const StatusCodeRecord &record)
{
  return record.codeClass () == EFI_ERROR_CODE && (record.type & EFI_STATUS_CODE_SEVERITY_MASK) == EFI_ERROR_UNRECOVERED &&
         (record.value & 0xFF00FFFFU) == 0x03000007U && record.hasData &&
         sameGuid (record.dataType, gEfiStatusCodeSpecificDataGuid) && record.data.size () >= kAssertTextOffset;
}

}  // namespace

StatusCodeListener::StatusCodeListener (StatusCodeListenerOptions options) : options_ (options) {}

void
StatusCodeListener::print (const std::string &text)
{
  console_ += text;
  if (options_.echo != nullptr) {
    std::fwrite (text.data (), 1, text.size (), options_.echo);
    // Flushed after each text, so that what was printed before a crash is already out.
    std::fflush (options_.echo);
  }
}

EFI_STATUS
StatusCodeListener::report (StatusCodeRoute route, uint32_t type, uint32_t value, uint32_t instance,
                            uint64_t callerIdAddress, uint64_t dataAddress)
{
  const MemoryView &mem = memory ();
  StatusCodeRecord record;
  record.route = route;
  record.type = type;
  record.value = value;
  record.instance = instance;
  record.hasCallerId = callerIdAddress != 0 && mem.read (callerIdAddress, &record.callerId, sizeof (EFI_GUID));

  uint8_t header[kStatusHeaderSize];
  if (dataAddress != 0 && mem.read (dataAddress, header, sizeof header)) {
    record.hasData = true;
    record.headerSize = format::get16 (header);
    record.size = format::get16 (header + 2);
    std::memcpy (&record.dataType, header + 4, 16);
    // A header size other than 20 is taken as given, as a listener must to find the data.
    size_t total = static_cast<size_t> (record.headerSize) + record.size;
    record.raw.resize (total);
    if (!mem.read (dataAddress, record.raw.data (), total)) {
      record.raw.assign (header, header + sizeof header);
    } else {
      record.data.assign (record.raw.begin () + record.headerSize, record.raw.end ());
    }
  }

  if (record.codeClass () == EFI_DEBUG_CODE && record.hasData && sameGuid (record.dataType, gEfiStatusCodeDataTypeDebugGuid) &&
      record.data.size () >= kDebugRecordSize) {
    DebugMessage message;
    message.errorLevel = format::get32 (record.data.data () + format::kDebugRecordErrorLevel);
    message.formatAddress = format::get64 (record.data.data () + format::kDebugRecordFormat);
    message.argsAddress = format::get64 (record.data.data () + format::kDebugRecordArgs);
    message.baseListAddress = format::get64 (record.data.data () + format::kDebugRecordBaseList);
    // The pointers are valid only now, during the report.
    message.format = readAsciiString (mem, message.formatAddress);
    message.text = formatDebugMessage (mem, message.format, message.argsAddress);
    print (message.text);
    record.message = std::move (message);
  } else if (isAssertion (record)) {
    AssertionReport assertion;
    assertion.line = format::get32 (record.data.data () + kAssertLineOffset);
    size_t offset = kAssertTextOffset;
    if (record.data[offset] == '[') {
      size_t close = offset + 1;
      while (close + 1 < record.data.size () && !(record.data[close] == ']' && record.data[close + 1] == ' ')) {
        close++;
      }
      if (close + 1 < record.data.size ()) {
        assertion.hasModule = true;
        assertion.module.assign (record.data.begin () + offset + 1, record.data.begin () + close);
        offset = close + 2;
      }
    }
    assertion.file = takeText (record.data, offset);
    assertion.expression = takeText (record.data, offset);
    assertion.text = "ASSERT " + (assertion.hasModule ? "[" + assertion.module + "] " : std::string ()) + assertion.file +
                     "(" + std::to_string (assertion.line) + "): " + assertion.expression + "\n";
    print (assertion.text);
    record.assertion = std::move (assertion);
  } else if (record.codeClass () == EFI_ERROR_CODE) {
    char line[80];
    std::snprintf (line, sizeof line, FORMAT_ERROR_CODE_LINE, type, value, instance);
    print (line);
  } else if (record.codeClass () == EFI_PROGRESS_CODE) {
    char line[80];
    std::snprintf (line, sizeof line, "PROGRESS CODE: V%08X I%X\n", value, instance);
    print (line);
  }

  records_.push_back (std::move (record));
  return options_.result;
}

std::vector<DebugMessage>
StatusCodeListener::messages () const
{
  std::vector<DebugMessage> out;
  for (const StatusCodeRecord &record : records_) {
    if (record.message) {
      out.push_back (*record.message);
    }
  }
  return out;
}

std::vector<AssertionReport>
StatusCodeListener::assertions () const
{
  std::vector<AssertionReport> out;
  for (const StatusCodeRecord &record : records_) {
    if (record.assertion) {
      out.push_back (*record.assertion);
    }
  }
  return out;
}

std::vector<std::string>
StatusCodeListener::lines () const
{
  std::vector<std::string> out;
  size_t start = 0;
  // Empty lines are dropped: "a\n\nb" gives "a" and "b". For the last piece end is the console's
  // size, so start becomes size + 1 and the loop stops.
  while (start <= console_.size ()) {
    size_t end = console_.find ('\n', start);
    if (end == std::string::npos) {
      end = console_.size ();
    }
    if (end > start) {
      out.push_back (console_.substr (start, end - start));
    }
    start = end + 1;
  }
  return out;
}

void
StatusCodeListener::clear ()
{
  // Options are kept, so the echo, memory view and result still apply to later reports.
  records_.clear ();
  console_.clear ();
}

}  // namespace sim

// The format layer's own words (GUIDs, refusals) as std::string.
#include "format/host/strings.h"
#include "format/text.h"

namespace format {

std::string
guidString (const EFI_GUID &guid)
{
  char text[kGuidTextSize];
  TextSink (text, sizeof text).guid (guid);
  return text;
}

std::string
describe (const VolumeRefusal &refusal)
{
  char text[256];
  describe (refusal, text, sizeof text);
  return text;
}

std::string
describe (const SectionRefusal &refusal)
{
  char text[128];
  describe (refusal, text, sizeof text);
  return text;
}

}  // namespace format

#include "sim/legacy/idle_ports.h"

namespace sim {
namespace {

constexpr uint16_t kPicCommand[2] = { 0x20, 0xA0 };
constexpr uint16_t kPicData[2] = { 0x21, 0xA1 };
constexpr uint16_t kCmosIndex = 0x70;
constexpr uint16_t kCmosData = 0x71;
constexpr uint16_t kPciAddress = 0xCF8;
constexpr uint16_t kSystemControl = 0x92;
constexpr uint8_t kIcw1 = 0x10;        // a command with bit 4 set starts the initialisation
constexpr uint8_t kIcw1Single = 0x02;  // no ICW3
constexpr uint8_t kIcw1NeedsIcw4 = 0x01;

uint32_t
cut (uint32_t value, int size)
{
  return size >= 4 ? value : value & ((1u << (8 * size)) - 1);
}

}  // namespace

uint32_t
IdlePorts::in (uint16_t port, int size)
{
  for (int c = 0; c < 2; ++c) {
    if (port == kPicData[c]) {
      return pic_[c].mask;
    }
    if (port == kPicCommand[c]) {
      return 0;  // nothing requested, nothing in service
    }
  }
  if (port == kPciAddress && size == 4) {
    return pciAddress_;
  }
  if (port == kCmosData) {
    return 0;
  }
  if (port == kSystemControl) {
    return port92_;
  }
  return cut (0xFFFFFFFF, size);  // PCI configuration data (CFCh-CFFh) included: no device answers
}

void
IdlePorts::out (uint16_t port, int size, uint32_t value)
{
  for (int c = 0; c < 2; ++c) {
    Pic &pic = pic_[c];
    if (port == kPicCommand[c] && (value & kIcw1) != 0) {
      // ICW1 clears the mask; ICW2, then ICW3 unless single, then ICW4 if asked, follow on the data port.
      pic.mask = 0;
      pic.pendingWords = (value & kIcw1Single) ? 1 : 2;
      pic.expectIcw4 = (value & kIcw1NeedsIcw4) != 0;
      return;
    }
    if (port == kPicData[c]) {
      if (pic.pendingWords > 0) {
        if (--pic.pendingWords == 0 && pic.expectIcw4) {
          pic.expectIcw4 = false;
          pic.pendingWords = 1;
        }
      } else {
        pic.mask = (uint8_t)value;
      }
      return;
    }
  }
  if (port == kPciAddress && size == 4) {
    pciAddress_ = value;
  } else if (port == kCmosIndex) {
    cmosIndex_ = (uint8_t)value;
  } else if (port == kSystemControl) {
    port92_ = (uint8_t)(value & ~1u);  // bit 0 (fast reset) is not modelled and reads back clear
  }
}

}  // namespace sim

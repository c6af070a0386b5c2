// I/O ports of the legacy world as an idle platform answers them: no PCI device answers a
// configuration read (0xFFFFFFFF), CMOS reads 0, the two interrupt controllers keep the masks written
// to them (through their initialisation sequence), port 92h keeps its value, and every other port
// reads all ones. The software-SMI ports are the world's own and never reach this.
#pragma once

#include <cstdint>

namespace sim {

class IdlePorts {
 public:
  // `size` is the access width in bytes (1, 2 or 4); the answer is cut to it.
  uint32_t in (uint16_t port, int size);
  void out (uint16_t port, int size, uint32_t value);

  uint8_t picMask (int controller) const { return pic_[controller].mask; }  // 0 primary, 1 secondary
  uint32_t pciAddress () const { return pciAddress_; }
  uint8_t cmosIndex () const { return cmosIndex_; }

 private:
  struct Pic {
    uint8_t mask = 0xFF;
    uint8_t pendingWords = 0;  // initialisation words still expected on the data port
    bool expectIcw4 = false;
  };
  uint32_t pciAddress_ = 0;
  uint8_t cmosIndex_ = 0;
  uint8_t port92_ = 0x02;  // A20 on: the emulator has no address wrap at 1 MiB
  Pic pic_[2];
};

}  // namespace sim

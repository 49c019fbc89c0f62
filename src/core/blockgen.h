// The pseudo-random source of the loopback blocks: a 32-bit linear
// congruential generator whose draws are bits 16 to 30 of the state.
#pragma once

#include <cstdint>

namespace core {

class BlockGenerator {
  public:
    explicit BlockGenerator(std::uint32_t state = 1) : State(state) {}

    // state = state x 22695477 + 1 (mod 2^32); returns (state >> 16) & 0x7FFF.
    std::uint16_t Draw() {
        State = State * 22695477u + 1u;
        return static_cast<std::uint16_t>((State >> 16) & 0x7FFFu);
    }

    // One block byte: the low 8 bits of a draw.
    std::uint8_t NextByte() { return static_cast<std::uint8_t>(Draw() & 0xFFu); }

  private:
    std::uint32_t State;
};

}  // namespace core

// Controller packets as the touch controller sends them, for feeding the calibrator in tests.
#ifndef ZELVO_TESTS_CALIBRATOR_PACKETS_H
#define ZELVO_TESTS_CALIBRATOR_PACKETS_H

#include "controller_packets.h"

#include <cstdint>
#include <vector>

namespace caltest {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t DOWN = 0x81, MOVE = 0x82, UP = 0x84;

// 55 54 kind xl xh yl yh fifth zero check, as the controller sends it, but with a zero byte of choice
// (summed into the check byte, as the calibrator's rule does) and the check byte given when 0..255.
inline Bytes packet(uint8_t kind, int x, int y, uint8_t fifth = 0, uint8_t zero = 0, int check = -1)
{
    const auto wire = zelvosim::controller_packet(zelvosim::Kind(kind), uint16_t(x), uint16_t(y), fifth);
    Bytes p(wire.begin(), wire.end());
    p[8] = zero;
    p[9] = check >= 0 ? uint8_t(check) : uint8_t(p[9] + zero);
    return p;
}

inline Bytes& operator+=(Bytes& a, const Bytes& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline Bytes operator+(Bytes a, const Bytes& b) { return a += b; }

inline Bytes repeat(const Bytes& b, int times)
{
    Bytes out;
    for (int i = 0; i < times; ++i) out += b;
    return out;
}

// A finger resting on (x, y): touch-down, 30 reports there, lift-off.
inline Bytes touch(int x, int y) { return packet(DOWN, x, y) + repeat(packet(MOVE, x, y), 30) + packet(UP, x, y); }

}  // namespace caltest

#endif

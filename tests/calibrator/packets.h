// Controller packets as the touch controller sends them, for feeding the calibrator in tests.
#ifndef ZELVO_TESTS_CALIBRATOR_PACKETS_H
#define ZELVO_TESTS_CALIBRATOR_PACKETS_H

#include <cstdint>
#include <vector>

namespace caltest {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t DOWN = 0x81, MOVE = 0x82, UP = 0x84;

// 55 54 kind xl xh yl yh fifth zero check; the check byte is computed unless one is given (0..255).
inline Bytes packet(uint8_t kind, int x, int y, uint8_t fifth = 0, uint8_t zero = 0, int check = -1)
{
    Bytes p = {0x55, 0x54, kind, uint8_t(x & 0xFF), uint8_t((x >> 8) & 0xFF), uint8_t(y & 0xFF),
               uint8_t((y >> 8) & 0xFF), fifth, zero, 0};
    unsigned sum = kind + 0x53u;
    for (int i = 3; i <= 8; ++i) sum += p[i];
    p[9] = check >= 0 ? uint8_t(check) : uint8_t(sum & 0xFF);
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

// Wire encoders of the ZelvoTouch controller: the packets it sends and the format command it obeys.
#ifndef ZELVO_TOOLS_CONTROLLER_PACKETS_H
#define ZELVO_TOOLS_CONTROLLER_PACKETS_H

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace zelvosim {

// Kind byte of a controller packet (data format 0).
enum class Kind : uint8_t { Down = 0x81, Move = 0x82, Up = 0x84 };

// The 10-byte controller packet of data format 0: 55 54 kind xl xh yl yh fifth 00 check.
std::array<uint8_t, 10> controller_packet(Kind kind, uint16_t x, uint16_t y, uint8_t fifth = 0);

// The 5-byte binary packet of data format 1; x and y keep their low 14 bits.
std::array<uint8_t, 5> binary_packet(bool touched, uint16_t x, uint16_t y);

// Largest raw coordinate that data format 0 or 1 can carry.
constexpr int max_raw(int data_format) { return data_format == 0 ? 0xFFFF : 0x3FFF; }

// The format command a driver sends: 0x01, "ZV0" or "ZV1", 0x0D.
std::string format_command(int data_format);

// Picks format commands out of the bytes a driver writes to the controller, as the controller
// does: a command starts at 0x01 and ends at 0x0D; "ZV0" and "ZV1" select a data format, any
// other text is ignored.
class FormatCommandReader {
public:
    // Feeds one byte; answers the data format when the byte completed a format command.
    std::optional<int> feed(uint8_t byte);

private:
    static constexpr size_t kMaxText = 16; // longer texts are no command of ours
    bool in_command_ = false;
    std::string text_;
};

} // namespace zelvosim

#endif

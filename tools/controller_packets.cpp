// Wire encoders of the ZelvoTouch controller: the packets it sends and the format command it obeys.
#include "controller_packets.h"

namespace zelvosim {

// Builds the bytes the simulated controller sends in data formats 0 and 1, builds the format
// command a driver sends, and recognises that command in a byte stream. The encoders are pure
// functions. FormatCommandReader keeps state between feed calls, so a command split across several
// reads is still found.
std::array<uint8_t, 10> controller_packet(Kind kind, uint16_t x, uint16_t y, uint8_t fifth)
{
    std::array<uint8_t, 10> p{0x55,
                              0x54,
                              static_cast<uint8_t>(kind),
                              static_cast<uint8_t>(x & 0xFF),
                              static_cast<uint8_t>(x >> 8),
                              static_cast<uint8_t>(y & 0xFF),
                              static_cast<uint8_t>(y >> 8),
                              fifth,
                              0x00,
                              0};
    // The check byte covers the kind byte, the constant 0x53 and the five data bytes.
    unsigned sum = 0x53;
    // Indices 2 to 7 are kind, xl, xh, yl, yh and fifth. Example: kind 0x81, x=1, y=2, fifth 0
    // gives 0x53+0x81+1+2 = 0xD7.
    for (size_t i = 2; i <= 7; ++i)
        sum += p[i];
    p[9] = static_cast<uint8_t>(sum & 0xFF);
    return p;
}

std::array<uint8_t, 5> binary_packet(bool touched, uint16_t x, uint16_t y)
{
    // Each coordinate is split into two 7-bit groups, low first, so only the first byte has its
    // top bit set. For example, x=300 gives 0x2C, 0x02.
    return {static_cast<uint8_t>(0x80 | (touched ? 0x40 : 0x00)),
            static_cast<uint8_t>(x & 0x7F),
            static_cast<uint8_t>((x >> 7) & 0x7F),
            static_cast<uint8_t>(y & 0x7F),
            static_cast<uint8_t>((y >> 7) & 0x7F)};
}

std::string format_command(int data_format)
{
    // Any nonzero format is sent as '1'.
    return std::string("\x01ZV") + (data_format == 0 ? '0' : '1') + '\x0D';
}

std::optional<int> FormatCommandReader::feed(uint8_t byte)
{
    // A 0x01 restarts the command even in the middle of another, dropping the text collected so
    // far.
    if (byte == 0x01) {
        in_command_ = true;
        text_.clear();
        return std::nullopt;
    }
    if (!in_command_)
        return std::nullopt;
    if (byte == 0x0D) {
        in_command_ = false;
        if (text_ == "ZV0")
            return 0;
        if (text_ == "ZV1")
            return 1;
        return std::nullopt;
    }
    // Text longer than kMaxText drops the command, and bytes up to the next 0x01 are ignored.
    if (text_.size() >= kMaxText)
        in_command_ = false;
    else
        text_ += static_cast<char>(byte);
    return std::nullopt;
}

} // namespace zelvosim

// The ZelvoTouch driver's private per-device record and its pure packet and mapping steps.
#ifndef ZELVO_DRIVER_ZELVOTOUCH_H
#define ZELVO_DRIVER_ZELVOTOUCH_H

#include "xf86_input.h"

namespace zelvo {

// Parser states (parse_state).
enum ParseState {
    PARSE_IDLE = 0,     // between packets, both data formats
    PARSE_TEXT = 1,     // data format 1: inside a text packet
    PARSE_BINARY = 2,   // data format 1: inside a binary packet
    PARSE_GOT_U = 3,    // data format 0: 0x55 seen
    PARSE_GOT_T = 4,    // data format 0: 0x55 0x54 seen
    PARSE_DATA1 = 5,    // data format 0: data byte 1 expected ...
    PARSE_DATA2 = 6,
    PARSE_DATA3 = 7,
    PARSE_DATA4 = 8,
    PARSE_DATA5 = 9,    // ... to data byte 5
    PARSE_ZERO = 10,    // data format 0: zero byte expected
    PARSE_CHECKSUM = 11 // data format 0: check byte expected
};

enum DataFormat { DATA_FORMAT_FRAMED = 0, DATA_FORMAT_BINARY = 1 };

// Controller packet kinds, as byte 0 of packet_data holds them (the kind byte minus 0x80).
enum PacketKind { PKT_TOUCH_DOWN = 1, PKT_TOUCH_MOVE = 2, PKT_TOUCH_UP = 4 };

enum MouseMode {
    MOUSE_MODE_DRAG = 1,
    MOUSE_MODE_CLICK_ON_PRESS = 2,
    MOUSE_MODE_CLICK_ON_RELEASE = 3,
    MOUSE_MODE_DRAG_DOUBLE_CLICK = 4
};

constexpr unsigned char BINARY_TOUCH_BIT = 0x40;
constexpr int PACKET_DATA_SIZE = 256;

// One per configured touch screen, allocated zero-filled at pre-initialisation and hung on the device record.
struct ZelvoPrivateRec {
    int touch_down;    // data format 1 button state: 0 released, 1 pressed
    int screen_number; // the X screen the touch screen drives
    int screen_width;  // pixels, taken at DEVICE_INIT
    int screen_height;
    XISBuffer *serial_buffer; // set while the port is open
    unsigned char packet_data[PACKET_DATA_SIZE]; // the packet being assembled
    int packet_len;    // data format 1: next free byte of packet_data
    int parse_state;   // ParseState
    int binary_count;  // data bytes of the current binary packet, 0 to 4
    int mouse_mode;
    int border_left;   // raw controller units
    int border_right;
    int border_top;
    int border_bottom;
    int move_step;     // never negative
    int last_raw_x;    // the MoveStep anchor: raw point of the last packet that moved the pointer
    int last_raw_y;
    int rb_delay;      // long press after rb_delay * 80 still packets; 0 never
    int data_format;   // 0 controller packets; any other value binary and text packets
    int hold_count;    // still packets since the last motion
    int rb_sent;       // 1 once the long-press click of the current hold went out
};

// What a parsed byte completed.
enum class Completed { Nothing, ControllerPacket, BinaryPacket, TextPacket };

// True when the record reads binary and text packets: every data format but 0.
bool is_binary_format(const ZelvoPrivateRec *priv);

// Feeds one byte to the data format 0 parser.
Completed parse_framed_byte(ZelvoPrivateRec *priv, unsigned char b);
// Feeds one byte to the data format 1 parser (its trace lines go to the server's log at level 8).
Completed parse_binary_byte(ZelvoPrivateRec *priv, unsigned char b);

// The raw point of the completed packet in packet_data, decoded by the data format.
void decode_point(const ZelvoPrivateRec *priv, int *x, int *y);
// Raw point to screen pixels with the borders and the screen size; results stay within 0..W and 0..H.
void map_point(const ZelvoPrivateRec *priv, int x, int y, int *sx, int *sy);

// Writes the command 0x01, text, 0x0D through the record's serial buffer: TRUE once one write went through whole,
// FALSE after three short writes, or at once (nothing written) for a text over 8 characters.
Bool xf86ZelvoSendCommand(const char *text, ZelvoPrivateRec *priv);

// Turns the completed packet into pointer events for the device record.
void process_packet(InputInfoPtr info, ZelvoPrivateRec *priv);

// The driver's read entry.
void ReadInput(InputInfoPtr info);

} // namespace zelvo

#endif

// The ZelvoTouch serial touch screen driver: module records, options, serial set-up, packet parsers, mapping, events.
//
// Built as the X server module zelvotouch_drv: no C++ runtime (no new, no exceptions, no RTTI, no static
// constructors), every allocation through Xcalloc/Xfree, and only the two records below exported.
#include "zelvotouch.h"

#include <string.h>

#define ZELVO_EXPORT __attribute__((visibility("default")))

// The two records the server finds in the module, defined at the end.
extern "C" ZELVO_EXPORT XF86ModuleData zelvotouchModuleData;
extern "C" ZELVO_EXPORT InputDriverRec ZELVOTOUCH;

namespace zelvo {
namespace {

// ---- Packet reader ----------------------------------------------------------------------------

constexpr unsigned char SYNC_U = 0x55;    // first byte of a controller packet
constexpr unsigned char SYNC_T = 0x54;    // second byte of a controller packet
constexpr unsigned char KIND_BASE = 0x80; // kind byte minus this is the packet type
constexpr unsigned char CHECK_BASE = 0x53;
constexpr unsigned char LEAD_BYTE = 0x01; // starts a text packet (and the format command)
constexpr unsigned char CR = 0x0D;        // ends a text packet (and the format command)
constexpr unsigned char BINARY_START_BIT = 0x80;
constexpr int BYTE_LIMIT = 100; // bytes fed per call without a completed packet, after which one more is fed

// Offsets in packet_data of a controller packet.
constexpr int FRAMED_ZERO = 6;
constexpr int FRAMED_CHECK = 7;
constexpr int FRAMED_SUM = 8;

// After a byte that breaks a controller packet: 0x55 may start the next one.
int restart_state(unsigned char b) { return b == SYNC_U ? PARSE_GOT_U : PARSE_IDLE; }

void reset_parser(ZelvoPrivateRec *priv) {
    priv->parse_state = PARSE_IDLE;
    priv->packet_len = 0;
}

// Stores b at packet_len. A packet that would outgrow packet_data ends as the byte limit ends one.
bool store_byte(ZelvoPrivateRec *priv, unsigned char b) {
    if (priv->packet_len < 0 || priv->packet_len >= PACKET_DATA_SIZE) {
        reset_parser(priv);
        return false;
    }
    priv->packet_data[priv->packet_len++] = b;
    return true;
}

void trace(const char *line) { xf86ErrorFVerb(8, "%s", line); }

// ---- Mapping ----------------------------------------------------------------------------------

// v scaled along one border pair to 0..size: `from` maps to 0 and `to` to size, whichever of the two is larger;
// beyond `to` gives size, beyond `from` gives 0. 64-bit steps keep any 32-bit borders free of overflow.
int scale_axis(int v, int from, int to, int size) {
    long long offset, span;
    if (to >= from) {
        if (v > to)
            return size;
        if (v < from)
            return 0;
        offset = static_cast<long long>(v) - from;
        span = static_cast<long long>(to) - from;
    } else {
        if (v < to)
            return size;
        if (v > from)
            return 0;
        offset = static_cast<long long>(from) - v;
        span = static_cast<long long>(from) - to;
    }
    if (span == 0) // only a pair left equal outside the driver's border fix: v is its one point
        return 0;
    return static_cast<int>(offset * size / span);
}

// ---- Buttons ----------------------------------------------------------------------------------

// Button 1 events of a controller packet by mouse mode and packet type: 'P' press, 'R' release, in order.
struct ModeButtons {
    const char *touch_down;
    const char *touch_move;
    const char *touch_up;
};
//                                       PKT_TOUCH_DOWN  PKT_TOUCH_MOVE  PKT_TOUCH_UP
constexpr ModeButtons kDragButtons = {"P", "", "R"};            // 1 and any other value
constexpr ModeButtons kClickOnPressButtons = {"PR", "", ""};    // 2
constexpr ModeButtons kClickOnReleaseButtons = {"", "", "PR"};  // 3
constexpr ModeButtons kDoubleClickButtons = {"P", "", "RPRPR"}; // 4

const ModeButtons &buttons_of_mode(int mouse_mode) {
    switch (mouse_mode) {
    case MOUSE_MODE_CLICK_ON_PRESS:
        return kClickOnPressButtons;
    case MOUSE_MODE_CLICK_ON_RELEASE:
        return kClickOnReleaseButtons;
    case MOUSE_MODE_DRAG_DOUBLE_CLICK:
        return kDoubleClickButtons;
    default:
        return kDragButtons;
    }
}

const char *buttons_of_packet(const ModeButtons &mode, int type) {
    switch (type) {
    case PKT_TOUCH_DOWN:
        return mode.touch_down;
    case PKT_TOUCH_MOVE:
        return mode.touch_move;
    case PKT_TOUCH_UP:
        return mode.touch_up;
    default:
        return "";
    }
}

void post_button(InputInfoPtr info, int button, int down, int sx, int sy) {
    xf86PostButtonEvent(info->dev, 1, button, down, 0, 2, sx, sy);
}

} // namespace

bool is_binary_format(const ZelvoPrivateRec *priv) { return priv->data_format != DATA_FORMAT_FRAMED; }

// Data format 0 parser (sum is packet_data[8], one byte that wraps):
//
//   state             byte b                  action                             next state
//   PARSE_IDLE        0x55                    -                                  PARSE_GOT_U
//   PARSE_IDLE        other                   ignored                            PARSE_IDLE
//   PARSE_GOT_U       0x54                    -                                  PARSE_GOT_T
//   PARSE_GOT_U       0x55                    -                                  PARSE_GOT_U
//   PARSE_GOT_U       other                   partial packet dropped             PARSE_IDLE
//   PARSE_GOT_T       0x81, 0x82, 0x84        byte 0 := b - 0x80; sum := b+0x53  PARSE_DATA1
//   PARSE_GOT_T       0x55 / other            partial packet dropped             PARSE_GOT_U / PARSE_IDLE
//   PARSE_DATA1..5    any (0x55 too)          byte 1..5 := b; sum += b           next, after DATA5 PARSE_ZERO
//   PARSE_ZERO        0x00                    byte 6 := 0                        PARSE_CHECKSUM
//   PARSE_ZERO        0x55 / other            partial packet dropped             PARSE_GOT_U / PARSE_IDLE
//   PARSE_CHECKSUM    == sum                  byte 7 := b; packet complete       PARSE_IDLE
//   PARSE_CHECKSUM    != sum: 0x55 / other    byte 7 := b; packet dropped        PARSE_GOT_U / PARSE_IDLE
//
// The check byte is compared first, so a correct check byte 0x55 completes its packet.
Completed parse_framed_byte(ZelvoPrivateRec *priv, unsigned char b) {
    unsigned char *data = priv->packet_data;
    switch (priv->parse_state) {
    case PARSE_GOT_U:
        priv->parse_state = b == SYNC_T ? PARSE_GOT_T : restart_state(b);
        return Completed::Nothing;
    case PARSE_GOT_T:
        if (b == KIND_BASE + PKT_TOUCH_DOWN || b == KIND_BASE + PKT_TOUCH_MOVE || b == KIND_BASE + PKT_TOUCH_UP) {
            data[0] = static_cast<unsigned char>(b - KIND_BASE);
            data[FRAMED_SUM] = static_cast<unsigned char>(b + CHECK_BASE);
            priv->parse_state = PARSE_DATA1;
        } else {
            priv->parse_state = restart_state(b);
        }
        return Completed::Nothing;
    case PARSE_DATA1:
    case PARSE_DATA2:
    case PARSE_DATA3:
    case PARSE_DATA4:
    case PARSE_DATA5:
        data[1 + priv->parse_state - PARSE_DATA1] = b;
        data[FRAMED_SUM] = static_cast<unsigned char>(data[FRAMED_SUM] + b);
        ++priv->parse_state; // PARSE_DATA5 + 1 is PARSE_ZERO
        return Completed::Nothing;
    case PARSE_ZERO:
        if (b == 0x00) {
            data[FRAMED_ZERO] = 0;
            priv->parse_state = PARSE_CHECKSUM;
        } else {
            priv->parse_state = restart_state(b);
        }
        return Completed::Nothing;
    case PARSE_CHECKSUM:
        data[FRAMED_CHECK] = b;
        if (b == data[FRAMED_SUM]) {
            priv->parse_state = PARSE_IDLE;
            return Completed::ControllerPacket;
        }
        priv->parse_state = restart_state(b);
        return Completed::Nothing;
    default: // PARSE_IDLE
        priv->parse_state = restart_state(b);
        return Completed::Nothing;
    }
}

// Data format 1 parser (store b: packet_data[packet_len++] := b; trace lines at verbosity level 8):
//
//   state          byte b              action                                              next state
//   PARSE_IDLE     0x01                trace "Saw Zelvo_LEAD_BYTE"; store b                PARSE_TEXT
//   PARSE_IDLE     bit 7 set           trace "Saw BINARY start"; binary_count := 0; store  PARSE_BINARY
//   PARSE_IDLE     other               ignored                                             PARSE_IDLE
//   PARSE_TEXT     0x0D                store 0x00; trace "got a good packet"; complete     PARSE_IDLE
//   PARSE_TEXT     0x01                packet_len := 0; store b (restart, no trace)        PARSE_TEXT
//   PARSE_TEXT     other               store b; a full packet_data ends the packet         PARSE_TEXT / PARSE_IDLE
//   PARSE_BINARY   any                 store b; ++binary_count; at 4 trace                 PARSE_BINARY; at 4
//                                      "got a good BINARY packet" and complete             PARSE_IDLE
//
// Completing a packet leaves PARSE_IDLE with packet_len 0.
Completed parse_binary_byte(ZelvoPrivateRec *priv, unsigned char b) {
    switch (priv->parse_state) {
    case PARSE_TEXT:
        if (b == CR) {
            if (!store_byte(priv, 0x00))
                return Completed::Nothing;
            trace("got a good packet\n");
            reset_parser(priv);
            return Completed::TextPacket;
        }
        if (b == LEAD_BYTE)
            priv->packet_len = 0;
        // A text packet that fills packet_data without its CR can never be completed: it ends here.
        if (store_byte(priv, b) && priv->packet_len == PACKET_DATA_SIZE)
            reset_parser(priv);
        return Completed::Nothing;
    case PARSE_BINARY:
        if (!store_byte(priv, b))
            return Completed::Nothing;
        if (++priv->binary_count < 4)
            return Completed::Nothing;
        trace("got a good BINARY packet\n");
        reset_parser(priv);
        return Completed::BinaryPacket;
    default: // PARSE_IDLE
        reset_parser(priv);
        if (b == LEAD_BYTE) {
            trace("Saw Zelvo_LEAD_BYTE\n");
            store_byte(priv, b);
            priv->parse_state = PARSE_TEXT;
        } else if (b & BINARY_START_BIT) {
            trace("Saw BINARY start\n");
            priv->binary_count = 0;
            store_byte(priv, b);
            priv->parse_state = PARSE_BINARY;
        }
        return Completed::Nothing;
    }
}

void decode_point(const ZelvoPrivateRec *priv, int *x, int *y) {
    const unsigned char *data = priv->packet_data;
    int shift = is_binary_format(priv) ? 7 : 8; // 7-bit groups in a binary packet, bytes in a controller packet
    *x = data[1] | (data[2] << shift);
    *y = data[3] | (data[4] << shift);
}

// When exactly one border pair falls, the axes are exchanged: screen X follows raw Y, screen Y raw X.
void map_point(const ZelvoPrivateRec *priv, int x, int y, int *sx, int *sy) {
    int left = priv->border_left, right = priv->border_right;
    int top = priv->border_top, bottom = priv->border_bottom;
    bool exchanged = (right < left) != (bottom < top);
    if (exchanged) {
        *sx = scale_axis(y, top, bottom, priv->screen_width);
        *sy = scale_axis(x, left, right, priv->screen_height);
    } else {
        *sx = scale_axis(x, left, right, priv->screen_width);
        *sy = scale_axis(y, top, bottom, priv->screen_height);
    }
}

// Motion or hold, then the packet's buttons, all at the packet's own mapped point.
void process_packet(InputInfoPtr info, ZelvoPrivateRec *priv) {
    int type = priv->packet_data[0];
    int x, y, sx, sy;
    decode_point(priv, &x, &y);
    long long dx = static_cast<long long>(x) - priv->last_raw_x;
    long long dy = static_cast<long long>(y) - priv->last_raw_y;
    if (dx < 0)
        dx = -dx;
    if (dy < 0)
        dy = -dy;
    map_point(priv, x, y, &sx, &sy);

    if (dx > priv->move_step || dy > priv->move_step) {
        priv->last_raw_x = x;
        priv->last_raw_y = y;
        priv->hold_count = 0;
        priv->rb_sent = 0;
        xf86XInputSetScreen(info, priv->screen_number, sx, sy);
        xf86PostMotionEvent(info->dev, 1, 0, 2, sx, sy);
    } else {
        if (priv->hold_count < 0x7FFFFFFF) // a finger resting for ages saturates instead of overflowing
            ++priv->hold_count;
        if (priv->rb_delay != 0 && priv->hold_count >= static_cast<long long>(priv->rb_delay) * 80 &&
            priv->rb_sent == 0) {
            priv->rb_sent = 1;
            post_button(info, 1, 0, sx, sy);
            post_button(info, 3, 1, sx, sy);
            post_button(info, 3, 0, sx, sy);
        }
    }

    if (is_binary_format(priv)) {
        bool touched = (type & BINARY_TOUCH_BIT) != 0;
        if (touched && priv->touch_down == 0) {
            post_button(info, 1, 1, sx, sy);
            priv->touch_down = 1;
        } else if (!touched && priv->touch_down == 1) {
            post_button(info, 1, 0, sx, sy);
            priv->touch_down = 0;
        }
        return;
    }

    if (type == PKT_TOUCH_UP) {
        priv->last_raw_x = 0;
        priv->last_raw_y = 0;
    }
    for (const char *step = buttons_of_packet(buttons_of_mode(priv->mouse_mode), type); *step != '\0'; ++step)
        post_button(info, 1, *step == 'P' ? 1 : 0, sx, sy);
}

// Drains the buffered reader without waiting. After 101 bytes that complete no packet the 102nd is dropped
// with the partial packet, and the call ends: the rest waits for the next call.
void ReadInput(InputInfoPtr info) {
    auto *priv = static_cast<ZelvoPrivateRec *>(info->private_);
    if (priv == nullptr || priv->serial_buffer == nullptr)
        return;
    XisbBlockDuration(priv->serial_buffer, -1);
    int fed = 0;
    int c;
    while ((c = XisbRead(priv->serial_buffer)) >= 0) {
        if (fed > BYTE_LIMIT) {
            reset_parser(priv);
            return;
        }
        ++fed;
        unsigned char b = static_cast<unsigned char>(c);
        Completed done = is_binary_format(priv) ? parse_binary_byte(priv, b) : parse_framed_byte(priv, b);
        if (done == Completed::Nothing)
            continue;
        // A text packet is the controller's reply, not a touch: it moves and clicks nothing.
        if (done != Completed::TextPacket)
            process_packet(info, priv);
        fed = 0;
    }
}

namespace {

// ---- Module records and options ---------------------------------------------------------------

constexpr int SERIAL_BUFFER_PREINIT = 200;
constexpr int SERIAL_BUFFER_ON = 64;
constexpr int BORDER_FIX_LOW = 0;
constexpr int BORDER_FIX_HIGH = 2000;
constexpr int COMMAND_BUFFER = 10;
constexpr int COMMAND_TEXT_MAX = COMMAND_BUFFER - 2; // the lead byte and the CR take the rest
constexpr int COMMAND_ATTEMPTS = 3;
constexpr int SWITCH_MODE_FIRST = 60;
constexpr int SWITCH_MODE_LAST = 61;

const char *reqSymbols[] = {
    "AddEnabledDevice", "ErrorF", "InitButtonClassDeviceStruct", "InitProximityClassDeviceStruct",
    "InitValuatorAxisStruct", "InitValuatorClassDeviceStruct", "RemoveEnabledDevice", "Xcalloc", "Xfree",
    "XisbBlockDuration", "XisbFree", "XisbNew", "XisbRead", "XisbTrace", "XisbWrite", "screenInfo",
    "xf86AddInputDriver", "xf86AllocateInput", "xf86CloseSerial", "xf86CollectInputOptions", "xf86ErrorF",
    "xf86ErrorFVerb", "xf86FindOptionValue", "xf86FlushInput", "xf86GetMotionEvents", "xf86GetVerbosity",
    "xf86LoaderReqSymLists", "xf86MotionHistoryAllocate", "xf86Msg", "xf86NameCmp", "xf86OpenSerial",
    "xf86OptionListCreate", "xf86OptionListFree", "xf86OptionListReport", "xf86PostButtonEvent",
    "xf86PostMotionEvent", "xf86PostProximityEvent", "xf86ProcessCommonOptions", "xf86ScaleAxis",
    "xf86SetIntOption", "xf86SetSerial", "xf86SetStrOption", "xf86XInputSetScreen", "xf86memset", "xf86sscanf",
    "xf86strcmp", "xf86strlen", "xf86strncmp", "xf86strncpy", nullptr,
};

// Serial defaults, key and value pairs; the device's section overrides any of them.
const char *default_options[] = {
    "BaudRate", "9600", "StopBits", "1", "DataBits", "8", "Parity", "None",
    "Vmin",     "5",    "Vtime",    "1", "FlowControl", "None", nullptr,
};

XF86ModuleVersionInfo VersionRec = {
    "zelvotouch",
    "X.Org Foundation",
    MODINFOSTRING1,
    MODINFOSTRING2,
    10499901, // server 1.4.99.901
    1,        // module version 1.2.0
    2,
    0,
    ABI_CLASS_XINPUT,
    ABI_XINPUT_VERSION,
    MOD_CLASS_XINPUT,
    {0, 0, 0, 0},
};

ZelvoPrivateRec *private_of(InputInfoPtr info) { return static_cast<ZelvoPrivateRec *>(info->private_); }

// Equal borders of a pair would leave nothing to scale by: such a pair becomes 0 and 2000.
void fix_borders(ZelvoPrivateRec *priv) {
    if (priv->border_left == priv->border_right) {
        priv->border_left = BORDER_FIX_LOW;
        priv->border_right = BORDER_FIX_HIGH;
    }
    if (priv->border_top == priv->border_bottom) {
        priv->border_top = BORDER_FIX_LOW;
        priv->border_bottom = BORDER_FIX_HIGH;
    }
}

const char *mouse_mode_line(int mouse_mode) {
    switch (mouse_mode) {
    case MOUSE_MODE_CLICK_ON_PRESS:
        return "ZelvoTouch Touch Screen MouseMode: Click on Press.\n";
    case MOUSE_MODE_CLICK_ON_RELEASE:
        return "ZelvoTouch Touch Screen MouseMode: Click on Release.\n";
    case MOUSE_MODE_DRAG_DOUBLE_CLICK:
        return "ZelvoTouch Touch Screen MouseMode: Drag and double click on Release.\n";
    default:
        return "ZelvoTouch Touch Screen MouseMode: Drag.\n";
    }
}

// Reads the nine driver options into the record, logging each value as it is read.
void read_driver_options(pointer options, ZelvoPrivateRec *priv) {
    priv->screen_number = xf86SetIntOption(options, "ScreenNumber", 0);
    xf86Msg(X_CONFIG, "ZelvoTouch associated screen: %d\n", priv->screen_number);
    priv->mouse_mode = xf86SetIntOption(options, "MouseMode", MOUSE_MODE_DRAG);
    xf86Msg(X_CONFIG, "%s", mouse_mode_line(priv->mouse_mode));
    priv->border_left = xf86SetIntOption(options, "BorderLeft", 0);
    xf86Msg(X_CONFIG, "ZelvoTouch X BorderLeft : %d\n", priv->border_left);
    priv->border_right = xf86SetIntOption(options, "BorderRight", 2000);
    xf86Msg(X_CONFIG, "ZelvoTouch X BorderRight : %d\n", priv->border_right);
    priv->border_top = xf86SetIntOption(options, "BorderTop", 0);
    xf86Msg(X_CONFIG, "ZelvoTouch Y BorderTop : %d\n", priv->border_top);
    priv->border_bottom = xf86SetIntOption(options, "BorderBottom", 2000);
    xf86Msg(X_CONFIG, "ZelvoTouch Y BorderBottom : %d\n", priv->border_bottom);
    int move_step = xf86SetIntOption(options, "MoveStep", 0);
    priv->move_step = move_step < 0 ? 0 : move_step;
    xf86Msg(X_CONFIG, "MoveStep prevent the coursor from moving within %d .\n", priv->move_step);
    priv->data_format = xf86SetIntOption(options, "ZELVODATA", DATA_FORMAT_FRAMED);
    xf86Msg(X_CONFIG, "Data format is ZELVo %d .\n", priv->data_format);
    priv->rb_delay = xf86SetIntOption(options, "RBDelay", 0);
    xf86Msg(X_CONFIG, "RightButton Delay is %d .\n", priv->rb_delay);
}

} // namespace

// Sends 0x01, the text and 0x0D; up to three attempts. A text over 8 characters does not fit and is refused.
Bool xf86ZelvoSendCommand(const char *text, ZelvoPrivateRec *priv) {
    size_t length = strlen(text);
    if (length > static_cast<size_t>(COMMAND_TEXT_MAX))
        return FALSE;
    ssize_t count = static_cast<ssize_t>(length) + 2;
    unsigned char command[COMMAND_BUFFER];
    for (int attempt = 0; attempt < COMMAND_ATTEMPTS; ++attempt) {
        memset(command, 0, sizeof command);
        command[0] = LEAD_BYTE;
        memcpy(command + 1, text, length);
        command[length + 1] = CR;
        if (XisbWrite(priv->serial_buffer, command, count) == count)
            return TRUE;
        xf86ErrorFVerb(5, "System error while sending to ZelvoTouch touchscreen.\n");
    }
    return FALSE;
}

namespace {

// Stops watching the port, frees its buffer and closes it; fd is -1 afterwards.
void ClosePort(InputInfoPtr info) {
    ZelvoPrivateRec *priv = private_of(info);
    if (info->fd != -1) {
        RemoveEnabledDevice(info->fd);
        if (priv->serial_buffer != nullptr) {
            XisbFree(priv->serial_buffer);
            priv->serial_buffer = nullptr;
        }
        xf86CloseSerial(info->fd);
    }
    info->fd = -1;
}

int device_init(DeviceIntPtr dev, InputInfoPtr info, ZelvoPrivateRec *priv) {
    if (priv->screen_number < 0 || priv->screen_number >= screenInfo.numScreens)
        priv->screen_number = 0;
    priv->screen_width = screenInfo.screens[priv->screen_number]->width;
    priv->screen_height = screenInfo.screens[priv->screen_number]->height;

    CARD8 map[] = {0, 1, 2, 3}; // buttons 1 to 3 keep their numbers
    if (!InitButtonClassDeviceStruct(dev, 3, map)) {
        ErrorF("Unable to allocate ZelvoTouch touchscreen ButtonClassDeviceStruct\n");
        return Success;
    }
    if (!InitValuatorClassDeviceStruct(dev, 2, xf86GetMotionEvents, info->history_size, Absolute)) {
        ErrorF("Unable to allocate ZelvoTouch touchscreen ValuatorClassDeviceStruct\n");
        return Success;
    }
    if (!InitProximityClassDeviceStruct(dev)) {
        ErrorF("Unable to allocate ZelvoTouch touchscreen ProximityClassDeviceStruct\n");
        return Success;
    }
    xf86MotionHistoryAllocate(info);
    return Success;
}

int device_on(DeviceIntPtr dev, InputInfoPtr info, ZelvoPrivateRec *priv) {
    info->fd = xf86OpenSerial(info->options);
    if (info->fd == -1) {
        xf86Msg(X_WARNING, "%s: cannot open input device\n", info->name);
        return 1;
    }
    priv->serial_buffer = XisbNew(info->fd, SERIAL_BUFFER_ON);
    if (priv->serial_buffer == nullptr) {
        xf86CloseSerial(info->fd);
        info->fd = -1;
        return 1;
    }
    xf86FlushInput(info->fd); // drop what reached the port while the device was off
    AddEnabledDevice(info->fd);
    dev->public_.on = TRUE;
    return Success;
}

int DeviceControl(DeviceIntPtr dev, int what) {
    auto *info = static_cast<InputInfoPtr>(dev->public_.devicePrivate);
    ZelvoPrivateRec *priv = private_of(info);
    switch (what) {
    case DEVICE_INIT:
        return device_init(dev, info, priv);
    case DEVICE_ON:
        return device_on(dev, info, priv);
    case DEVICE_OFF:
    case DEVICE_CLOSE:
        ClosePort(info);
        dev->public_.on = FALSE;
        return Success;
    default:
        return BadValue;
    }
}

// Only an absolute-calibration control sets the borders; any control is answered with success.
int ControlProc(InputInfoPtr info, xDeviceCtl *control) {
    if (control->control == DEVICE_ABS_CALIB) {
        auto *calib = reinterpret_cast<xDeviceAbsCalibCtl *>(control);
        ZelvoPrivateRec *priv = private_of(info);
        priv->border_left = calib->min_x;
        priv->border_right = calib->max_x;
        priv->border_top = calib->min_y;
        priv->border_bottom = calib->max_y;
        fix_borders(priv);
    }
    return Success;
}

void CloseProc(InputInfoPtr) {}

int SwitchMode(ClientPtr, DeviceIntPtr, int mode) {
    return mode >= SWITCH_MODE_FIRST && mode <= SWITCH_MODE_LAST ? Success : 1;
}

// The valuators already carry screen pixels.
Bool ConvertProc(InputInfoPtr, int first, int num, int v0, int v1, int, int, int, int, int *x, int *y) {
    if (first != 0 || num != 2)
        return FALSE;
    *x = v0;
    *y = v1;
    return TRUE;
}

// Takes the failure path of pre-initialisation: the record comes back without the configured flag.
InputInfoPtr fail_preinit(InputInfoPtr info) {
    Xfree(info->private_);
    info->private_ = nullptr;
    return info;
}

InputInfoPtr ZelvoTouchPreInit(InputDriverPtr drv, IDevPtr dev, int) {
    auto *priv = static_cast<ZelvoPrivateRec *>(Xcalloc(sizeof(ZelvoPrivateRec)));
    if (priv == nullptr)
        return nullptr;
    InputInfoPtr info = xf86AllocateInput(drv, 0);
    if (info == nullptr) {
        Xfree(priv);
        return nullptr;
    }

    info->type_name = "TOUCHSCREEN";
    info->device_control = DeviceControl;
    info->read_input = ReadInput;
    info->control_proc = ControlProc;
    info->close_proc = CloseProc;
    info->switch_mode = SwitchMode;
    info->conversion_proc = ConvertProc;
    info->dev = nullptr;
    info->private_ = priv;
    info->private_flags = 0;
    info->conf_idev = dev;
    info->flags = XI86_POINTER_CAPABLE | XI86_SEND_DRAG_EVENTS;

    xf86CollectInputOptions(info, default_options, nullptr);
    xf86OptionListReport(info->options);

    info->fd = xf86OpenSerial(info->options);
    if (info->fd == -1) {
        ErrorF("ZelvoTouch driver unable to open device\n");
        return fail_preinit(info);
    }
    xf86ErrorFVerb(6, "tty port opened successfully\n");

    read_driver_options(info->options, priv);
    fix_borders(priv);
    xf86FindOptionValue(info->options, "ReportingMode"); // accepted, without effect

    priv->serial_buffer = XisbNew(info->fd, SERIAL_BUFFER_PREINIT);
    if (priv->serial_buffer == nullptr) {
        ClosePort(info); // nothing is ever written through a missing buffer
        return fail_preinit(info);
    }
    priv->touch_down = 0;
    reset_parser(priv);

    xf86ZelvoSendCommand(priv->data_format == DATA_FORMAT_FRAMED ? "ZV0" : "ZV1", priv);

    info->history_size = xf86SetIntOption(info->options, "HistorySize", 0);
    reset_parser(priv);
    info->name = xf86SetStrOption(info->options, "DeviceName", "ZelvoTouch TouchScreen");
    xf86ProcessCommonOptions(info, info->options);
    info->flags |= XI86_CONFIGURED;
    ClosePort(info);
    return info;
}

pointer SetupProc(pointer module, pointer, int *, int *) {
    xf86LoaderReqSymLists(reqSymbols, nullptr);
    xf86AddInputDriver(&ZELVOTOUCH, module, 0);
    return reinterpret_cast<pointer>(1);
}

} // namespace
} // namespace zelvo

extern "C" {

ZELVO_EXPORT XF86ModuleData zelvotouchModuleData = {&zelvo::VersionRec, zelvo::SetupProc, nullptr};

ZELVO_EXPORT InputDriverRec ZELVOTOUCH = {
    1,                         // driver version
    "zelvotouch",              // the name an input-device section gives as its driver
    nullptr,                   // identify
    zelvo::ZelvoTouchPreInit,  // pre-initialisation
    nullptr,                   // un-initialisation
    nullptr,                   // module handle: the registration call passes it
    0,                         // reference count
};
}

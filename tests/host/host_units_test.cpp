// The host's and the simulator's pure steps: configuration syntax, line settings, version records, wire encoders.
#include "config_file.h"
#include "controller_packets.h"
#include "module_loader.h"
#include "serial_settings.h"
#include "touch_script.h"

#include <gtest/gtest.h>

using namespace xhost;
using namespace zelvosim;

// ---- Configuration file -----------------------------------------------------------------------

TEST(ConfigFile, ReadsInputDeviceSectionsAndSkipsOthers)
{
    const ConfigParse p = parse_config(R"(# a comment line
Section "ServerLayout"
    Identifier "layout"
    SubSection "Display"      # nested blocks of other sections are skipped whole
        Depth 24
    EndSubSection
    InputDevice "touch" "SendCoreEvents"
EndSection

section "inputdevice"   # keywords ignore case, as the X server's do
    Identifier  "touch"
    Driver      "zelvotouch"
    Option      "Device"     "/dev/ttyS1"   # trailing comment
    Option      "Border_Left" "150"
    Option      "Name"       "a # is text inside quotes"
    Option      "SendCoreEvents"
End_Section
)");
    ASSERT_EQ(p.error, "") << "line " << p.error_line;
    ASSERT_EQ(p.devices.size(), 1u);
    const InputDeviceSection &d = p.devices[0];
    EXPECT_EQ(d.identifier, "touch");
    EXPECT_EQ(d.driver, "zelvotouch");
    EXPECT_EQ(d.line, 10);
    const std::vector<std::pair<std::string, std::string>> expected{{"Device", "/dev/ttyS1"},
                                                                    {"Border_Left", "150"},
                                                                    {"Name", "a # is text inside quotes"},
                                                                    {"SendCoreEvents", ""}};
    EXPECT_EQ(d.options, expected);
}

// As X's parser does: an option given again keeps its first place and takes the later name and value, so lines
// appended to a section override those above them. Names compare ignoring case, '_' and blanks.
TEST(ConfigFile, RepeatedOptionKeepsItsPlaceAndTakesTheLaterValue)
{
    const ConfigParse p = parse_config(R"(Section "InputDevice"
    Identifier "touch"
    Driver     "zelvotouch"
    Option     "Device"      "/dev/ttyS0"
    Option     "BorderLeft"  "0"
    Option     "MoveStep"    "3"
    Option     "border_left" "58"
    Option     "Device"      "/dev/ttyS1"
    Option     "Border Left" "60"
EndSection
)");
    ASSERT_EQ(p.error, "") << "line " << p.error_line;
    ASSERT_EQ(p.devices.size(), 1u);
    const std::vector<std::pair<std::string, std::string>> expected{
        {"Device", "/dev/ttyS1"}, {"Border Left", "60"}, {"MoveStep", "3"}};
    EXPECT_EQ(p.devices[0].options, expected);
}

TEST(ConfigFile, SyntaxErrorsNameTheirLine)
{
    struct Case {
        const char *text;
        int line;
        const char *message;
    };
    const Case cases[] = {
        {"Section \"InputDevice\"\n Identifier \"t\n", 2, "unterminated quoted string"},
        {"Section \"InputDevice\"\n Identifier \"t\"\n Driver \"z\"\n", 1, "has no EndSection"},
        {"Section \"InputDevice\"\n Identifier \"t\"\n Driver \"z\"\n Speed \"3\"\nEndSection\n", 4,
         "unknown keyword Speed"},
        {"Section \"InputDevice\"\n Identifier \"t\"\n Driver \"z\"\n Option Device \"x\"\nEndSection\n", 4,
         "expected a quoted option name"},
        {"Section \"InputDevice\"\n Identifier \"t\"\n Driver \"z\"\n Option \"A\" \"1\" \"2\"\nEndSection\n", 4,
         "unexpected \"2\""},
        {"Section \"InputDevice\"\n Driver \"z\"\nEndSection\n", 1, "has no Identifier"},
        {"Section \"InputDevice\"\n Identifier \"t\"\nEndSection\n", 1, "has no Driver"},
        {"Section \"InputDevice\"\n Identifier \"t\"\n Identifier \"u\"\n Driver \"z\"\nEndSection\n", 3,
         "given twice"},
        {"\n\nIdentifier \"t\"\n", 3, "expected Section"},
        {"Section InputDevice\nEndSection\n", 1, "expected a quoted section name"},
        {"Section \"Files\"\n ModulePath \"/x\"\n", 1, "Section \"Files\" has no EndSection"},
        {"Section \"InputDevice\"\n Identifier \"t\"\n Driver \"z\"\nEndSection\n"
         "Section \"InputDevice\"\n Identifier \"t\"\n Driver \"z\"\nEndSection\n",
         5, "defined twice"},
    };
    for (const Case &c : cases) {
        const ConfigParse p = parse_config(c.text);
        EXPECT_EQ(p.error_line, c.line) << c.text;
        EXPECT_NE(p.error.find(c.message), std::string::npos) << c.text << " gave: " << p.error;
        EXPECT_TRUE(p.devices.empty());
    }
}

// ---- Serial line settings ---------------------------------------------------------------------

TEST(SerialSettings, DriverDefaultsGiveRaw9600Baud8N1)
{
    termios t{};
    t.c_lflag = ICANON | ECHO;
    t.c_iflag = ICRNL | IXON;
    const OptionLookup defaults{{"BaudRate", "9600"}, {"StopBits", "1"}, {"DataBits", "8"}, {"Parity", "None"},
                                {"Vmin", "5"},        {"Vtime", "1"},    {"FlowControl", "None"}};
    ASSERT_EQ(apply_serial_options(defaults, t), std::nullopt);
    EXPECT_EQ(cfgetispeed(&t), B9600);
    EXPECT_EQ(cfgetospeed(&t), B9600);
    EXPECT_EQ(t.c_cflag & CSIZE, tcflag_t(CS8));
    EXPECT_EQ(t.c_cflag & (CSTOPB | PARENB | CRTSCTS), 0u);
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u); // raw: bytes pass unchanged, nothing echoed
    EXPECT_EQ(t.c_iflag & (ICRNL | IXON | IXOFF), 0u);
    EXPECT_EQ(t.c_cc[VMIN], 5);
    EXPECT_EQ(t.c_cc[VTIME], 1);
    EXPECT_NE(t.c_cflag & CREAD, 0u);
}

TEST(SerialSettings, EachKeyTakesItsValuesAndRefusesOthers)
{
    struct Case {
        const char *key;
        const char *value;
        bool accepted;
    };
    const Case cases[] = {
        {"BaudRate", "19200", true}, {"BaudRate", "1234", false},  {"BaudRate", "fast", false},
        {"DataBits", "7", true},     {"DataBits", "9", false},     {"StopBits", "2", true},
        {"StopBits", "3", false},    {"Parity", "even", true},     {"Parity", "Mark", false},
        {"Vmin", "0", true},         {"Vmin", "256", false},       {"Vtime", "-1", false},
        {"FlowControl", "XonXoff", true}, {"FlowControl", "Hardware", false},
    };
    for (const Case &c : cases) {
        termios t{};
        const auto problem = apply_serial_options({{c.key, c.value}}, t);
        EXPECT_EQ(!problem.has_value(), c.accepted) << c.key << " " << c.value;
        if (problem) {
            EXPECT_NE(problem->find(c.key), std::string::npos) << *problem;
            EXPECT_NE(problem->find(c.value), std::string::npos) << *problem;
        }
    }
    termios t{};
    ASSERT_EQ(apply_serial_options({{"Parity", "Odd"}, {"StopBits", "2"}, {"DataBits", "7"}, {"FlowControl", "Xon"}},
                                   t),
              std::nullopt);
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CSTOPB | CSIZE), tcflag_t(PARENB | PARODD | CSTOPB | CS7));
    EXPECT_NE(t.c_iflag & IXON, 0u);
}

// ---- Module file names and version records ----------------------------------------------------

TEST(ModuleLoader, NameComesFromTheFileName)
{
    EXPECT_EQ(module_name("/usr/lib/xorg/modules/input/zelvotouch_drv.so"), "zelvotouch");
    EXPECT_EQ(module_name("zelvotouch_drv.so"), "zelvotouch");
    EXPECT_EQ(module_name("libfoo.so.1"), "foo");
    EXPECT_EQ(module_name("./bar.so"), "bar");
}

TEST(ModuleLoader, OnlyXInputDriverInterfaceTwoIsAccepted)
{
    const XF86ModuleVersionInfo good{"zelvotouch", "X.Org Foundation", MODINFOSTRING1, MODINFOSTRING2, 10499901, 1, 2,
                                     0, ABI_CLASS_XINPUT, ABI_XINPUT_VERSION, MOD_CLASS_XINPUT, {0, 0, 0, 0}};
    EXPECT_EQ(version_problem(&good), std::nullopt);
    XF86ModuleVersionInfo minor = good;
    minor.abiversion = 0x00020005;
    EXPECT_EQ(version_problem(&minor), std::nullopt);

    struct Case {
        void (*change)(XF86ModuleVersionInfo &);
        const char *message;
    };
    const Case cases[] = {
        {[](XF86ModuleVersionInfo &v) { v._modinfo1_ = 0; }, "magic"},
        {[](XF86ModuleVersionInfo &v) { v._modinfo2_ = 0; }, "magic"},
        {[](XF86ModuleVersionInfo &v) { v.abiclass = "X.Org Video Driver"; }, "ABI class"},
        {[](XF86ModuleVersionInfo &v) { v.abiclass = nullptr; }, "ABI class"},
        {[](XF86ModuleVersionInfo &v) { v.abiversion = 0x00010000; }, "interface 1.0"},
        {[](XF86ModuleVersionInfo &v) { v.abiversion = 0x00030000; }, "interface 3.0"},
    };
    for (const Case &c : cases) {
        XF86ModuleVersionInfo v = good;
        c.change(v);
        const auto problem = version_problem(&v);
        ASSERT_TRUE(problem.has_value()) << c.message;
        EXPECT_NE(problem->find(c.message), std::string::npos) << *problem;
    }
    EXPECT_TRUE(version_problem(nullptr).has_value());
}

// ---- Controller wire format -------------------------------------------------------------------

TEST(ControllerPackets, EncodeAsTheControllerSends)
{
    const auto down = controller_packet(Kind::Down, 1000, 500);
    EXPECT_EQ(std::vector<uint8_t>(down.begin(), down.end()),
              (std::vector<uint8_t>{0x55, 0x54, 0x81, 0xE8, 0x03, 0xF4, 0x01, 0x00, 0x00, 0xB4}));
    const auto up = controller_packet(Kind::Up, 0xFFFF, 0xFFFF, 0xFF);
    EXPECT_EQ(up[9], uint8_t(0x84 + 0x53 + 0xFF * 5)); // the check byte wraps modulo 256
    const auto touched = binary_packet(true, 1000, 500);
    EXPECT_EQ(std::vector<uint8_t>(touched.begin(), touched.end()), (std::vector<uint8_t>{0xC0, 0x68, 0x07, 0x74, 0x03}));
    EXPECT_EQ(binary_packet(false, 1000, 500)[0], 0x80);
    EXPECT_EQ(encode_report({Kind::Move, 70000, -3}, 1), (std::vector<uint8_t>{0xC0, 0x7F, 0x7F, 0x00, 0x00}));
}

TEST(ControllerPackets, FormatCommandsAreRecognisedInAnyByteStream)
{
    struct Case {
        std::string bytes;
        std::vector<int> formats;
    };
    const Case cases[] = {
        {format_command(0), {0}},
        {format_command(1), {1}},
        {"\x55\x01ZV1\r\x01ZV0\r", {1, 0}},
        {"\x01ZV2\r\x01" "ABC\r", {}},     // other texts are no format command
        {"\x01ZV\x01ZV1\r", {1}},          // a new lead byte starts again
        {"ZV1\r", {}},                     // no lead byte
        {"\x01" + std::string(40, 'x') + "ZV1\r", {}},
    };
    for (const Case &c : cases) {
        FormatCommandReader reader;
        std::vector<int> seen;
        for (char b : c.bytes)
            if (auto f = reader.feed(static_cast<uint8_t>(b)))
                seen.push_back(*f);
        EXPECT_EQ(seen, c.formats);
    }
}

TEST(TouchScript, ExpandsTouchesIntoReports)
{
    TouchScript script;
    std::vector<Action> actions;
    std::string error;
    ASSERT_TRUE(script.parse_line("down 100 200; move 300 600 2 # comment", actions, error)) << error;
    ASSERT_TRUE(script.parse_line("hold 2; up; sleep 5; echo all  done", actions, error)) << error;
    std::vector<std::tuple<Kind, int, int>> reports;
    for (const Action &a : actions)
        if (a.op == Action::Op::Report)
            reports.emplace_back(a.report.kind, a.report.x, a.report.y);
    const std::vector<std::tuple<Kind, int, int>> expected{
        {Kind::Down, 100, 200}, {Kind::Move, 200, 400}, {Kind::Move, 300, 600},
        {Kind::Move, 300, 600}, {Kind::Move, 300, 600}, {Kind::Up, 300, 600}};
    EXPECT_EQ(reports, expected);
    EXPECT_EQ(actions[6].op, Action::Op::Sleep);
    EXPECT_EQ(actions[7].text, "all done");

    // A bad line adds nothing and leaves the finger where it was.
    for (const char *bad : {"down 1", "move 5 5 0", "hold x", "raw 5G", "fly", "down 1 2; up 3"}) {
        EXPECT_FALSE(script.parse_line(bad, actions, error)) << bad;
        EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(actions.size(), 8u);
    ASSERT_TRUE(script.parse_line("up", actions, error));
    EXPECT_EQ(actions.back().report.x, 300);
}

TEST(TouchScript, JitterStaysWithinItsAmplitude)
{
    TouchScript script(7);
    std::vector<Action> actions;
    std::string error;
    ASSERT_TRUE(script.parse_line("jitter 3; down 10 1; hold 200", actions, error)) << error;
    bool wandered = false;
    for (const Action &a : actions) {
        EXPECT_LE(std::abs(a.report.x - 10), 3);
        EXPECT_GE(a.report.y, 0); // clamped at the edge of the raw range
        EXPECT_LE(a.report.y, 4);
        wandered = wandered || a.report.x != 10;
    }
    EXPECT_TRUE(wandered);
}

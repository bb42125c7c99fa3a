// The host's pure steps: configuration syntax, line settings, version records.
#include "config_file.h"
#include "module_loader.h"
#include "serial_settings.h"

#include <gtest/gtest.h>

using namespace xhost;

// ---- Configuration file -----------------------------------------------------------------------

TEST(ConfigFile, ReadsInputDeviceSectionsAndSkipsOthers)
{
    // Only the InputDevice section reaches devices; the ServerLayout section, its nested
    // SubSection included, yields nothing, and comments outside quotes are dropped.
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
    // Options keep the order they were written in; an option with no value gets an empty one, and
    // a quoted '#' stays part of the value.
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
    // Traced: Device takes slot 0 and BorderLeft slot 1, MoveStep slot 2; border_left then matches
    // slot 1 and takes its name and 58, the second Device replaces /dev/ttyS0, and "Border Left"
    // matches slot 1 again, leaving its own name and 60.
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
        // Any error empties devices, even when an earlier section was complete, as in the last
        // case.
        EXPECT_TRUE(p.devices.empty());
    }
}

// ---- Serial line settings ---------------------------------------------------------------------

TEST(SerialSettings, DriverDefaultsGiveRaw9600Baud8N1)
{
    // Canonical input, echo, CR-to-NL mapping and XON output control start set, so the test shows
    // that the options clear them.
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
    // Under termios, a read returns once 5 bytes are in, or after a 0.1 s gap following the first
    // byte.
    EXPECT_EQ(t.c_cc[VMIN], 5);
    EXPECT_EQ(t.c_cc[VTIME], 1);
    // Without CREAD the line would receive nothing.
    EXPECT_NE(t.c_cflag & CREAD, 0u);
}

TEST(SerialSettings, EachKeyTakesItsValuesAndRefusesOthers)
{
    struct Case {
        const char *key;
        const char *value;
        bool accepted;
    };
    // 1234 is no standard baud rate, 256 does not fit a control character byte, and -1 is refused
    // for Vtime; parity names ignore case, but Mark is not offered.
    const Case cases[] = {
        {"BaudRate", "19200", true}, {"BaudRate", "1234", false},  {"BaudRate", "fast", false},
        {"DataBits", "7", true},     {"DataBits", "9", false},     {"StopBits", "2", true},
        {"StopBits", "3", false},    {"Parity", "even", true},     {"Parity", "Mark", false},
        {"Vmin", "0", true},         {"Vmin", "256", false},       {"Vtime", "-1", false},
        {"FlowControl", "XonXoff", true}, {"FlowControl", "Hardware", false},
    };
    for (const Case &c : cases) {
        // Each case starts from a zeroed termios with only its one key, so a refusal can only come
        // from that key.
        termios t{};
        const auto problem = apply_serial_options({{c.key, c.value}}, t);
        EXPECT_EQ(!problem.has_value(), c.accepted) << c.key << " " << c.value;
        if (problem) {
            // A refusal message names both the key and the value it refused.
            EXPECT_NE(problem->find(c.key), std::string::npos) << *problem;
            EXPECT_NE(problem->find(c.value), std::string::npos) << *problem;
        }
    }
    termios t{};
    // "Xon" is taken as a flow control value and sets IXON.
    ASSERT_EQ(apply_serial_options({{"Parity", "Odd"}, {"StopBits", "2"}, {"DataBits", "7"}, {"FlowControl", "Xon"}},
                                   t),
              std::nullopt);
    // Odd parity sets PARODD on top of PARENB, and 2 stop bits set CSTOPB.
    EXPECT_EQ(t.c_cflag & (PARENB | PARODD | CSTOPB | CSIZE), tcflag_t(PARENB | PARODD | CSTOPB | CS7));
    EXPECT_NE(t.c_iflag & IXON, 0u);
}

// ---- Module file names and version records ----------------------------------------------------

TEST(ModuleLoader, NameComesFromTheFileName)
{
    // The directory, a "_drv.so" ending, a "lib" prefix and a ".so" ending with its version number
    // are all dropped.
    EXPECT_EQ(module_name("/usr/lib/xorg/modules/input/zelvotouch_drv.so"), "zelvotouch");
    EXPECT_EQ(module_name("zelvotouch_drv.so"), "zelvotouch");
    EXPECT_EQ(module_name("libfoo.so.1"), "foo");
    EXPECT_EQ(module_name("./bar.so"), "bar");
}

TEST(ModuleLoader, OnlyXInputDriverInterfaceTwoIsAccepted)
{
    // The reference record: both magic strings, the XInput ABI class and the XInput ABI version;
    // each case below alters one field of a copy.
    const XF86ModuleVersionInfo good{"zelvotouch", "X.Org Foundation", MODINFOSTRING1, MODINFOSTRING2, 10499901, 1, 2,
                                     0, ABI_CLASS_XINPUT, ABI_XINPUT_VERSION, MOD_CLASS_XINPUT, {0, 0, 0, 0}};
    EXPECT_EQ(version_problem(&good), std::nullopt);
    XF86ModuleVersionInfo minor = good;
    // The major number sits in the high 16 bits and the minor in the low 16, so 0x00020005 is 2.5
    // and any minor of major 2 passes.
    minor.abiversion = 0x00020005;
    EXPECT_EQ(version_problem(&minor), std::nullopt);

    struct Case {
        void (*change)(XF86ModuleVersionInfo &);
        const char *message;
    };
    // Each message is a substring that the refusal must contain; 0x00010000 and 0x00030000 are
    // refused as majors 1 and 3, named "1.0" and "3.0".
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
    // A null record is refused rather than read.
    EXPECT_TRUE(version_problem(nullptr).has_value());
}

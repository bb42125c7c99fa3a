// The loaded module: its records, pre-initialisation, device control and small callbacks.
#include "module_fixture.h"

#include <gmock/gmock.h>

#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <memory>
#include <set>
#include <sstream>

namespace zelvotest {
namespace {

using Bytes = std::vector<uint8_t>;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using xserver::Allocation;
using xserver::DeviceClass;

// Test cases print as their names (their bytes include padding).
template <typename Case>
auto operator<<(std::ostream &os, const Case &c) -> decltype(c.name, os) {
    // The trailing decltype lets this overload exist only for types with a name member, so gtest
    // prints a parameter as its name and not as raw bytes.
    return os << c.name;
}

// The expected list of requested symbols, compared in order. The undefined-symbols test also uses
// it as the set of names the server supplies.
const std::vector<std::string> kReqSymbols = {
    "AddEnabledDevice", "ErrorF", "InitButtonClassDeviceStruct", "InitProximityClassDeviceStruct",
    "InitValuatorAxisStruct", "InitValuatorClassDeviceStruct", "RemoveEnabledDevice", "Xcalloc", "Xfree",
    "XisbBlockDuration", "XisbFree", "XisbNew", "XisbRead", "XisbTrace", "XisbWrite", "screenInfo",
    "xf86AddInputDriver", "xf86AllocateInput", "xf86CloseSerial", "xf86CollectInputOptions", "xf86ErrorF",
    "xf86ErrorFVerb", "xf86FindOptionValue", "xf86FlushInput", "xf86GetMotionEvents", "xf86GetVerbosity",
    "xf86LoaderReqSymLists", "xf86MotionHistoryAllocate", "xf86Msg", "xf86NameCmp", "xf86OpenSerial",
    "xf86OptionListCreate", "xf86OptionListFree", "xf86OptionListReport", "xf86PostButtonEvent",
    "xf86PostMotionEvent", "xf86PostProximityEvent", "xf86ProcessCommonOptions", "xf86ScaleAxis",
    "xf86SetIntOption", "xf86SetSerial", "xf86SetStrOption", "xf86XInputSetScreen", "xf86memset", "xf86sscanf",
    "xf86strcmp", "xf86strlen", "xf86strncmp", "xf86strncpy",
};

// The command written during pre-initialisation. The option cases expect kZV0 for data format 0
// and kZV1 for formats 1 and 7.
const Bytes kZV0 = {0x01, 'Z', 'V', '0', 0x0D};
const Bytes kZV1 = {0x01, 'Z', 'V', '1', 0x0D};
// One of these lines is expected for each short write of the format command.
const LogLine kSendFailed = verb(5, "System error while sending to ZelvoTouch touchscreen.\n");

// Builds the expected option report. "Device" comes first, then the given options in order, then
// each serial default the section did not set, in fixed order. For {{"BaudRate","19200"}} the
// report is Device, BaudRate 19200, StopBits, DataBits, Parity, Vmin, Vtime and FlowControl.
std::vector<LogLine> report_lines(const Options &section) {
    std::vector<LogLine> lines{msg(X_CONFIG, "Option \"Device\" \"/dev/ttyZ0\"\n")};
    for (const auto &option : section)
        lines.push_back(msg(X_CONFIG, "Option \"" + option.first + "\" \"" + option.second + "\"\n"));
    const Options defaults{{"BaudRate", "9600"}, {"StopBits", "1"}, {"DataBits", "8"}, {"Parity", "None"},
                           {"Vmin", "5"},        {"Vtime", "1"},    {"FlowControl", "None"}};
    // A default is listed only when no option in the section has the same key.
    for (const auto &option : defaults) {
        bool given = false;
        for (const auto &own : section)
            given = given || own.first == option.first;
        if (!given)
            lines.push_back(msg(X_CONFIG, "Option \"" + option.first + "\" \"" + option.second + "\"\n"));
    }
    return lines;
}

// The nine option values as pre-initialisation logs them.
struct Values {
    // The defaults match what pre-initialisation logs for a section with no extra options.
    int screen = 0;
    int mode = 1;
    int left = 0, right = 2000, top = 0, bottom = 2000;
    int move_step = 0, data_format = 0, rb_delay = 0;
};

std::vector<LogLine> option_lines(const Values &v) {
    // The ternary below picks only indices 1 to 4, so any mode outside 2 to 4 prints as "Drag".
    // MouseMode 0 and MouseMode 9 both print "Drag".
    static const char *const modes[] = {"Drag", "Drag", "Click on Press", "Click on Release",
                                        "Drag and double click on Release"};
    auto line = [](const char *format, int value) {
        char text[128];
        // snprintf cuts the text at 127 characters, which is more than any of these formats needs.
        std::snprintf(text, sizeof text, format, value);
        return msg(X_CONFIG, text);
    };
    // The nine lines come in this fixed order: screen, mode, four borders, move step, data format
    // and right-button delay.
    return {line("ZelvoTouch associated screen: %d\n", v.screen),
            msg(X_CONFIG, std::string("ZelvoTouch Touch Screen MouseMode: ") +
                              modes[v.mode >= 2 && v.mode <= 4 ? v.mode : 1] + ".\n"),
            line("ZelvoTouch X BorderLeft : %d\n", v.left),
            line("ZelvoTouch X BorderRight : %d\n", v.right),
            line("ZelvoTouch Y BorderTop : %d\n", v.top),
            line("ZelvoTouch Y BorderBottom : %d\n", v.bottom),
            line("MoveStep prevent the coursor from moving within %d .\n", v.move_step),
            line("Data format is ZELVo %d .\n", v.data_format),
            line("RightButton Delay is %d .\n", v.rb_delay)};
}

// a is taken by value so it can be extended and returned without changing the caller's vector.
std::vector<LogLine> concat(std::vector<LogLine> a, const std::vector<LogLine> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string run(const std::string &command) {
    // pclose is the deleter, so the pipe is closed and the command waited for when run returns. If
    // popen fails, the null pointer skips the loop and the result is empty.
    std::unique_ptr<FILE, int (*)(FILE *)> pipe(popen(command.c_str(), "r"), pclose);
    std::string out;
    char buf[4096];
    size_t n;
    while (pipe && (n = fread(buf, 1, sizeof buf, pipe.get())) > 0)
        out.append(buf, n);
    return out;
}

// Empty lines are dropped, so a trailing newline adds no entry.
std::vector<std::string> lines_of(const std::string &text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty())
            lines.push_back(line);
    return lines;
}

// ---- The built module ---------------------------------------------------------------------------

TEST(BuiltModule, ExportsExactlyTheTwoRecords) {
    // In POSIX format each line begins with the symbol name, and cut keeps only that column.
    auto defined = lines_of(run("nm -D --defined-only --format=posix " ZELVOTOUCH_MODULE_PATH " | cut -d' ' -f1"));
    EXPECT_THAT(defined, ::testing::UnorderedElementsAre("ZELVOTOUCH", "zelvotouchModuleData"));
}

TEST(BuiltModule, NeedsOnlyTheCLibrary) {
    // sed keeps the library name from between the brackets of each NEEDED entry.
    auto needed = lines_of(run("readelf -d " ZELVOTOUCH_MODULE_PATH " | grep NEEDED | sed 's/.*\\[\\(.*\\)\\]/\\1/'"));
    EXPECT_THAT(needed, ElementsAre("libc.so.6"));
}

// Undefined symbols are server operations (unversioned, named in reqSymbols), C library functions (versioned
// GLIBC_*), or the weak hooks every toolchain-made shared object carries. No allocator: all goes through Xcalloc.
TEST(BuiltModule, UndefinedSymbolsAreServerOperationsOrCLibrary) {
    // With versions shown, C library imports look like "name@GLIBC_x", while server operations
    // have no version.
    auto undefined =
        lines_of(run("nm -D --undefined-only --with-symbol-versions --format=posix " ZELVOTOUCH_MODULE_PATH));
    // Guards against a pass on empty output when nm fails or the path is wrong.
    ASSERT_FALSE(undefined.empty());
    const std::set<std::string> server(kReqSymbols.begin(), kReqSymbols.end());
    const std::set<std::string> toolchain_weak = {"_ITM_deregisterTMCloneTable", "_ITM_registerTMCloneTable",
                                                  "__gmon_start__", "__cxa_finalize"};
    for (const std::string &line : undefined) {
        std::string name = line.substr(0, line.find(' '));
        // In POSIX format a single space follows the name, then the type letter, such as 'U' for
        // undefined or 'w' for weak.
        char type = line[name.size() + 1];
        // Strips the version so the name can be checked against the server and allocator lists.
        std::string bare = name.substr(0, name.find('@'));
        bool libc = name.find("@GLIBC_") != std::string::npos;
        // The toolchain hooks are accepted only when they are weak.
        bool ok = libc || server.count(bare) != 0 || (type == 'w' && toolchain_weak.count(bare) != 0);
        EXPECT_TRUE(ok) << line;
        // _Znwm and _ZdlPv are the mangled names of operator new and operator delete.
        for (const char *allocator : {"malloc", "calloc", "realloc", "free", "_Znwm", "_ZdlPv"})
            EXPECT_NE(bare, allocator);
        // A name starting with "_Z" is mangled C++, which a C module should not import.
        EXPECT_EQ(bare.rfind("_Z", 0), std::string::npos) << "C++ runtime symbol " << line;
        // __cxa_finalize is allowed because it is one of the weak toolchain hooks.
        EXPECT_FALSE(bare.rfind("__cxa_", 0) == 0 && bare != "__cxa_finalize") << "C++ runtime symbol " << line;
    }
}

// ---- Records and set-up -------------------------------------------------------------------------

TEST_F(ModuleTest, VersionRecordNamesTheModule) {
    const XF86ModuleVersionInfo *v = loaded_module().module_data->vers;
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v->modname, "zelvotouch");
    EXPECT_STREQ(v->vendor, "X.Org Foundation");
    EXPECT_EQ(v->_modinfo1_, 0xEF23FDC5u);
    EXPECT_EQ(v->_modinfo2_, 0x10DC023Au);
    EXPECT_EQ(v->xf86version, 10499901u);
    EXPECT_EQ(v->majorversion, 1);
    EXPECT_EQ(v->minorversion, 2);
    EXPECT_EQ(v->patchlevel, 0);
    EXPECT_STREQ(v->abiclass, "X.Org XInput driver");
    EXPECT_EQ(v->abiversion, 0x00020000u);
    EXPECT_STREQ(v->moduleclass, "X.Org XInput Driver");
    // Every checksum word must be zero.
    for (CARD32 word : v->checksum)
        EXPECT_EQ(word, 0u);
    // No teardown function is registered.
    EXPECT_EQ(loaded_module().module_data->teardown, nullptr);
}

TEST_F(ModuleTest, DriverRecordAsTheServerFindsIt) {
    const InputDriverRec *d = loaded_module().driver;
    EXPECT_EQ(d->driverVersion, 1);
    EXPECT_STREQ(d->driverName, "zelvotouch");
    // Identify and UnInit stay null, and module and refCount stay zero until the server fills
    // them.
    EXPECT_EQ(d->Identify, nullptr);
    EXPECT_NE(d->PreInit, nullptr);
    EXPECT_EQ(d->UnInit, nullptr);
    EXPECT_EQ(d->module, nullptr);
    EXPECT_EQ(d->refCount, 0);
}

// Set-up asks for the 49 names in order (each one the server really provides) and registers the driver.
TEST_F(ModuleTest, SetupRequestsTheSymbolsAndRegistersTheDriver) {
    // Vector equality checks both the names and the order in which they were requested.
    EXPECT_EQ(xserver::requested_symbols(), kReqSymbols);
    // RTLD_DEFAULT searches the global scope, where the test binary provides each server
    // operation.
    for (const std::string &name : xserver::requested_symbols())
        EXPECT_NE(dlsym(RTLD_DEFAULT, name.c_str()), nullptr) << name;
    EXPECT_THAT(server.log_lines, IsEmpty());
}

// ---- Pre-initialisation -------------------------------------------------------------------------

TEST_F(ModuleTest, DefaultSectionConfiguresTheDevice) {
    ASSERT_NE(preinit(), nullptr);
    // The expected order is the option report, then the port-opened line at verbosity 6, then the
    // nine option values.
    EXPECT_EQ(server.log_lines, concat(concat(report_lines({}), {verb(6, "tty port opened successfully\n")}),
                                       option_lines(Values{})));
    EXPECT_EQ(server.written, kZV0);
    // Pre-initialisation uses a 200-byte buffer, while switching on uses a 64-byte one.
    EXPECT_EQ(server.serial_buffer_sizes, std::vector<size_t>{200});
    EXPECT_EQ(info->flags, XI86_POINTER_CAPABLE | XI86_SEND_DRAG_EVENTS | XI86_CONFIGURED);
    EXPECT_STREQ(info->name, "ZelvoTouch TouchScreen");
    EXPECT_STREQ(info->type_name, "TOUCHSCREEN");
    EXPECT_EQ(info->history_size, 0);
    // fd stays -1 because the port is closed again after the format command.
    EXPECT_EQ(info->fd, -1);
    EXPECT_EQ(info->dev, nullptr);
    EXPECT_EQ(info->private_flags, 0);
    EXPECT_EQ(info->conf_idev, &idev);
    EXPECT_EQ(info->drv, driver);
    for (auto callback : {(void *)info->device_control, (void *)info->read_input, (void *)info->control_proc,
                          (void *)info->close_proc, (void *)info->switch_mode, (void *)info->conversion_proc})
        EXPECT_NE(callback, nullptr);
    EXPECT_EQ(info->reverse_conversion_proc, nullptr);
    // The port was open only for the format command, and never watched.
    EXPECT_EQ(server.opens.size(), 1u);
    EXPECT_EQ(server.closes.size(), 1u);
    EXPECT_TRUE(server.watch_adds.empty());
    EXPECT_TRUE(xserver::watched_fds().empty());
    ASSERT_NE(priv(), nullptr);
    EXPECT_EQ(priv()->serial_buffer, nullptr);
    EXPECT_EQ(priv()->parse_state, zelvo::PARSE_IDLE);
    // Only mouse_mode and the right and bottom borders differ from zero in the expected record.
    // memcmp compares the raw bytes of the whole record.
    zelvo::ZelvoPrivateRec expected{};
    expected.mouse_mode = 1;
    expected.border_right = expected.border_bottom = 2000;
    EXPECT_EQ(std::memcmp(priv(), &expected, sizeof expected), 0) << "every other field stays zero";
}

// logged and stored differ only when an equal border pair is replaced by the defaults 0 and 2000.
struct OptionCase {
    const char *name;
    Options options;
    Values logged; // as the option lines show them
    Values stored; // as the private record holds them
    Bytes command;
};

// The arguments follow the field order of Values.
Values values(int screen, int mode, int l, int r, int t, int b, int step, int format, int rb) {
    return Values{screen, mode, l, r, t, b, step, format, rb};
}

// An equal left and right pair is logged as given but stored as 0 and 2000; top and bottom are
// handled the same way. MoveStep -5 is stored as 0, while RBDelay -3 is kept. MouseMode 0 and 9
// are stored as given. ScreenNumber 3 is stored even though one screen exists, because the screen
// is checked at DEVICE_INIT. In EveryOption left 1900 is above right 100 and is still kept, since
// only equal pairs are reset.
const OptionCase kOptionCases[] = {
    {"EqualLeftRight", {{"BorderLeft", "500"}, {"BorderRight", "500"}, {"BorderTop", "10"}, {"BorderBottom", "20"}},
     values(0, 1, 500, 500, 10, 20, 0, 0, 0), values(0, 1, 0, 2000, 10, 20, 0, 0, 0), kZV0},
    {"EqualTopBottom", {{"BorderLeft", "100"}, {"BorderRight", "1900"}, {"BorderTop", "700"}, {"BorderBottom", "700"}},
     values(0, 1, 100, 1900, 700, 700, 0, 0, 0), values(0, 1, 100, 1900, 0, 2000, 0, 0, 0), kZV0},
    {"NegativeMoveStepClamped", {{"MoveStep", "-5"}}, values(0, 1, 0, 2000, 0, 2000, 0, 0, 0),
     values(0, 1, 0, 2000, 0, 2000, 0, 0, 0), kZV0},
    {"MoveStep", {{"MoveStep", "12"}}, values(0, 1, 0, 2000, 0, 2000, 12, 0, 0),
     values(0, 1, 0, 2000, 0, 2000, 12, 0, 0), kZV0},
    {"NegativeRBDelayKept", {{"RBDelay", "-3"}}, values(0, 1, 0, 2000, 0, 2000, 0, 0, -3),
     values(0, 1, 0, 2000, 0, 2000, 0, 0, -3), kZV0},
    {"MouseModeZero", {{"MouseMode", "0"}}, values(0, 0, 0, 2000, 0, 2000, 0, 0, 0),
     values(0, 0, 0, 2000, 0, 2000, 0, 0, 0), kZV0},
    {"MouseModeNine", {{"MouseMode", "9"}}, values(0, 9, 0, 2000, 0, 2000, 0, 0, 0),
     values(0, 9, 0, 2000, 0, 2000, 0, 0, 0), kZV0},
    {"ClickOnPress", {{"MouseMode", "2"}}, values(0, 2, 0, 2000, 0, 2000, 0, 0, 0),
     values(0, 2, 0, 2000, 0, 2000, 0, 0, 0), kZV0},
    {"ClickOnRelease", {{"MouseMode", "3"}}, values(0, 3, 0, 2000, 0, 2000, 0, 0, 0),
     values(0, 3, 0, 2000, 0, 2000, 0, 0, 0), kZV0},
    {"DoubleClick", {{"MouseMode", "4"}}, values(0, 4, 0, 2000, 0, 2000, 0, 0, 0),
     values(0, 4, 0, 2000, 0, 2000, 0, 0, 0), kZV0},
    {"DataFormatOne", {{"ZELVODATA", "1"}}, values(0, 1, 0, 2000, 0, 2000, 0, 1, 0),
     values(0, 1, 0, 2000, 0, 2000, 0, 1, 0), kZV1},
    {"DataFormatSeven", {{"ZELVODATA", "7"}}, values(0, 1, 0, 2000, 0, 2000, 0, 7, 0),
     values(0, 1, 0, 2000, 0, 2000, 0, 7, 0), kZV1},
    {"ScreenNotCheckedYet", {{"ScreenNumber", "3"}}, values(3, 1, 0, 2000, 0, 2000, 0, 0, 0),
     values(3, 1, 0, 2000, 0, 2000, 0, 0, 0), kZV0},
    {"EveryOption",
     {{"ScreenNumber", "1"}, {"MouseMode", "3"}, {"BorderLeft", "1900"}, {"BorderRight", "100"}, {"BorderTop", "150"},
      {"BorderBottom", "1850"}, {"MoveStep", "4"}, {"ZELVODATA", "0"}, {"RBDelay", "2"}},
     values(1, 3, 1900, 100, 150, 1850, 4, 0, 2), values(1, 3, 1900, 100, 150, 1850, 4, 0, 2), kZV0},
};

class OptionValues : public ModuleTest, public ::testing::WithParamInterface<OptionCase> {};

TEST_P(OptionValues, AreLoggedAsConfiguredAndStoredFixed) {
    ASSERT_NE(preinit(GetParam().options), nullptr);
    ASSERT_TRUE(info->flags & XI86_CONFIGURED);
    EXPECT_EQ(server.log_lines, concat(concat(report_lines(GetParam().options),
                                              {verb(6, "tty port opened successfully\n")}),
                                       option_lines(GetParam().logged)));
    const Values &v = GetParam().stored;
    EXPECT_EQ(priv()->screen_number, v.screen);
    EXPECT_EQ(priv()->mouse_mode, v.mode);
    EXPECT_EQ(priv()->border_left, v.left);
    EXPECT_EQ(priv()->border_right, v.right);
    EXPECT_EQ(priv()->border_top, v.top);
    EXPECT_EQ(priv()->border_bottom, v.bottom);
    EXPECT_EQ(priv()->move_step, v.move_step);
    EXPECT_EQ(priv()->data_format, v.data_format);
    EXPECT_EQ(priv()->rb_delay, v.rb_delay);
    EXPECT_EQ(server.written, GetParam().command);
}

// Each case is named by its name field.
INSTANTIATE_TEST_SUITE_P(PreInit, OptionValues, ::testing::ValuesIn(kOptionCases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModuleTest, DeviceNameAndHistorySizeFromTheSection) {
    ASSERT_NE(preinit({{"DeviceName", "Front panel"}, {"HistorySize", "16"}}), nullptr);
    EXPECT_STREQ(info->name, "Front panel");
    EXPECT_EQ(info->history_size, 16);
}

// The options passed to the port open must hold exactly one BaudRate entry, with the section's
// value. The Parity default must still be present in the record's options.
TEST_F(ModuleTest, SectionSerialSettingTakesThePlaceOfTheDefault) {
    ASSERT_NE(preinit({{"BaudRate", "19200"}}), nullptr);
    ASSERT_EQ(server.opens.size(), 1u);
    int baud_entries = 0;
    for (const xserver::Option &option : server.opens[0].entries)
        if (option.key == "BaudRate") {
            ++baud_entries;
            EXPECT_EQ(option.value, "19200");
        }
    EXPECT_EQ(baud_entries, 1);
    EXPECT_STREQ(xserver::option_value(info->options, "Parity"), "None");
}

struct ShortWriteCase {
    int short_writes;
    size_t failure_lines;
};
void PrintTo(const ShortWriteCase &c, std::ostream *os) { *os << c.short_writes << " short writes"; }

class ShortWrites : public ModuleTest, public ::testing::WithParamInterface<ShortWriteCase> {};

// Each short write is logged and retried at once; after three the driver goes on regardless.
TEST_P(ShortWrites, AreRetriedThreeTimes) {
    server.short_writes = GetParam().short_writes;
    ASSERT_NE(preinit(), nullptr);
    EXPECT_TRUE(info->flags & XI86_CONFIGURED);
    // Each short write is retried, up to three attempts. With 0 short writes there is 1 attempt,
    // with 2 there are 3, and with 3 there are still 3.
    size_t attempts = std::min<size_t>(GetParam().short_writes + 1, 3);
    EXPECT_EQ(server.write_attempts, std::vector<Bytes>(attempts, kZV0));
    std::vector<LogLine> expected = concat(concat(report_lines({}), {verb(6, "tty port opened successfully\n")}),
                                           option_lines(Values{}));
    // The failure lines follow the option values, so the command is written after the options are
    // logged.
    expected.insert(expected.end(), GetParam().failure_lines, kSendFailed);
    EXPECT_EQ(server.log_lines, expected);
}

INSTANTIATE_TEST_SUITE_P(FormatCommand, ShortWrites,
                         ::testing::Values(ShortWriteCase{0, 0}, ShortWriteCase{2, 2}, ShortWriteCase{3, 3}));

TEST_F(ModuleTest, PortThatCannotOpenFailsPreInit) {
    server.open_fails = true;
    ASSERT_NE(preinit(), nullptr);
    // Only the option report and the error line are logged; the option values never are.
    EXPECT_EQ(server.log_lines, concat(report_lines({}), {error("ZelvoTouch driver unable to open device\n")}));
    // The record is returned without XI86_CONFIGURED and without a private record.
    EXPECT_EQ(info->flags, XI86_POINTER_CAPABLE | XI86_SEND_DRAG_EVENTS);
    EXPECT_EQ(info->private_, nullptr);
    EXPECT_TRUE(server.write_attempts.empty());
    // No close is expected, because no port was opened.
    EXPECT_TRUE(server.closes.empty());
}

struct AllocationCase {
    const char *name;
    Allocation kind;
    bool record_returned;
};

class AllocationFailure : public ModuleTest, public ::testing::WithParamInterface<AllocationCase> {};

// Nothing leaks (TearDown checks) and nothing is written through a missing buffer.
TEST_P(AllocationFailure, FailsPreInitCleanly) {
    server.fail_allocations(GetParam().kind);
    InputInfoPtr result = preinit();
    EXPECT_TRUE(server.write_attempts.empty());
    // Every port that was opened must also be closed.
    EXPECT_EQ(server.opens.size(), server.closes.size());
    // When the private record or the input record cannot be allocated, nothing is returned and
    // nothing is logged.
    if (!GetParam().record_returned) {
        EXPECT_EQ(result, nullptr);
        EXPECT_THAT(server.log_lines, IsEmpty());
        return;
    }
    ASSERT_NE(result, nullptr);
    EXPECT_FALSE(info->flags & XI86_CONFIGURED);
    EXPECT_EQ(info->private_, nullptr);
    EXPECT_EQ(info->fd, -1);
    // No line tells of the buffer: the last lines are the option values.
    EXPECT_EQ(server.log_lines.back(), option_lines(Values{}).back());
}

INSTANTIATE_TEST_SUITE_P(PreInit, AllocationFailure,
                         ::testing::Values(AllocationCase{"PrivateRecord", Allocation::Memory, false},
                                           AllocationCase{"DeviceRecord", Allocation::InputRecord, false},
                                           AllocationCase{"SerialBuffer", Allocation::SerialBuffer, true}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- Device control -----------------------------------------------------------------------------

struct ScreenCase {
    int configured;
    int screen;
    int width, height;
};
void PrintTo(const ScreenCase &c, std::ostream *os) { *os << "ScreenNumber " << c.configured; }

class ScreenAtInit : public ModuleTest, public ::testing::WithParamInterface<ScreenCase> {};

TEST_P(ScreenAtInit, TakesTheSizeOfAnExistingScreen) {
    // Two screens, so ScreenNumber 0 and 1 exist and any other value is out of range.
    xserver::set_screens({{1024, 768}, {800, 600}});
    ASSERT_NE(preinit({{"ScreenNumber", std::to_string(GetParam().configured)}}), nullptr);
    dev = xserver::create_device(info);
    // Clears the records so the classes and motion histories counted below come from DEVICE_INIT
    // alone.
    server.clear_records();
    EXPECT_EQ(control(DEVICE_INIT), Success);
    EXPECT_EQ(priv()->screen_number, GetParam().screen);
    EXPECT_EQ(priv()->screen_width, GetParam().width);
    EXPECT_EQ(priv()->screen_height, GetParam().height);
    EXPECT_THAT(server.log_lines, IsEmpty());
    EXPECT_THAT(server.classes, ElementsAre(DeviceClass::Button, DeviceClass::Valuator, DeviceClass::Proximity));
    EXPECT_EQ(server.motion_histories, 1);
}

// ScreenNumber 2 and -1 name no screen, so the device falls back to screen 0 at 1024 by 768, and
// it logs nothing.
INSTANTIATE_TEST_SUITE_P(DeviceInit, ScreenAtInit,
                         ::testing::Values(ScreenCase{0, 0, 1024, 768}, ScreenCase{1, 1, 800, 600},
                                           ScreenCase{2, 0, 1024, 768}, ScreenCase{-1, 0, 1024, 768}));

// Three buttons that keep their numbers, two absolute axes with the configured motion history.
TEST_F(ModuleTest, DeviceInitAsksForTheDevicesClasses) {
    ASSERT_NE(preinit({{"HistorySize", "16"}}), nullptr);
    dev = xserver::create_device(info);
    EXPECT_EQ(control(DEVICE_INIT), Success);
    const xserver::ClassArguments &asked = xserver::class_arguments();
    EXPECT_EQ(asked.buttons, 3);
    // The map lists 0 to 3, so buttons 1 to 3 keep their own numbers.
    EXPECT_EQ(asked.button_map, (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(asked.axes, 2);
    EXPECT_EQ(asked.motion_proc, &xf86GetMotionEvents);
    EXPECT_EQ(asked.motion_history_size, 16);
    EXPECT_EQ(asked.axis_mode, Absolute);
}

// set_up lists the classes created before the failing one. Set-up stops at the failure, and no
// motion history is allocated.
struct ClassCase {
    const char *name;
    DeviceClass failing;
    std::vector<DeviceClass> set_up;
    const char *line;
};

class ClassFailure : public ModuleTest, public ::testing::WithParamInterface<ClassCase> {};

TEST_P(ClassFailure, EndsInitWithItsLineAndSuccess) {
    server.failing_classes = {GetParam().failing};
    ASSERT_NE(preinit(), nullptr);
    dev = xserver::create_device(info);
    server.clear_records();
    // A failing class still ends DEVICE_INIT with Success.
    EXPECT_EQ(control(DEVICE_INIT), Success);
    EXPECT_THAT(server.log_lines, ElementsAre(error(GetParam().line)));
    EXPECT_EQ(server.classes, GetParam().set_up);
    EXPECT_EQ(server.motion_histories, 0);
}

INSTANTIATE_TEST_SUITE_P(
    DeviceInit, ClassFailure,
    ::testing::Values(
        ClassCase{"Button", DeviceClass::Button, {}, "Unable to allocate ZelvoTouch touchscreen ButtonClassDeviceStruct\n"},
        ClassCase{"Valuator", DeviceClass::Valuator, {DeviceClass::Button},
                  "Unable to allocate ZelvoTouch touchscreen ValuatorClassDeviceStruct\n"},
        ClassCase{"Proximity", DeviceClass::Proximity, {DeviceClass::Button, DeviceClass::Valuator},
                  "Unable to allocate ZelvoTouch touchscreen ProximityClassDeviceStruct\n"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ModuleTest, DeviceOnOpensWatchesAndWritesNothing) {
    ASSERT_NE(preinit(), nullptr);
    dev = xserver::create_device(info);
    ASSERT_EQ(control(DEVICE_INIT), Success);
    server.clear_records();
    // These bytes are pending before switching on, and the pending count of 0 below shows that the
    // flush dropped them.
    server.feed({0x55, 0x54}); // arrived while the device was off
    EXPECT_EQ(control(DEVICE_ON), Success);
    EXPECT_TRUE(dev->public_.on);
    ASSERT_NE(info->fd, -1);
    EXPECT_EQ(server.serial_buffer_sizes, std::vector<size_t>{64});
    EXPECT_THAT(server.flushes, ElementsAre(info->fd));
    EXPECT_EQ(server.pending(), 0u);
    EXPECT_THAT(xserver::watched_fds(), ElementsAre(info->fd));
    EXPECT_TRUE(server.write_attempts.empty());
    EXPECT_THAT(server.log_lines, IsEmpty());
}

TEST_F(ModuleTest, DeviceOnWithMissingPortWarnsWithTheName) {
    ASSERT_NE(preinit(), nullptr);
    dev = xserver::create_device(info);
    ASSERT_EQ(control(DEVICE_INIT), Success);
    server.clear_records();
    server.open_fails = true;
    // Switching on returns 1 instead of Success and leaves the device off.
    EXPECT_EQ(control(DEVICE_ON), 1);
    // The warning uses the device name from the record.
    EXPECT_THAT(server.log_lines, ElementsAre(msg(X_WARNING, "ZelvoTouch TouchScreen: cannot open input device\n")));
    EXPECT_FALSE(dev->public_.on);
    EXPECT_EQ(info->fd, -1);
    EXPECT_TRUE(xserver::watched_fds().empty());
}

TEST_F(ModuleTest, DeviceOnWithoutBufferClosesThePortAgain) {
    ASSERT_NE(preinit(), nullptr);
    dev = xserver::create_device(info);
    ASSERT_EQ(control(DEVICE_INIT), Success);
    server.clear_records();
    // The port opens but the buffer allocation fails, so the port is closed again without any log
    // line.
    server.fail_allocations(Allocation::SerialBuffer);
    EXPECT_EQ(control(DEVICE_ON), 1);
    EXPECT_EQ(server.opens.size(), 1u);
    EXPECT_EQ(server.closes.size(), 1u);
    EXPECT_EQ(info->fd, -1);
    EXPECT_FALSE(dev->public_.on);
    EXPECT_TRUE(xserver::watched_fds().empty());
    EXPECT_THAT(server.log_lines, IsEmpty());
}

TEST_F(ModuleTest, OffThenCloseClosesThePortOnce) {
    start();
    int fd = info->fd;
    EXPECT_EQ(control(DEVICE_OFF), Success);
    EXPECT_FALSE(dev->public_.on);
    EXPECT_EQ(info->fd, -1);
    EXPECT_EQ(priv()->serial_buffer, nullptr);
    EXPECT_THAT(server.watch_removes, ElementsAre(fd));
    // Forcing on to TRUE shows that DEVICE_CLOSE clears it by itself.
    dev->public_.on = TRUE;
    EXPECT_EQ(control(DEVICE_CLOSE), Success);
    EXPECT_FALSE(dev->public_.on);
    // Across off and close together, the port is closed exactly once.
    EXPECT_THAT(server.closes, ElementsAre(fd));
    EXPECT_NE(priv(), nullptr); // the private record and the name stay with the device record
    EXPECT_STREQ(info->name, "ZelvoTouch TouchScreen");
}

TEST_F(ModuleTest, CloseWithoutOnClosesNothing) {
    ASSERT_NE(preinit(), nullptr);
    dev = xserver::create_device(info);
    server.clear_records();
    EXPECT_EQ(control(DEVICE_CLOSE), Success);
    EXPECT_TRUE(server.closes.empty());
    EXPECT_TRUE(server.watch_removes.empty());
}

// Off and on again: a fresh buffer, stale input dropped, no command; the parser's packet carries over.
TEST_F(ModuleTest, OffThenOnDropsStaleInputAndKeepsTheParser) {
    start();
    // The packet is split around off and on. The complete packet fed while off is flushed, and the
    // packet's tail then finishes the first packet. Its x 1000 of 0 to 2000 maps to 1000*1024/2000
    // = 512, and y 500 maps to 500*768/2000 = 192.
    const Bytes packet = controller(0x81, 1000, 500);
    read(Bytes(packet.begin(), packet.begin() + 4));
    ASSERT_EQ(control(DEVICE_OFF), Success);
    server.feed(controller(0x81, 1200, 600)); // reached the port while off
    ASSERT_EQ(control(DEVICE_ON), Success);
    EXPECT_EQ(server.serial_buffer_sizes, std::vector<size_t>{64});
    EXPECT_TRUE(server.write_attempts.empty());
    read(Bytes(packet.begin() + 4, packet.end()));
    EXPECT_THAT(server.pointer_events(), ElementsAre(motion(512, 192), press(1, 512, 192)));
}

TEST_F(ModuleTest, UnknownControlCodesAreBadValue) {
    start();
    int fd = info->fd;
    // Unknown codes leave the device on and its port open.
    for (int code : {4, -1, 100}) {
        EXPECT_EQ(control(code), BadValue) << code;
        EXPECT_TRUE(dev->public_.on);
        EXPECT_EQ(info->fd, fd);
    }
    EXPECT_TRUE(server.closes.empty());
}

// ---- ControlProc, SwitchMode, ConvertProc -------------------------------------------------------

struct CalibCase {
    const char *name;
    CARD16 type;
    int min_x, max_x, min_y, max_y;
    int left, right, top, bottom;
};

class Calibration : public ModuleTest, public ::testing::WithParamInterface<CalibCase> {};

TEST_P(Calibration, SetsTheBordersOfTheRunningDevice) {
    // These borders are the ones that ignored control types leave unchanged.
    start({{"BorderLeft", "10"}, {"BorderRight", "20"}, {"BorderTop", "30"}, {"BorderBottom", "40"}});
    const CalibCase &c = GetParam();
    // The fields are control, length, the four limits, then the flip, rotation and threshold
    // fields, which these cases do not check.
    xDeviceAbsCalibCtl control{c.type, sizeof(xDeviceAbsCalibCtl), c.min_x, c.max_x, c.min_y, c.max_y, 1, 1, 90, 5};
    EXPECT_EQ(info->control_proc(info, reinterpret_cast<xDeviceCtl *>(&control)), Success);
    EXPECT_EQ(priv()->border_left, c.left);
    EXPECT_EQ(priv()->border_right, c.right);
    EXPECT_EQ(priv()->border_top, c.top);
    EXPECT_EQ(priv()->border_bottom, c.bottom);
    EXPECT_THAT(server.log_lines, IsEmpty());
}

// EqualPairFixed has min_x equal to max_x at 700, so x resets to 0 and 2000 while y keeps 0 and
// 1000. Extremes are stored unchanged. DEVICE_RESOLUTION and DEVICE_ABS_AREA keep the borders set
// by start.
INSTANTIATE_TEST_SUITE_P(
    ControlProc, Calibration,
    ::testing::Values(CalibCase{"Exact", DEVICE_ABS_CALIB, 1900, 100, 150, 1850, 1900, 100, 150, 1850},
                      CalibCase{"EqualPairFixed", DEVICE_ABS_CALIB, 700, 700, 0, 1000, 0, 2000, 0, 1000},
                      CalibCase{"EqualTopBottomFixed", DEVICE_ABS_CALIB, 100, 1900, 700, 700, 100, 1900, 0, 2000},
                      CalibCase{"Extremes", DEVICE_ABS_CALIB, INT32_MIN, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN,
                                INT32_MAX, INT32_MAX, INT32_MIN},
                      CalibCase{"OtherControlIgnored", DEVICE_RESOLUTION, 1900, 100, 150, 1850, 10, 20, 30, 40},
                      CalibCase{"AbsAreaIgnored", DEVICE_ABS_AREA, 1900, 100, 150, 1850, 10, 20, 30, 40}),
    [](const auto &info) { return std::string(info.param.name); });

// The next packet after a calibration control is mapped with the new borders.
TEST_F(ModuleTest, CalibrationChangesTheNextPacketsMapping) {
    // With these borders, x 1000 maps to (1000-150)*1024/1700 = 512 and y 1000 maps to
    // (1000-120)*768/1760 = 384.
    start({{"BorderLeft", "150"}, {"BorderRight", "1850"}, {"BorderTop", "120"}, {"BorderBottom", "1880"}});
    read(controller(0x82, 1000, 1000));
    // After this control left is 1900 and top is 1800, so the next packet at x 1900, y 1800 maps
    // to 0 and 0.
    xDeviceAbsCalibCtl control{DEVICE_ABS_CALIB, sizeof(xDeviceAbsCalibCtl), 1900, 100, 1800, 200, 0, 0, 0, 0};
    info->control_proc(info, reinterpret_cast<xDeviceCtl *>(&control));
    read(controller(0x82, 1900, 1800));
    EXPECT_THAT(server.pointer_events(), ElementsAre(motion(512, 384), motion(0, 0)));
}

// Modes 60 and 61 return Success, and any other mode returns 1.
TEST_F(ModuleTest, SwitchModeAcceptsOnly60And61) {
    ASSERT_NE(preinit(), nullptr);
    dev = xserver::create_device(info);
    for (int mode : {60, 61})
        EXPECT_EQ(info->switch_mode(nullptr, dev, mode), Success) << mode;
    for (int mode : {0, 1, 59, 62, -60})
        EXPECT_EQ(info->switch_mode(nullptr, dev, mode), 1) << mode;
    // close_proc leaves the private record in place.
    info->close_proc(info); // does nothing
    EXPECT_NE(priv(), nullptr);
}

TEST_F(ModuleTest, ConvertProcPassesScreenPixelsThrough) {
    ASSERT_NE(preinit(), nullptr);
    struct Case {
        int first, num;
        Bool result;
        int x, y;
    };
    // Only first 0 with num 2 copies the first two valuators and returns TRUE. Any other pair
    // returns FALSE and leaves x and y at -7 and -8.
    for (const Case &c : {Case{0, 2, TRUE, 512, 384}, Case{1, 2, FALSE, -7, -8}, Case{0, 3, FALSE, -7, -8}}) {
        int x = -7, y = -8;
        EXPECT_EQ(info->conversion_proc(info, c.first, c.num, 512, 384, 9, 9, 9, 9, &x, &y), c.result);
        EXPECT_EQ(x, c.x);
        EXPECT_EQ(y, c.y);
    }
}

} // namespace
} // namespace zelvotest

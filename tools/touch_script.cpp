// The simulator's touch script: text commands turned into controller reports and pauses.
#include "touch_script.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace zelvosim {

namespace {

// Parses a whole decimal integer within [lo, hi], written in digits only.
bool parse_int(const std::string &word, long lo, long hi, int &value)
{
    // Checking the characters first turns away signs, spaces and the empty word, which strtol
    // would accept or read as 0.
    if (word.empty() || word.find_first_not_of("0123456789") != std::string::npos)
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(word.c_str(), &end, 10);
    // errno catches overflow of long, where strtol sets ERANGE. The range check runs before the
    // narrowing cast, and `value` is left untouched on every failure.
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    value = static_cast<int>(v);
    return true;
}

// Splits on any whitespace; runs of blanks give no empty words, so a blank command yields an empty
// vector.
std::vector<std::string> split_words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

// The largest raw coordinate, the top of 16 bits, matching the uint16_t the packets carry.
constexpr long kMaxCoordinate = 0xFFFF;
// The bound on a move's or hold's report count; times a coordinate difference it must fit
// report_at's 64-bit arithmetic.
constexpr long kMaxCount = 1000000;

} // namespace

std::vector<uint8_t> encode_report(const Report &report, int data_format)
{
    // Clamping to the format's own top keeps a point that fits 16 bits but not the format from
    // wrapping in the cast.
    const int top = max_raw(data_format);
    const auto x = static_cast<uint16_t>(std::clamp(report.x, 0, top));
    const auto y = static_cast<uint16_t>(std::clamp(report.y, 0, top));
    if (data_format == 0) {
        auto p = controller_packet(report.kind, x, y);
        return {p.begin(), p.end()};
    }
    // The binary packet carries only touched or not: Down and Move both send touched, Up sends
    // untouched.
    auto p = binary_packet(report.kind != Kind::Up, x, y);
    return {p.begin(), p.end()};
}

// Captures the current point, panel and jitter when the command is parsed, so a later panel or
// jitter command changes only runs queued after it. The run starts from x_, y_ before the caller
// moves them to the target.
TouchScript::Command TouchScript::report_run(Action::Op op, Kind kind, int to_x, int to_y, int count) const
{
    Command c;
    c.action.op = op;
    c.action.report.kind = kind;
    c.reports = count;
    c.from_x = x_;
    c.from_y = y_;
    c.to_x = to_x;
    c.to_y = to_y;
    c.panel = panel_;
    c.jitter = jitter_;
    return c;
}

Report TouchScript::report_at(const Command &run, int i)
{
    // 64 bits: a difference of up to 65535 times a step number of up to a million.
    int64_t x = run.from_x + (int64_t(run.to_x) - run.from_x) * i / run.reports;
    // Interpolates step i of run.reports with integer division toward zero. From 0 to 100 in 4
    // reports this gives 25, 50, 75 and 100, so step i equal to reports lands exactly on the
    // target. The result is in panel pixels while a panel is set and turns into raw units below.
    // The aimed point is clamped before jitter, the sent point after it.
    int64_t y = run.from_y + (int64_t(run.to_y) - run.from_y) * i / run.reports;
    // raw_at takes pixels. The interpolated point lies between two values already within range, so
    // the int cast keeps it.
    if (run.panel) {
        const RawPoint raw = run.panel->raw_at(static_cast<int>(x), static_cast<int>(y));
        x = raw.x;
        y = raw.y;
    }
    const auto aimed_x = static_cast<int>(std::clamp<int64_t>(x, 0, kMaxCoordinate));
    const auto aimed_y = static_cast<int>(std::clamp<int64_t>(y, 0, kMaxCoordinate));
    // Each report draws its own offset for each axis from rng_, so the constructor's seed fixes
    // the whole sequence of wanderings.
    if (run.jitter > 0) {
        std::uniform_int_distribution<int> wander(-run.jitter, run.jitter);
        x += wander(rng_);
        y += wander(rng_);
    }
    return {run.action.report.kind, static_cast<int>(std::clamp<int64_t>(x, 0, kMaxCoordinate)),
            static_cast<int>(std::clamp<int64_t>(y, 0, kMaxCoordinate)), aimed_x, aimed_y};
}

size_t TouchScript::weight(const Command &c)
{
    // The fixed size plus the heap text and bytes; a run of a million reports weighs as one entry.
    return sizeof(Command) + c.action.text.size() + c.action.bytes.size();
}

bool TouchScript::add_line(const std::string &line, std::string &error)
{
    // Counted before any check, so a refused line still takes its number.
    ++lines_;
    if (line.size() > kMaxLineLength) {
        error = "line longer than " + std::to_string(kMaxLineLength) + " bytes";
        return false;
    }
    // Everything from the first '#' on is dropped; without one, find answers npos and substr keeps
    // the whole line.
    const std::string code = line.substr(0, line.find('#'));
    // Commands collect here and reach the queue only once the whole line has parsed.
    std::vector<Command> commands;
    // A failed line leaves the finger where it was.
    const int x = x_, y = y_, jitter = jitter_;
    const std::optional<Panel> panel = panel_;
    std::istringstream text(code);
    // Later commands on the line see the point earlier ones left in x_ and y_, so "down 10 10;
    // move 20 20" moves from 10,10.
    for (std::string command; std::getline(text, command, ';');) {
        const auto words = split_words(command);
        // An empty piece, such as between ";;" or after a trailing ';', is skipped.
        if (words.empty())
            continue;
        if (!parse_command(words, commands, error)) {
            x_ = x;
            y_ = y;
            jitter_ = jitter;
            panel_ = panel;
            return false;
        }
    }
    for (Command &c : commands) {
        // Every command of the line gets the same line number.
        c.action.line = lines_;
        queued_bytes_ += weight(c);
        queue_.push_back(std::move(c));
    }
    return true;
}

void TouchScript::clear()
{
    queue_.clear();
    queued_bytes_ = 0;
}

std::optional<Action> TouchScript::next_action()
{
    if (queue_.empty())
        return std::nullopt;
    Command &c = queue_.front();
    // The weight is taken before the action's text and bytes may be moved out, so the amount
    // subtracted matches the amount added.
    const size_t w = weight(c);
    std::optional<Action> a;
    // A single command is handed over whole. A run builds a fresh action for each report and keeps
    // its entry until the last one.
    if (c.reports == 0) {
        a = std::move(c.action);
    } else {
        a.emplace(c.action.op);
        a->line = c.action.line;
        // taken counts from 1, so the first report is one step past the starting point, never the
        // starting point itself.
        a->report = report_at(c, ++c.taken);
        if (c.taken < c.reports)
            return a;
    }
    queued_bytes_ -= w;
    queue_.pop_front();
    return a;
}

bool TouchScript::parse_line(const std::string &line, std::vector<Action> &out, std::string &error)
{
    if (!add_line(line, error))
        return false;
    // Drains every queued action, including any left from earlier add_line calls.
    while (auto a = next_action())
        out.push_back(std::move(*a));
    return true;
}

bool TouchScript::parse_command(const std::vector<std::string> &w, std::vector<Command> &out,
                                std::string &error)
{
    // add_line passes only non-empty word lists, so w[0] exists.
    const std::string &name = w[0];
    const size_t args = w.size() - 1;
    auto fail = [&](const std::string &usage) {
        error = "expected \"" + usage + "\"";
        return false;
    };
    auto single = [&](Action::Op op) {
        Command c;
        c.action.op = op;
        return c;
    };
    int x = 0, y = 0, n = 1;

    if (name == "down" || name == "move") {
        const std::string usage = name == "down" ? "down X Y" : "move X Y [N]";
        // The count checks come first and short-circuit, so w[2] and w[3] are read only when
        // present. down takes exactly two numbers; move takes two or three.
        if (args < 2 || args > (name == "move" ? 3u : 2u) || !parse_int(w[1], 0, kMaxCoordinate, x) ||
            !parse_int(w[2], 0, kMaxCoordinate, y) || (args == 3 && !parse_int(w[3], 1, kMaxCount, n)))
            return fail(usage);
        // A move's evenly spaced steps start from the current point; the last lands on the target.
        out.push_back(report_run(Action::Op::Report, name == "down" ? Kind::Down : Kind::Move, x, y, n));
        // Updated only after report_run has copied the old point as the run's start.
        x_ = x;
        y_ = y;
    } else if (name == "hold") {
        if (args != 1 || !parse_int(w[1], 0, kMaxCount, n))
            return fail("hold N");
        // "hold 0" is accepted and queues nothing.
        if (n > 0)
            out.push_back(report_run(Action::Op::Report, Kind::Move, x_, y_, n));
    } else if (name == "rest") {
        if (args != 0)
            return fail("rest");
        // A single-report entry with op Rest; repeating it until the next command is left to
        // whoever plays the action.
        out.push_back(report_run(Action::Op::Rest, Kind::Move, x_, y_, 1));
    } else if (name == "panel") {
        return parse_panel(w, error);
    } else if (name == "up") {
        if (args != 0)
            return fail("up");
        out.push_back(report_run(Action::Op::Report, Kind::Up, x_, y_, 1));
    } else if (name == "jitter") {
        // parse_int writes jitter_ only on success; either way add_line restores it when the line
        // fails.
        if (args != 1 || !parse_int(w[1], 0, kMaxCoordinate, jitter_))
            return fail("jitter J");
    } else if (name == "raw") {
        Command c = single(Action::Op::Raw);
        for (size_t i = 1; i < w.size(); ++i) {
            // One or two hex digits per word, so stoul cannot throw and the value fits a byte:
            // "0a" gives 10.
            if (w[i].size() > 2 || w[i].find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                return fail("raw HEX...");
            c.action.bytes.push_back(static_cast<uint8_t>(std::stoul(w[i], nullptr, 16)));
        }
        if (c.action.bytes.empty())
            return fail("raw HEX...");
        out.push_back(std::move(c));
    } else if (name == "sleep") {
        Command c = single(Action::Op::Sleep);
        if (args != 1 || !parse_int(w[1], 0, 3600000, c.action.ms))
            return fail("sleep MS");
        out.push_back(std::move(c));
    } else if (name == "wait-format") {
        Command c = single(Action::Op::WaitFormat);
        c.action.ms = 10000;
        // The default 10000 stands unless a number is given.
        if (args > 1 || (args == 1 && !parse_int(w[1], 0, 3600000, c.action.ms)))
            return fail("wait-format [MS]");
        out.push_back(std::move(c));
    } else if (name == "echo") {
        Command c = single(Action::Op::Echo);
        // Words are rejoined with single spaces, so runs of blanks in the text shrink to one; a
        // bare echo has empty text.
        for (size_t i = 1; i < w.size(); ++i)
            c.action.text += (i > 1 ? " " : "") + w[i];
        out.push_back(std::move(c));
    } else if (name == "hangup") {
        if (args != 0)
            return fail("hangup");
        out.push_back(single(Action::Op::Hangup));
    } else {
        error = "unknown command \"" + name + "\"";
        return false;
    }
    return true;
}

bool TouchScript::parse_panel(const std::vector<std::string> &w, std::string &error)
{
    // "panel off" clears the panel without touching x_ and y_, which keep their numbers in the new
    // units.
    if (w.size() == 2 && w[1] == "off") {
        panel_.reset();
        return true;
    }
    Panel p;
    // Seven words without the orientation word, eight with it. p's fields fill as parsing goes,
    // but p is kept only when all pass.
    const bool ok = (w.size() == 7 || w.size() == 8) && parse_int(w[1], 1, 32767, p.width) &&
                    parse_int(w[2], 1, 32767, p.height) && parse_int(w[3], 0, kMaxCoordinate, p.left) &&
                    parse_int(w[4], 0, kMaxCoordinate, p.right) && parse_int(w[5], 0, kMaxCoordinate, p.top) &&
                    parse_int(w[6], 0, kMaxCoordinate, p.bottom) &&
                    (w.size() == 7 || w[7] == "x-along-width" || w[7] == "x-along-height");
    if (!ok) {
        error = "expected \"panel W H LEFT RIGHT TOP BOTTOM [x-along-width|x-along-height]\" or \"panel off\"";
        return false;
    }
    // The orientation is x-along-width unless the eighth word says otherwise.
    p.x_along_height = w.size() == 8 && w[7] == "x-along-height";
    panel_ = p;
    return true;
}

} // namespace zelvosim

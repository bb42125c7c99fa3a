// The simulator's touch script: text commands turned into controller reports and pauses.
#include "touch_script.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace zelvosim {

namespace {

// Parses a whole decimal integer within [lo, hi].
bool parse_int(const std::string &word, long lo, long hi, int &value)
{
    if (word.empty())
        return false;
    char *end = nullptr;
    errno = 0;
    long v = std::strtol(word.c_str(), &end, 10);
    if (errno != 0 || *end != '\0' || v < lo || v > hi)
        return false;
    value = static_cast<int>(v);
    return true;
}

std::vector<std::string> split_words(const std::string &text)
{
    std::istringstream in(text);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

constexpr long kMaxCoordinate = 0xFFFF;
constexpr long kMaxCount = 1000000;

} // namespace

std::vector<uint8_t> encode_report(const Report &report, int data_format)
{
    const int top = max_raw(data_format);
    const auto x = static_cast<uint16_t>(std::clamp(report.x, 0, top));
    const auto y = static_cast<uint16_t>(std::clamp(report.y, 0, top));
    if (data_format == 0) {
        auto p = controller_packet(report.kind, x, y);
        return {p.begin(), p.end()};
    }
    auto p = binary_packet(report.kind != Kind::Up, x, y);
    return {p.begin(), p.end()};
}

Action TouchScript::report_at(Kind kind, int x, int y)
{
    if (panel_) {
        const RawPoint raw = panel_->raw_at(x, y);
        x = raw.x;
        y = raw.y;
    }
    if (jitter_ > 0) {
        std::uniform_int_distribution<int> wander(-jitter_, jitter_);
        x += wander(rng_);
        y += wander(rng_);
    }
    Action a{Action::Op::Report};
    a.report = {kind, std::clamp(x, 0, int(kMaxCoordinate)), std::clamp(y, 0, int(kMaxCoordinate))};
    return a;
}

bool TouchScript::parse_line(const std::string &line, std::vector<Action> &out, std::string &error)
{
    const std::string code = line.substr(0, line.find('#'));
    std::vector<Action> actions;
    const TouchScript before = *this; // a failed line leaves the finger where it was
    std::istringstream commands(code);
    for (std::string command; std::getline(commands, command, ';');) {
        const auto words = split_words(command);
        if (words.empty())
            continue;
        if (!parse_command(words, actions, error)) {
            *this = before;
            return false;
        }
    }
    out.insert(out.end(), actions.begin(), actions.end());
    return true;
}

bool TouchScript::parse_command(const std::vector<std::string> &w, std::vector<Action> &out,
                                std::string &error)
{
    const std::string &name = w[0];
    const size_t args = w.size() - 1;
    auto fail = [&](const std::string &usage) {
        error = "expected \"" + usage + "\"";
        return false;
    };
    int x = 0, y = 0, n = 1;

    if (name == "down" || name == "move") {
        const std::string usage = name == "down" ? "down X Y" : "move X Y [N]";
        if (args < 2 || args > (name == "move" ? 3u : 2u) || !parse_int(w[1], 0, kMaxCoordinate, x) ||
            !parse_int(w[2], 0, kMaxCoordinate, y) || (args == 3 && !parse_int(w[3], 1, kMaxCount, n)))
            return fail(usage);
        if (name == "down") {
            out.push_back(report_at(Kind::Down, x, y));
        } else {
            // Evenly spaced steps; the last lands on the target.
            for (int i = 1; i <= n; ++i)
                out.push_back(report_at(Kind::Move, x_ + (x - x_) * i / n, y_ + (y - y_) * i / n));
        }
        x_ = x;
        y_ = y;
    } else if (name == "hold") {
        if (args != 1 || !parse_int(w[1], 0, kMaxCount, n))
            return fail("hold N");
        for (int i = 0; i < n; ++i)
            out.push_back(report_at(Kind::Move, x_, y_));
    } else if (name == "rest") {
        if (args != 0)
            return fail("rest");
        Action a = report_at(Kind::Move, x_, y_);
        a.op = Action::Op::Rest;
        out.push_back(a);
    } else if (name == "panel") {
        return parse_panel(w, error);
    } else if (name == "up") {
        if (args != 0)
            return fail("up");
        out.push_back(report_at(Kind::Up, x_, y_));
    } else if (name == "jitter") {
        if (args != 1 || !parse_int(w[1], 0, kMaxCoordinate, jitter_))
            return fail("jitter J");
    } else if (name == "raw") {
        Action a{Action::Op::Raw};
        for (size_t i = 1; i < w.size(); ++i) {
            char *end = nullptr;
            const unsigned long b = std::strtoul(w[i].c_str(), &end, 16);
            if (w[i].empty() || w[i].size() > 2 || *end != '\0' || b > 0xFF)
                return fail("raw HEX...");
            a.bytes.push_back(static_cast<uint8_t>(b));
        }
        if (a.bytes.empty())
            return fail("raw HEX...");
        out.push_back(a);
    } else if (name == "sleep") {
        Action a{Action::Op::Sleep};
        if (args != 1 || !parse_int(w[1], 0, 3600000, a.ms))
            return fail("sleep MS");
        out.push_back(a);
    } else if (name == "wait-format") {
        Action a{Action::Op::WaitFormat};
        a.ms = 10000;
        if (args > 1 || (args == 1 && !parse_int(w[1], 0, 3600000, a.ms)))
            return fail("wait-format [MS]");
        out.push_back(a);
    } else if (name == "echo") {
        Action a{Action::Op::Echo};
        for (size_t i = 1; i < w.size(); ++i)
            a.text += (i > 1 ? " " : "") + w[i];
        out.push_back(a);
    } else if (name == "hangup") {
        if (args != 0)
            return fail("hangup");
        out.push_back(Action{Action::Op::Hangup});
    } else {
        error = "unknown command \"" + name + "\"";
        return false;
    }
    return true;
}

bool TouchScript::parse_panel(const std::vector<std::string> &w, std::string &error)
{
    if (w.size() == 2 && w[1] == "off") {
        panel_.reset();
        return true;
    }
    Panel p;
    const bool ok = (w.size() == 7 || w.size() == 8) && parse_int(w[1], 1, 32767, p.width) &&
                    parse_int(w[2], 1, 32767, p.height) && parse_int(w[3], 0, kMaxCoordinate, p.left) &&
                    parse_int(w[4], 0, kMaxCoordinate, p.right) && parse_int(w[5], 0, kMaxCoordinate, p.top) &&
                    parse_int(w[6], 0, kMaxCoordinate, p.bottom) &&
                    (w.size() == 7 || w[7] == "x-along-width" || w[7] == "x-along-height");
    if (!ok) {
        error = "expected \"panel W H LEFT RIGHT TOP BOTTOM [x-along-width|x-along-height]\" or \"panel off\"";
        return false;
    }
    p.x_along_height = w.size() == 8 && w[7] == "x-along-height";
    panel_ = p;
    return true;
}

} // namespace zelvosim

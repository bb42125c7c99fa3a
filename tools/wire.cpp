// The simulated serial line: the 9600-baud byte clock, and the feeding of every terminal with the bytes played.
#include "wire.h"

#include "messages.h"

namespace zelvosim {

namespace {

// How long the readers get to take bytes before the simulator stops waiting for them: the last bytes
// before a hang-up (which throws away what they have not read), and, when --fast, room in a full buffer.
constexpr auto kReaderPatience = std::chrono::seconds(3);
// Room for this many bytes in a terminal buffer that --fast play has given up on shows that its
// reader is taking bytes again: more than the kernel's late moves into the terminal's input queue
// (4 KiB at most) free by themselves.
constexpr size_t kReaderProgress = 8192;
// How often the end of a script or a hangup looks whether the readers have taken the last bytes.
constexpr auto kDrainCheck = std::chrono::milliseconds(5);

} // namespace

// Whether --fast play has given up waiting for this terminal's reader: its buffer has taken no byte
// for the readers' patience. It then loses what does not fit, until its reader takes bytes again.
bool Wire::Feed::given_up(Clock::time_point now) const
{
    return full_since && now - *full_since >= kReaderPatience;
}

// Writes bytes; answers how many the terminal took, and notes since when its buffer has been full.
// A full buffer still takes some bytes later on by itself, as the kernel moves them on to the
// terminal's input queue, without announcing room; so only room that poll announced while the
// play waited, or room for kReaderProgress bytes once the play has given up, shows a reader.
size_t Wire::Feed::offer(const uint8_t *bytes, size_t count, Clock::time_point now)
{
    const bool announced = room_announced;
    const bool dropping = given_up(now);
    room_announced = false;
    const Terminal::Offer offer = terminal.offer(bytes, count);
    if (!offer.measured)
        return offer.took;
    if (dropping) {
        taken_after_giving_up = offer.had_room ? taken_after_giving_up + offer.took : taken_after_giving_up;
        if (taken_after_giving_up >= kReaderProgress) {
            full_since.reset();
            taken_after_giving_up = 0;
        }
    } else if (announced && offer.took == count) {
        full_since.reset();
    } else if (offer.took < count && (!full_since || (announced && offer.took > 0))) {
        full_since = now;
        taken_after_giving_up = 0;
    }
    return offer.took;
}

const std::string &Wire::open_terminal()
{
    const bool listening = !feeds_.empty();
    feeds_.emplace_back();
    feeds_.back().terminal.open(listening);
    return feeds_.back().terminal.path();
}

bool Wire::carries() const
{
    return !feeds_.empty() && feeds_[0].terminal.is_open();
}

void Wire::queue(const std::vector<uint8_t> &bytes)
{
    if (!carries() || bytes.empty())
        return; // hung up: the line carries nothing any more
    out_.assign(bytes.begin(), bytes.end());
    due_ = 0;
    for (Feed &feed : feeds_)
        feed.done = 0;
    pending_ = true;
    held_back_ = false;
    // The pace keeps its schedule from the last byte's time slot, so a late wake-up is made up;
    // after a pause (or at the start) it starts again now.
    if (restart_pace_)
        next_byte_at_ = std::max(next_byte_at_, Clock::now());
    restart_pace_ = false;
}

Clock::time_point Wire::silent_from(Clock::time_point now) const
{
    return fast_ ? now : std::max(now, next_byte_at_);
}

void Wire::add_waits(std::vector<pollfd> &fds) const
{
    for (const Feed &feed : feeds_)
        fds.push_back(feed.terminal.waits(feed.waiting_for_room));
}

std::vector<int> Wire::take_events(const pollfd *events)
{
    std::vector<int> formats;
    for (size_t i = 0; i < feeds_.size(); ++i) {
        Feed &feed = feeds_[i];
        const std::vector<int> chosen = feed.terminal.take_events(events[i].revents);
        formats.insert(formats.end(), chosen.begin(), chosen.end());
        if (feed.waiting_for_room && (events[i].revents & POLLOUT))
            feed.room_announced = true;
    }
    return formats;
}

// Writes the bytes whose time has come to every terminal: all of them when fast, else those whose
// time slots have begun.
void Wire::send()
{
    if (!pending_)
        return;
    const auto now = Clock::now();
    if (fast_) {
        due_ = out_.size();
    } else if (now >= next_byte_at_ && due_ < out_.size()) {
        const size_t slots = 1 + static_cast<size_t>((now - next_byte_at_) / kByteTime);
        const size_t count = std::min(out_.size() - due_, slots);
        due_ += count;
        next_byte_at_ += kByteTime * count;
    }
    bool all_done = true;
    for (Feed &feed : feeds_) {
        give_due_bytes(feed, now);
        all_done = all_done && feed.done == out_.size();
    }
    if (all_done) {
        out_.clear();
        due_ = 0;
        pending_ = false;
    }
}

// Gives one terminal the due bytes it has not had. Paced play keeps the wire's clock: what does not
// fit a full buffer is lost, as on a line that overruns. --fast play waits for a reader to take
// bytes, but not for one that has taken nothing for the readers' patience.
void Wire::give_due_bytes(Feed &feed, Clock::time_point now)
{
    feed.waiting_for_room = false;
    if (feed.done >= due_)
        return;
    if (!feed.terminal.delivers()) {
        feed.done = due_; // nobody has it open: the bytes are lost, as on a closed serial port
        return;
    }
    feed.done += feed.offer(out_.data() + feed.done, due_ - feed.done, now);
    if (feed.done == due_)
        return;
    held_back_ = true;
    if (!fast_ || feed.given_up(now)) {
        feed.dropped += due_ - feed.done;
        feed.done = due_;
        note_drops();
        return;
    }
    feed.waiting_for_room = true;
}

void Wire::note_drops() const
{
    std::string counts;
    bool any = false;
    for (const Feed &feed : feeds_) {
        counts += (counts.empty() ? "" : ", ") + std::to_string(feed.dropped) + " on " + feed.terminal.path();
        any = any || feed.dropped > 0;
    }
    if (any)
        set_exit_report("zelvotouch-sim: bytes dropped because nobody took them from a full terminal: " + counts +
                        "\n");
}

// The next byte's time slot, the end of the wait for a full terminal, the next look at the readers.
// Waiting sleeps: the pace comes from these times.
std::optional<Clock::time_point> Wire::next_wake() const
{
    std::optional<Clock::time_point> wake;
    const auto now = Clock::now();
    if (pending_) {
        if (!fast_ && due_ < out_.size())
            wake = earliest(wake, next_byte_at_);
        for (const Feed &feed : feeds_) {
            if (feed.waiting_for_room)
                wake = earliest(wake, feed.full_since ? *feed.full_since + kReaderPatience : now);
            else if (fast_ && feed.done < out_.size())
                wake = earliest(wake, now);
        }
    }
    if (settling_since_) {
        wake = earliest(wake, now + kDrainCheck);
        // Until the last byte's time slot ends; once it has, only the readers are looked at.
        if (!fast_ && next_byte_at_ > now)
            wake = earliest(wake, next_byte_at_);
    }
    return wake;
}

// A terminal that --fast play has given up on gets no more time; one whose bytes cannot be counted
// gets all of it.
bool Wire::settled()
{
    if (!settling_since_)
        settling_since_ = Clock::now();
    const auto now = Clock::now();
    if (!fast_ && now < next_byte_at_)
        return false; // the last byte's time slot has not passed
    if (now - *settling_since_ >= kReaderPatience)
        return true;
    for (Feed &feed : feeds_) {
        if (fast_ && feed.given_up(now))
            continue;
        const std::optional<int> unread = feed.terminal.queued();
        if (!unread || *unread > 0)
            return false;
    }
    return true;
}

void Wire::hang_up()
{
    settling_since_.reset();
    for (Feed &feed : feeds_)
        feed.terminal.hang_up();
}

} // namespace zelvosim

/*
 * Turns log lines into journal records and sends them from a thread of their own. OnLogLine first
 * lets Summaries close a window that has ended, then asks the rate limit whether the line goes on,
 * builds its record and puts it in the bounded queue that Shared::Run empties through the writer.
 * The lock in Shared guards the queue and the stop and finished flags, and the count of drops is
 * atomic. The limit, the level and droppedSaid_ have no lock, so OnLogLine, Tick, SetLevel and
 * Pending must not run at the same time.
 */
#include "service/Journal.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "store/Clock.h"

namespace ov {

namespace {

class SdJournalWriter final : public JournalWriter {
  public:
    // The iovecs point into the record's own strings, so the record must stay unchanged until the
    // call returns. The const_cast only satisfies iovec's type: sending reads the data.
    bool Send(const JournalRecord& record) override {
        std::vector<iovec> iov;
        iov.reserve(record.size());
        for (const std::string& f : record)
            iov.push_back(iovec{const_cast<char*>(f.data()), f.size()});
        return ::sd_journal_sendv(iov.data(), static_cast<int>(iov.size())) >= 0;
    }
};

const char* LevelName(SecurityLevel l) {
    return l == SecurityLevel::BlockAll   ? "block-all"
           : l == SecurityLevel::AllowAll ? "allow-all"
                                          : "normal";
}

// syslog priorities: 4 warning, 5 notice, 6 info.
int Priority(bool security, const std::string& type) {
    // A type not named here gets 5 in the traffic log but 4 in the security log, so an unfamiliar
    // security type still ranks as a warning.
    if (!security) return type == "Incoming" || type == "Outbound" ? 6 : 5;
    if (type == "Low" || type == "Info") return type == "Info" ? 6 : 5;
    return 4;  // Moderate, Warning and anything else said to the administrator
}

}  // namespace

std::unique_ptr<JournalWriter> SystemJournalWriter() { return std::make_unique<SdJournalWriter>(); }

// Counts a record against its type and path and lets the first kBurst through. It never closes a
// window itself: Ended has to run first, or a record of a new window is counted with the old one.
// When the clock goes back, the window's start goes back with it, or the window would last until
// the clock had caught up; the counts stay.
bool JournalRateLimit::Admit(const std::string& type, const std::string& path, std::time_t now) {
    if (windowStart_ < 0 || now < windowStart_) windowStart_ = now;
    // The NUL keeps the two parts apart: without it, type "ab" with path "c" and type "a" with
    // path "bc" would share an entry.
    std::string key = type;
    key += '\0';
    key += path;
    auto it = entries_.find(key);
    if (it == entries_.end()) {
        if (entries_.size() >= kMaxKeys) {
            // A flood of ever new programs: they share the count of their type.
            key = type;
            key += '\0';
            key += '\0';
            // The second NUL sets this key apart from that of the same type with an empty path.
            // The entry starts at kBurst, so its records go straight to `left`, and try_emplace
            // keeps the count of a shared entry that is already there.
            it = entries_.try_emplace(key, Entry{type, std::string(), kBurst, 0}).first;
        } else {
            it = entries_.emplace(key, Entry{type, path, 0, 0}).first;
        }
    }
    if (it->second.sent < kBurst) {
        ++it->second.sent;
        return true;
    }
    ++it->second.left;
    return false;
}

// With a window begun at 100, nothing is returned before 110; a program with 12 records by then
// had 5 sent and reports 7. Clearing the entries gives each key a fresh burst, and the next window
// starts at `now`, however late the call comes.
std::vector<JournalRateLimit::Left> JournalRateLimit::Ended(std::time_t now) {
    std::vector<Left> out;
    if (windowStart_ < 0 || now < windowStart_ + kWindow) return out;
    for (const auto& [key, e] : entries_) {
        if (e.left > 0) out.push_back(Left{e.type, e.path, e.left});
    }
    entries_.clear();
    windowStart_ = now;
    return out;
}

bool JournalRateLimit::Leaving() const {
    for (const auto& [key, e] : entries_)
        if (e.left > 0) return true;
    return false;
}

struct Journal::Shared {
    std::unique_ptr<JournalWriter> writer;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<JournalRecord> queue;
    bool stop = false;
    bool finished = false;
    std::condition_variable done;
    std::atomic<uint64_t> dropped{0};

    void Run() {
        std::unique_lock<std::mutex> l(lock);
        for (;;) {
            wake.wait(l, [&] { return stop || !queue.empty(); });
            // Stop is looked at before the queue, so records still waiting are given up rather
            // than sent.
            if (stop) break;
            JournalRecord r = std::move(queue.front());
            queue.pop_front();
            // The lock is free while the record is sent, so Enqueue can go on filling the queue
            // behind a slow journal.
            l.unlock();
            // An exception leaving the thread's function would end the whole process; here it
            // costs one record.
            try {
                writer->Send(r);  // may wait on the journal: only this thread does
            } catch (...) {
            }
            l.lock();
        }
        finished = true;
        done.notify_all();
    }
};

Journal::Journal(std::unique_ptr<JournalWriter> writer, Clock& clock)
    : shared_(std::make_shared<Shared>()), clock_(clock) {
    // The writer must be in place before the thread starts, since Run uses it without the lock.
    shared_->writer = std::move(writer);
    std::thread([s = shared_] { s->Run(); }).detach();
}

Journal::~Journal() {
    std::unique_lock<std::mutex> l(shared_->lock);
    shared_->stop = true;
    shared_->queue.clear();
    shared_->wake.notify_all();
    // A journal that does not take the record being sent does not hold up
    // the service's end: the thread keeps its own share of the state.
    shared_->done.wait_for(l, std::chrono::seconds(1), [&] { return shared_->finished; });
}

uint64_t Journal::Dropped() const { return shared_->dropped.load(); }

JournalRecord Journal::Record(bool security, const std::string& type, const std::string& text,
                              const LogFields& fields, SecurityLevel level) {
    JournalRecord r;
    // Six fields are set for each record and up to six more when they have a value, which makes
    // 12.
    r.reserve(12);
    r.push_back("MESSAGE=" + text);
    r.push_back("PRIORITY=" + std::to_string(Priority(security, type)));
    r.push_back("SYSLOG_IDENTIFIER=ovfwd");
    r.push_back("OV_TYPE=" + type);
    r.push_back(std::string("OV_LOG=") + (security ? "security" : "traffic"));
    r.push_back(std::string("OV_LEVEL=") + LevelName(level));
    if (!fields.path.empty()) r.push_back("OV_PATH=" + fields.path);
    if (!fields.remoteAddress.empty()) r.push_back("OV_REMOTE_ADDRESS=" + fields.remoteAddress);
    if (!fields.remotePort.empty()) r.push_back("OV_REMOTE_PORT=" + fields.remotePort);
    if (!fields.localPort.empty()) r.push_back("OV_LOCAL_PORT=" + fields.localPort);
    if (!fields.direction.empty()) r.push_back("OV_DIRECTION=" + fields.direction);
    if (fields.pid > 0) r.push_back("OV_PID=" + std::to_string(fields.pid));
    return r;
}

void Journal::Enqueue(JournalRecord record) {
    std::lock_guard<std::mutex> l(shared_->lock);
    // At the bound it is the new record that is lost; those already waiting keep their order.
    if (shared_->queue.size() >= kQueue) {
        shared_->dropped.fetch_add(1);
        return;
    }
    shared_->queue.push_back(std::move(record));
    shared_->wake.notify_one();
}

void Journal::Summaries(std::time_t now) {
    std::vector<JournalRateLimit::Left> ended = limit_.Ended(now);
    // Read once, because the thread-safe count may be compared, printed and stored only as one
    // value: with 30 dropped and 12 already said, both the text and OV_LOST give 18.
    const uint64_t dropped = shared_->dropped.load();
    // Losses go out together with a window's summaries. Without any, they wait for a second
    // divisible by kWindow, and Pending stays true until then.
    if (!ended.empty() || (dropped != droppedSaid_ && now % JournalRateLimit::kWindow == 0)) {
        if (dropped != droppedSaid_) {
            JournalRecord r =
                Record(true, "Warning",
                       "Žurnál nestačil přijímat záznamy; " +
                           std::to_string(dropped - droppedSaid_) + " se jich ztratilo.",
                       LogFields{}, level_);
            r.push_back("OV_LOST=" + std::to_string(dropped - droppedSaid_));
            droppedSaid_ = dropped;
            Enqueue(std::move(r));
        }
    }
    // Summaries go straight to Enqueue, past Admit, so they neither use up a burst nor get counted
    // as left out.
    for (const JournalRateLimit::Left& left : ended) {
        LogFields f;
        f.path = left.path;
        JournalRecord r = Record(
            false, left.type,
            "Záznamů typu " + left.type + (left.path.empty() ? "" : " programu " + left.path) +
                " bylo za posledních " + std::to_string(JournalRateLimit::kWindow) + " s víc; " +
                std::to_string(left.count) + " dalších se do žurnálu nezapsalo.",
            f, level_);
        r.push_back("OV_SUPPRESSED=" + std::to_string(left.count));
        Enqueue(std::move(r));
    }
}

void Journal::OnLogLine(bool security, const std::string& type, const std::string& text,
                        const LogFields& fields) {
    const std::time_t now = clock_.Now();
    Summaries(now);
    if (!limit_.Admit(type, fields.path, now)) return;
    Enqueue(Record(security, type, text, fields, level_));
}

void Journal::Tick() { Summaries(clock_.Now()); }

bool Journal::Pending() const {
    return limit_.Leaving() || shared_->dropped.load() != droppedSaid_;
}

}  // namespace ov

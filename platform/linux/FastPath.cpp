/*
 * Loads a BPF object, attaches its programs to a cgroup and keeps its maps in step with what the
 * caller asks for. The map calls need a successful Start, and Stop drops what it set up. Settings
 * and verdicts go down through maps, while refusals and traffic reports come back through two ring
 * buffers that the caller polls by descriptor and drains. Copies of the installed verdicts and
 * guarded ports let an update send just the differences. A separate inotify descriptor, which
 * lives as long as the object, reports changes in watched folders.
 */
#include "platform/linux/FastPath.h"

#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/linux/bpf/FastPathShared.h"

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wshadow"
#include "FastPath.skel.h"
#pragma GCC diagnostic pop

namespace ov {

namespace {

// Undoes the kernel's escaping of blanks in mountinfo fields ("\040").
std::string Unescape(const std::string& s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Three octal digits make one byte: \040 gives 0*64 + 4*8 + 0 = 32, a space. The first
        // digit stops at 3 because 377 is the largest byte. A backslash too near the end for three
        // digits is copied as it is.
        if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '3') {
            out +=
                static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// A file that cannot be opened reads as an empty string.
std::string ReadText(const char* path) {
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

uint32_t ToKernel(FastVerdict v) {
    switch (v) {
        case FastVerdict::Trust:
            return OV_FP_TRUST;
        case FastVerdict::Block:
            return OV_FP_BLOCK;
        case FastVerdict::Terminate:
            return OV_FP_TERMINATE;
    }
    // A value the switch does not name becomes OV_FP_QUEUE.
    return OV_FP_QUEUE;
}

// libbpf's messages while this thread loads: the last lines say why a
// load failed (the verifier's verdict).
thread_local std::string* tLoadLog = nullptr;

// The print hook is shared by the whole process, so the thread-local pointer picks out the
// messages of the thread that is loading. While it is null, messages are dropped.
int KeepLoadLog(enum libbpf_print_level level, const char* format, va_list args) {
    if (!tLoadLog || level == LIBBPF_DEBUG) return 0;
    std::vector<char> line(65536);
    const int n = std::vsnprintf(line.data(), line.size(), format, args);
    // vsnprintf returns the length the full message would have had, so a cut one is clamped to the
    // 65535 characters the buffer can hold before the terminator.
    if (n > 0)
        tLoadLog->append(line.data(), std::min(static_cast<std::size_t>(n), line.size() - 1));
    // The oldest text goes first, because Start reports the last line.
    if (tLoadLog->size() > 65536) tLoadLog->erase(0, tLoadLog->size() - 65536);
    return 0;
}

// Takes either sign, since libbpf returns negative error numbers while errno is positive: -13 and
// 13 give the same text.
std::string Errno(const char* what, int err) {
    return std::string(what) + ": " + std::strerror(err < 0 ? -err : err);
}

// A non-null skel_ marks an object that is started or being started. Each failure inside Start
// goes through Fail, which calls Stop, so no half-built state remains and Start can be tried
// again.
class LinuxFastPath final : public KernelFastPath {
  public:
    LinuxFastPath() : watchFd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        const long hz = ::sysconf(_SC_CLK_TCK);
        // Length of a clock tick, the unit in which /proc gives process start times. At 100 ticks
        // a second it is 10,000,000 ns, which is also the fallback.
        nsPerTick_ = hz > 0 ? 1000000000ull / static_cast<uint64_t>(hz) : 10000000ull;
    }
    ~LinuxFastPath() override {
        Stop();
        if (watchFd_ >= 0) ::close(watchFd_);
    }

    bool Start(const FastPathOptions& options, std::string* error) override {
        // A second Start succeeds without looking at its options; new ones take effect only after
        // Stop.
        if (skel_) return true;
        std::string cg = options.cgroup;
        if (cg.empty()) {
            cg = FindCgroup2Mount(ReadText("/proc/self/mountinfo"));
            if (cg.empty()) return Fail(error, "cgroup v2 is not mounted");
        }
        cgroupFd_ = ::open(cg.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (cgroupFd_ < 0) return Fail(error, Errno(("cgroup " + cg).c_str(), errno));
        libbpf_set_print(KeepLoadLog);
        std::string log;
        tLoadLog = &log;
        skel_ = ov_fastpath::open();
        // load returns its error, but a failed open leaves the reason in errno, so it is saved
        // here before another call can change it.
        const int rc = skel_ ? ov_fastpath::load(skel_) : -errno;
        tLoadLog = nullptr;
        if (!skel_) return Fail(error, Errno("BPF object", -rc));
        if (rc != 0) {
            // The verifier's last words, on one line.
            const auto cut = log.find_last_of('\n', log.size() >= 2 ? log.size() - 2 : 0);
            // The search began before the closing newline, so that one does not count: for
            // "a\nb\n" it finds the newline after a, and the message becomes b.
            std::string last = cut == std::string::npos ? log : log.substr(cut + 1);
            while (!last.empty() && last.back() == '\n') last.pop_back();
            return Fail(error, Errno("BPF load", rc) + (last.empty() ? "" : " (" + last + ")"));
        }

        ov_fp_config cfg{};
        cfg.level = OV_FP_LEVEL_NORMAL;
        cfg.trustMark = options.trustMark;
        // Bits covered by the mask are cleared from the base: 0x1234 with a mask of 0xff is stored
        // as 0x1200.
        cfg.listenerBase = options.listenerBase & ~options.listenerGenMask;
        cfg.listenerGenMask = options.listenerGenMask;
        cfg.listenerMark = 0;  // until the queue rules let them through
        // This number has a meaning only inside the process's own pid namespace, so the
        // namespace's device and inode are stored along with it below.
        cfg.servicePid = static_cast<uint32_t>(::getpid());
        struct stat st {};
        if (::stat("/proc/self/ns/mnt", &st) != 0)
            return Fail(error, Errno("mount namespace", errno));
        cfg.mntNs = static_cast<uint32_t>(st.st_ino);
        if (::stat("/proc/self/ns/pid", &st) != 0)
            return Fail(error, Errno("pid namespace", errno));
        cfg.pidNsDev = st.st_dev;
        cfg.pidNsIno = st.st_ino;
        cfg.enabled = 1;
        config_ = cfg;
        // Must come before the first attach, or a program could run before its settings are in the
        // map.
        if (!WriteConfig()) return Fail(error, Errno("BPF settings", errno));

        bpf_program* progs[] = {skel_->progs.ov_sock_create, skel_->progs.ov_connect4,
                                skel_->progs.ov_connect6,    skel_->progs.ov_sendmsg4,
                                skel_->progs.ov_sendmsg6,    skel_->progs.ov_bind4,
                                skel_->progs.ov_bind6,       skel_->progs.ov_sockops};
        for (bpf_program* p : progs) {
            bpf_link* link = bpf_program__attach_cgroup(p, cgroupFd_);
            if (!link) return Fail(error, Errno("BPF attach", errno));
            // Stored at once, so that if a later attach fails, Fail also detaches the programs
            // already attached.
            links_.push_back(link);
        }
        // Both rings get this object as the callback context, so it has to stay in place until
        // Stop frees them.
        ring_ = ring_buffer__new(bpf_map__fd(skel_->maps.events), &LinuxFastPath::OnEvent, this,
                                 nullptr);
        if (!ring_) return Fail(error, Errno("BPF ring buffer", errno));
        traffic_ = ring_buffer__new(bpf_map__fd(skel_->maps.traffic), &LinuxFastPath::OnTraffic,
                                    this, nullptr);
        if (!traffic_) return Fail(error, Errno("BPF ring buffer", errno));
        cgroup_ = cg;
        return true;
    }

    // The links go first, so the programs are detached before the rings and maps are released; the
    // rings go before the skeleton whose maps they read. Pointers are reset, which makes a
    // repeated Stop harmless, including the destructor's. The folder watches are not touched.
    void Stop() override {
        for (bpf_link* l : links_) bpf_link__destroy(l);
        links_.clear();
        if (ring_) ring_buffer__free(ring_);
        ring_ = nullptr;
        if (traffic_) ring_buffer__free(traffic_);
        traffic_ = nullptr;
        if (skel_) ov_fastpath::destroy(skel_);
        skel_ = nullptr;
        if (cgroupFd_ >= 0) ::close(cgroupFd_);
        cgroupFd_ = -1;
        installed_.clear();
        guarded_.clear();
        cgroup_.clear();
    }

    bool running() const override { return skel_ != nullptr && !links_.empty(); }
    std::string cgroup() const override { return cgroup_; }

    // Brings the kernel's map to the given verdicts by comparing them with installed_. If A and B
    // are installed and B and C are given, A is deleted, C is written, and B is written only if
    // its verdict changed. A failed step makes the result false but the rest still runs, and
    // installed_ keeps the old entry, so the next call tries again.
    bool SetVerdicts(const std::map<ExeId, FastVerdict>& verdicts) override {
        if (!skel_) return false;
        const int fd = bpf_map__fd(skel_->maps.verdicts);
        bool ok = true;
        for (auto it = installed_.begin(); it != installed_.end();) {
            if (verdicts.count(it->first) != 0) {
                ++it;
                continue;
            }
            const ov_fp_exe key{it->first.dev, it->first.ino};
            // ENOENT counts as success, because the entry is already gone.
            if (bpf_map_delete_elem(fd, &key) != 0 && errno != ENOENT) {
                ok = false;
                ++it;
                continue;
            }
            it = installed_.erase(it);
        }
        for (const auto& [exe, verdict] : verdicts) {
            auto have = installed_.find(exe);
            if (have != installed_.end() && have->second == verdict) continue;
            const ov_fp_exe key{exe.dev, exe.ino};
            const uint32_t value = ToKernel(verdict);
            if (bpf_map_update_elem(fd, &key, &value, BPF_ANY) != 0) {
                ok = false;
                continue;
            }
            installed_[exe] = verdict;
        }
        return ok;
    }

    // Each change rewrites the whole settings entry from config_, so the other fields keep their
    // values. If the write fails, config_ still holds the new level and the next successful write
    // carries it.
    bool SetLevel(FastLevel level) override {
        if (!skel_) return false;
        config_.level = level == FastLevel::AllowAll   ? OV_FP_LEVEL_ALLOW_ALL
                        : level == FastLevel::BlockAll ? OV_FP_LEVEL_BLOCK_ALL
                                                       : OV_FP_LEVEL_NORMAL;
        return WriteConfig();
    }

    // Start sets the mark to 0 again, so after a restart it has to be given anew, as do the level,
    // verdicts and guarded ports.
    bool SetListenerMark(uint32_t mark) override {
        if (!skel_) return false;
        config_.listenerMark = mark;
        return WriteConfig();
    }

    // Compares and retries as SetVerdicts does, with guarded_ as the copy. The value written is 1
    // for every port, so the set is held in the keys.
    bool SetGuardedPorts(const std::set<uint16_t>& ports) override {
        if (!skel_) return false;
        const int fd = bpf_map__fd(skel_->maps.guarded);
        bool ok = true;
        for (auto it = guarded_.begin(); it != guarded_.end();) {
            if (ports.count(*it) != 0) {
                ++it;
                continue;
            }
            const uint16_t key = *it;
            if (bpf_map_delete_elem(fd, &key) != 0 && errno != ENOENT) {
                ok = false;
                ++it;
                continue;
            }
            it = guarded_.erase(it);
        }
        const uint8_t one = 1;
        for (uint16_t port : ports) {
            if (guarded_.count(port) != 0) continue;
            if (bpf_map_update_elem(fd, &port, &one, BPF_ANY) != 0) {
                ok = false;
                continue;
            }
            guarded_.insert(port);
        }
        return ok;
    }

    std::optional<SocketRecord> FindSocket(uint64_t cookie) override {
        // A zero cookie, a stopped object and a failed lookup all give the same empty answer.
        if (!skel_ || cookie == 0) return std::nullopt;
        ov_fp_sock rec{};
        if (bpf_map_lookup_elem(bpf_map__fd(skel_->maps.socks), &cookie, &rec) != 0)
            return std::nullopt;
        return RecordOf(rec);
    }

    // Valid only until Stop: a restart creates a new ring, so the caller must ask for the
    // descriptor again.
    int EventFd() const override { return ring_ ? ring_buffer__epoll_fd(ring_) : -1; }

    std::size_t DrainRefusals(const std::function<void(const FastRefusal&)>& each) override {
        return Consume(ring_, each_, each);
    }

    int TrafficFd() const override { return traffic_ ? ring_buffer__epoll_fd(traffic_) : -1; }
    std::size_t DrainTraffic(const std::function<void(const FastTraffic&)>& each) override {
        return Consume(traffic_, eachTraffic_, each);
    }
    FastPathCounters counters() override {
        FastPathCounters c;
        if (!skel_) return c;
        const int cpus = libbpf_num_possible_cpus();
        if (cpus <= 0) return c;
        // The lookup fills one value for each possible CPU, even one that is offline, so a buffer
        // sized by the online ones could be overrun.
        std::vector<uint64_t> values(static_cast<std::size_t>(cpus));
        const int fd = bpf_map__fd(skel_->maps.counters);
        // Indexed by the kernel's counter number: the order here must match the shared header, and
        // there must be a slot for each of the OV_FP_COUNTERS. A counter that cannot be read stays
        // 0.
        uint64_t* slots[] = {&c.refused,    &c.eventsLost, &c.trusted,
                             &c.staleMarks, &c.listeners,  &c.trafficLost};
        for (uint32_t i = 0; i < OV_FP_COUNTERS; ++i) {
            if (bpf_map_lookup_elem(fd, &i, values.data()) != 0) continue;
            for (uint64_t v : values) *slots[i] += v;
        }
        return c;
    }

    std::optional<ExeId> FileIdentity(const std::string& path) override {
        struct stat st {};
        // lstat does not follow a final symbolic link, so a link has no identity here, just like a
        // folder or a missing file.
        if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
        return ExeId{st.st_dev, st.st_ino};
    }

    // Drops watches on folders no longer named and adds the new ones. Folders already in watches_
    // are left alone, so no events are lost between calls.
    void WatchFolders(const std::set<std::string>& folders) override {
        if (watchFd_ < 0) return;
        for (auto it = watches_.begin(); it != watches_.end();) {
            if (folders.count(it->first) != 0) {
                ++it;
                continue;
            }
            ::inotify_rm_watch(watchFd_, it->second);
            it = watches_.erase(it);
        }
        for (const std::string& f : folders) {
            if (watches_.count(f) != 0) continue;
            const int wd = ::inotify_add_watch(watchFd_, f.c_str(),
                                               IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                                   IN_CLOSE_WRITE | IN_ATTRIB | IN_DELETE_SELF |
                                                   IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
            // A folder that cannot be watched, perhaps because it does not exist yet, is not
            // stored, so the next call tries it again.
            if (wd >= 0) watches_[f] = wd;
        }
    }

    int WatchFd() const override { return watchFd_; }

    // Tells only that something changed, not what: the events are read and discarded. The
    // descriptor does not block, so read fails once the queue is empty and ends the loop. After a
    // true result the caller must pass its folders to WatchFolders again, since watches_ is then
    // empty.
    bool DrainWatch() override {
        if (watchFd_ < 0) return false;
        alignas(inotify_event) char buf[8192];
        bool any = false;
        for (;;) {
            const ssize_t n = ::read(watchFd_, buf, sizeof buf);
            if (n <= 0) break;
            any = true;
        }
        // A folder removed or moved away loses its watch: watched again
        // when it is named next.
        if (any) watches_.clear();
        return any;
    }

  private:
    // The process a socket record or a report of the hooks names (the
    // kernel's fields: pid, boot-clock start, uid, program file).
    template <class Kernel>
    SocketRecord RecordOf(const Kernel& k) const {
        SocketRecord r;
        r.pid = static_cast<int>(k.pid);
        // Whole ticks, rounded down: 12,345,678,901 ns at 10,000,000 ns a tick gives 1234.
        r.startTime = k.startNs / nsPerTick_;
        r.uid = k.uid;
        r.exe = {k.exe.dev, k.exe.ino};
        return r;
    }

    // Reads `ring`, handing each record to `each` through `slot` (which its
    // callback reads); returns how many were handed over.
    template <class Each>
    std::size_t Consume(ring_buffer* ring, const Each*& slot, const Each& each) {
        if (!ring) return 0;
        // The callback receives only the object, so it finds the caller's function through this
        // pointer, which is valid for this call alone. Both rings share drained_, so a function
        // called from a drain must not start another one.
        slot = &each;
        drained_ = 0;
        // The result is not used, because a drain stopped at the limit returns the callback's -1.
        // With 300 good records waiting, one drain hands over 256 and the next 44.
        ring_buffer__consume(ring);
        slot = nullptr;
        return drained_;
    }

    // Records handed over by one drain: the rest wait for the next, so
    // that a flood never keeps the service's loop from its other work (the
    // ring stays readable while they wait). A record whose callback stops
    // the drain has been taken, so the stop comes after it is handed over.
    static constexpr std::size_t kDrainLimit = 256;

    static int OnEvent(void* self, void* data, size_t size) {
        auto* me = static_cast<LinuxFastPath*>(self);
        // Returning 0 lets the drain go on, so a record too short for the structure is skipped
        // without holding up those behind it.
        if (size < sizeof(ov_fp_event) || !me->each_) return 0;
        ov_fp_event e;
        std::memcpy(&e, data, sizeof e);
        FastRefusal r;
        r.exe = {e.exe.dev, e.exe.ino};
        r.pid = static_cast<int>(e.pid);
        r.startTime = e.startNs / me->nsPerTick_;
        r.uid = e.uid;
        r.terminate = e.verdict == OV_FP_TERMINATE;
        r.family = static_cast<uint8_t>(e.family);
        r.proto = e.proto;
        std::memcpy(r.remoteAddr.data(), e.remoteAddr, 16);
        r.remotePort = e.remotePort;
        ++me->drained_;
        (*me->each_)(r);
        return me->drained_ < kDrainLimit ? 0 : -1;
    }

    static int OnTraffic(void* self, void* data, size_t size) {
        auto* me = static_cast<LinuxFastPath*>(self);
        if (size < sizeof(ov_fp_traffic) || !me->eachTraffic_) return 0;
        ov_fp_traffic e;
        std::memcpy(&e, data, sizeof e);
        FastTraffic t;
        switch (e.kind) {
            case OV_FP_TRAFFIC_OUT:
                t.kind = FastTraffic::Kind::Opened;
                break;
            case OV_FP_TRAFFIC_IN:
                t.kind = FastTraffic::Kind::Accepted;
                break;
            case OV_FP_TRAFFIC_GONE:
                t.kind = FastTraffic::Kind::Closed;
                break;
            default:
                // A skipped record is not added to drained_, so it does not use up the limit.
                return 0;
        }
        t.cookie = e.cookie;
        if (e.known) {
            t.owner = me->RecordOf(e);
        }
        // A closing report carries the cookie and, if known, the owner; its flow keeps the default
        // values, so the cookie is what ties it to an earlier report.
        if (t.kind != FastTraffic::Kind::Closed) {
            if (e.family != AF_INET && e.family != AF_INET6) return 0;
            t.flow.family = static_cast<uint8_t>(e.family);
            t.flow.protocol = IPPROTO_TCP;
            t.flow.inbound = t.kind == FastTraffic::Kind::Accepted;
            std::memcpy(t.flow.localAddress.data(), e.localAddr, 16);
            std::memcpy(t.flow.remoteAddress.data(), e.remoteAddr, 16);
            t.flow.localPort = e.localPort;
            t.flow.remotePort = e.remotePort;
        }
        ++me->drained_;
        (*me->eachTraffic_)(t);
        return me->drained_ < kDrainLimit ? 0 : -1;
    }
    // Uses skel_ unchecked, so callers must make sure that it is set.
    bool WriteConfig() {
        const uint32_t zero = 0;
        return bpf_map_update_elem(bpf_map__fd(skel_->maps.config), &zero, &config_, BPF_ANY) == 0;
    }

    // The text in why is complete before Stop runs, so the system calls made there cannot change
    // the error it reports. The result is always false, so Start can return it directly.
    bool Fail(std::string* error, const std::string& why) {
        Stop();
        if (error) *error = why;
        return false;
    }

    ov_fastpath* skel_ = nullptr;
    ring_buffer* ring_ = nullptr;
    ring_buffer* traffic_ = nullptr;
    std::vector<bpf_link*> links_;
    int cgroupFd_ = -1;
    std::string cgroup_;
    ov_fp_config config_{};
    // Changed only after the kernel has taken the change, so a failed write is not mistaken for an
    // installed verdict.
    std::map<ExeId, FastVerdict> installed_;
    std::set<uint16_t> guarded_;
    uint64_t nsPerTick_ = 10000000;
    // Null except during a drain; the callbacks ignore records while it is null.
    const std::function<void(const FastRefusal&)>* each_ = nullptr;
    const std::function<void(const FastTraffic&)>* eachTraffic_ = nullptr;
    std::size_t drained_ = 0;
    int watchFd_ = -1;
    std::map<std::string, int> watches_;
};

}  // namespace

// The number of optional fields varies, so a line is split at " - " and each half is read from its
// own start. "30 23 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw" gives the type cgroup2, the
// root / and the result /sys/fs/cgroup. The first match wins, and no match gives an empty string.
std::string FindCgroup2Mount(const std::string& mountinfo) {
    std::istringstream in(mountinfo);
    std::string line;
    while (std::getline(in, line)) {
        // "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPER"
        const auto dash = line.find(" - ");
        if (dash == std::string::npos) continue;
        std::istringstream tail(line.substr(dash + 3));
        std::string fstype;
        tail >> fstype;
        if (fstype != "cgroup2") continue;
        std::istringstream head(line.substr(0, dash));
        std::string id, parent, devno, root, mountPoint;
        head >> id >> parent >> devno >> root >> mountPoint;
        // Only the hierarchy's root, not a folder of it mounted elsewhere.
        if (root != "/" || mountPoint.empty()) continue;
        return Unescape(mountPoint);
    }
    return {};
}

std::unique_ptr<KernelFastPath> MakeLinuxFastPath() { return std::make_unique<LinuxFastPath>(); }

}  // namespace ov

/* Socket hooks of the firewall, attached to one cgroup v2 (the root of the
 * machine's, or a test's own): every connect() and unconnected UDP send of
 * a process in it is judged by the program file of the caller, and of the
 * socket's creator, in the kernel, before any packet exists. */
#include <linux/bpf.h>
#include <bpf/bpf_core_read.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "FastPathShared.h"
#include "KernelTypes.h"

#define AF_INET 2
#define AF_INET6 10
#define SOCK_STREAM 1
#define SOCK_DGRAM 2
#define SOL_SOCKET 1
#define SO_MARK 36
#define IPPROTO_TCP 6
#define IPPROTO_UDP 17

char LICENSE[] SEC("license") = "GPL";

struct {
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 16384);
    __uint(map_flags, BPF_F_NO_PREALLOC);
    __type(key, struct ov_fp_exe);
    __type(value, __u32);
} verdicts SEC(".maps");

struct {
    /* The oldest records go first when it is full: their sockets are then
     * attributed by the descriptor walk, and judged as made by an unknown
     * program (never as trusted). */
    __uint(type, BPF_MAP_TYPE_LRU_HASH);
    __uint(max_entries, 65536);
    __type(key, __u64);
    __type(value, struct ov_fp_sock);
} socks SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 20);
} events SEC(".maps");

struct {
    /* Connections made and closed: the service's traffic lines and
     * counters. Apart from the refusals, so that busy traffic never crowds
     * a refusal out. */
    __uint(type, BPF_MAP_TYPE_RINGBUF);
    __uint(max_entries, 1 << 20);
} traffic SEC(".maps");

struct {
    /* A listener's process, copied to every connection it accepts (the
     * kernel clones it with the socket), where no process runs to ask. */
    __uint(type, BPF_MAP_TYPE_SK_STORAGE);
    __uint(map_flags, BPF_F_NO_PREALLOC | BPF_F_CLONE);
    __type(key, int);
    __type(value, struct ov_fp_sock);
} listeners SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_ARRAY);
    __uint(max_entries, 1);
    __type(key, __u32);
    __type(value, struct ov_fp_config);
} config SEC(".maps");

struct {
    /* Local ports the service guards (its list of dangerous ports): a
     * listener bound to one is never marked, so the queue sees its flows. */
    __uint(type, BPF_MAP_TYPE_HASH);
    __uint(max_entries, 4096);
    __type(key, __u16);
    __type(value, __u8);
} guarded SEC(".maps");

struct {
    __uint(type, BPF_MAP_TYPE_PERCPU_ARRAY);
    __uint(max_entries, OV_FP_COUNTERS);
    __type(key, __u32);
    __type(value, __u64);
} counters SEC(".maps");

struct caller {
    struct ov_fp_exe exe;
    __u64 startNs;
    __u32 pid;
    __u32 uid;
    int judgeable; /* a program file, in the service's mount namespace, not deleted */
};

static __always_inline void count(__u32 slot) {
    __u64 *v = bpf_map_lookup_elem(&counters, &slot);
    if (v) *v += 1;
}

static __always_inline struct ov_fp_config *settings(void) {
    __u32 zero = 0;
    return bpf_map_lookup_elem(&config, &zero);
}

static __always_inline void who(struct ov_fp_config *cfg, struct caller *c) {
    struct task_struct *task = (struct task_struct *)bpf_get_current_task();
    struct inode *inode = BPF_CORE_READ(task, mm, exe_file, f_inode);
    struct bpf_pidns_info ns = {};
    c->judgeable = 0;
    c->uid = (__u32)bpf_get_current_uid_gid();
    c->startNs = BPF_CORE_READ(task, group_leader, start_boottime);
    c->pid = 0;
    if (bpf_get_ns_current_pid_tgid(cfg->pidNsDev, cfg->pidNsIno, &ns, sizeof ns) == 0)
        c->pid = ns.tgid;
    if (!inode) return;
    __u32 kdev = BPF_CORE_READ(inode, i_sb, s_dev);
    __u64 major = kdev >> 20, minor = kdev & 0xfffff;
    /* As stat reports it (the C library's makedev). */
    c->exe.dev = ((major & 0xfff) << 8) | ((major & ~0xfffull) << 32) | (minor & 0xff) |
                 ((minor & ~0xffull) << 12);
    c->exe.ino = BPF_CORE_READ(inode, i_ino);
    /* A deleted program is not the file now at its path; a program in
     * another mount namespace may stand at another path than its rule's. */
    if (BPF_CORE_READ(inode, i_nlink) == 0) return;
    if (BPF_CORE_READ(task, nsproxy, mnt_ns, ns.inum) != cfg->mntNs) return;
    c->judgeable = 1;
}

static __always_inline __u32 verdict_of(struct ov_fp_config *cfg, const struct ov_fp_exe *exe,
                                        int judgeable) {
    if (!judgeable) return OV_FP_QUEUE;
    if (cfg->level == OV_FP_LEVEL_ALLOW_ALL) return OV_FP_TRUST;
    if (cfg->level == OV_FP_LEVEL_BLOCK_ALL) return OV_FP_BLOCK;
    __u32 *v = bpf_map_lookup_elem(&verdicts, exe);
    if (!v) return OV_FP_QUEUE;
    return *v;
}

SEC("cgroup/sock_create")
int ov_sock_create(struct bpf_sock *sk) {
    struct ov_fp_config *cfg = settings();
    if (!cfg || !cfg->enabled) return 1;
    if (sk->family != AF_INET && sk->family != AF_INET6) return 1;
    struct caller c = {};
    who(cfg, &c);
    struct ov_fp_sock rec = {};
    rec.exe = c.exe;
    rec.creatorExe = c.exe;
    rec.startNs = c.startNs;
    rec.pid = c.pid;
    rec.uid = c.uid;
    rec.creatorKnown = c.judgeable;
    __u64 cookie = bpf_get_socket_cookie(sk);
    bpf_map_update_elem(&socks, &cookie, &rec, BPF_ANY);
    return 1;
}

/* A listener mark of any generation: ours, not a mark of the socket's own. */
static __always_inline int listener_mark(struct ov_fp_config *cfg, __u32 mark) {
    return cfg->listenerBase != 0 && (mark & ~cfg->listenerGenMask) == cfg->listenerBase;
}

/* The verdict on a call of this process on the socket: the stricter of the
 * caller's program and the socket's creator's. A socket made by one program
 * and used by another (passed or inherited) is judged by both; one made
 * before the hooks, or by a process they could not judge, never passes as
 * trusted. The record notes the caller as the socket's last user. */
static __always_inline __u32 judge_socket(struct ov_fp_config *cfg, struct caller *c,
                                          __u64 cookie) {
    struct ov_fp_sock *rec = bpf_map_lookup_elem(&socks, &cookie);
    __u32 v = verdict_of(cfg, &c->exe, c->judgeable);
    __u32 creator = OV_FP_QUEUE;
    if (rec && rec->creatorKnown) creator = verdict_of(cfg, &rec->creatorExe, 1);
    if (creator > v) v = creator;

    struct ov_fp_sock now = {};
    if (rec) now = *rec;
    else now.creatorExe = c->exe; /* unknown creator: creatorKnown stays 0 */
    now.exe = c->exe;
    now.startNs = c->startNs;
    now.pid = c->pid;
    now.uid = c->uid;
    bpf_map_update_elem(&socks, &cookie, &now, BPF_ANY);
    return v;
}

static __always_inline int judge(struct bpf_sock_addr *ctx, int isSend, int isV6) {
    struct ov_fp_config *cfg = settings();
    if (!cfg || !cfg->enabled) return 1;
    struct caller c = {};
    who(cfg, &c);
    if (c.pid != 0 && c.pid == cfg->servicePid) return 1;

    __u64 cookie = bpf_get_socket_cookie(ctx);
    __u32 v = judge_socket(cfg, &c, cookie);

    int mark = 0;
    int known = bpf_getsockopt(ctx, SOL_SOCKET, SO_MARK, &mark, sizeof mark) == 0;
    int ours = known && (mark == (int)cfg->trustMark || listener_mark(cfg, (__u32)mark));
    if (v != OV_FP_TRUST && ours) {
        /* Trusted once, not now (a rule changed, the socket changed hands):
         * the mark goes, the listener's with it. A datagram being sent
         * already carries it, so that one is refused; the next takes the
         * queue path. */
        int none = 0;
        bpf_setsockopt(ctx, SOL_SOCKET, SO_MARK, &none, sizeof none);
        count(OV_FP_COUNT_STALE_MARK);
        if (isSend && v < OV_FP_BLOCK) return 0;
    }

    if (v >= OV_FP_BLOCK) {
        count(OV_FP_COUNT_REFUSED);
        struct ov_fp_event *e = bpf_ringbuf_reserve(&events, sizeof *e, 0);
        if (!e) {
            count(OV_FP_COUNT_EVENTS_LOST);
            return 0;
        }
        e->exe = c.exe;
        e->cookie = cookie;
        e->startNs = c.startNs;
        e->pid = c.pid;
        e->uid = c.uid;
        e->verdict = v;
        e->family = (__u16)ctx->user_family;
        e->remotePort = bpf_ntohs((__u16)ctx->user_port);
        e->proto = ctx->type == SOCK_STREAM ? IPPROTO_TCP : IPPROTO_UDP;
        __builtin_memset(e->pad, 0, sizeof e->pad);
        e->pad2 = 0;
        __builtin_memset(e->remoteAddr, 0, sizeof e->remoteAddr);
        /* Each hook may read only its own family's address, a word at a time. */
        if (!isV6) {
            __u32 ip = ctx->user_ip4;
            __builtin_memcpy(e->remoteAddr, &ip, 4);
        } else {
            __u32 ip6[4];
            volatile __u32 *words = ctx->user_ip6;
            ip6[0] = words[0];
            ip6[1] = words[1];
            ip6[2] = words[2];
            ip6[3] = words[3];
            __builtin_memcpy(e->remoteAddr, ip6, 16);
        }
        bpf_ringbuf_submit(e, 0);
        return 0;
    }

    if (v != OV_FP_TRUST || !known) return 1;
    if (mark == 0) {
        /* A socket that carries a mark of its own keeps it (routing may
         * depend on it) and takes the queue path. */
        int trust = (int)cfg->trustMark;
        if (bpf_setsockopt(ctx, SOL_SOCKET, SO_MARK, &trust, sizeof trust) == 0)
            count(OV_FP_COUNT_TRUSTED);
    } else if (listener_mark(cfg, (__u32)mark) && mark != (int)cfg->listenerMark) {
        /* A trusted listener's socket (a bound UDP socket that sends, a
         * bound socket that connects) is trusted now: the current
         * generation, or the trust mark while listeners get none. */
        int now = cfg->listenerMark != 0 ? (int)cfg->listenerMark : (int)cfg->trustMark;
        bpf_setsockopt(ctx, SOL_SOCKET, SO_MARK, &now, sizeof now);
    }
    return 1;
}

/* A bind(): a socket bound by a trusted program (its creator's program and
 * the binder's, the stricter) to a port the service does not guard gets the
 * listener mark, and new flows to it pass the queue
 * rules without waiting; anything else is judged there by its listener's
 * rule. A socket with a mark of its own keeps it. */
static __always_inline int bind_hook(struct bpf_sock_addr *ctx) {
    struct ov_fp_config *cfg = settings();
    if (!cfg || !cfg->enabled) return 1;
    struct caller c = {};
    who(cfg, &c);
    if (c.pid != 0 && c.pid == cfg->servicePid) return 1;
    __u32 v = judge_socket(cfg, &c, bpf_get_socket_cookie(ctx));

    int mark = 0;
    if (bpf_getsockopt(ctx, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return 1;
    int ours = mark == (int)cfg->trustMark || listener_mark(cfg, (__u32)mark);
    if (mark != 0 && !ours) return 1;
    /* A guarded port asked for by number: the queue path, where the guard
     * sees its connections. */
    __u16 port = bpf_ntohs((__u16)ctx->user_port);
    int guard = port != 0 && bpf_map_lookup_elem(&guarded, &port) != 0;
    int want = v == OV_FP_TRUST && !guard ? (int)cfg->listenerMark : 0;
    if (want == mark) return 1;
    if (bpf_setsockopt(ctx, SOL_SOCKET, SO_MARK, &want, sizeof want) == 0 && want != 0)
        count(OV_FP_COUNT_LISTENERS);
    return 1;
}

SEC("cgroup/bind4")
int ov_bind4(struct bpf_sock_addr *ctx) { return bind_hook(ctx); }

SEC("cgroup/bind6")
int ov_bind6(struct bpf_sock_addr *ctx) { return bind_hook(ctx); }

SEC("cgroup/connect4")
int ov_connect4(struct bpf_sock_addr *ctx) { return judge(ctx, 0, 0); }

SEC("cgroup/connect6")
int ov_connect6(struct bpf_sock_addr *ctx) { return judge(ctx, 0, 1); }

SEC("cgroup/sendmsg4")
int ov_sendmsg4(struct bpf_sock_addr *ctx) { return judge(ctx, 1, 0); }

SEC("cgroup/sendmsg6")
int ov_sendmsg6(struct bpf_sock_addr *ctx) { return judge(ctx, 1, 1); }

/* --- traffic ------------------------------------------------------------
 * TCP connections as they are established and closed, each with its
 * process: an outgoing one by the record its connect() left, an accepted
 * one by its listener's. The service writes the traffic lines and keeps the
 * counters from these, without listing the machine's sockets. */

static __always_inline void traffic_ends(struct bpf_sock_ops *skops, struct ov_fp_traffic *t) {
    t->family = (__u16)skops->family;
    t->localPort = (__u16)skops->local_port;
    t->remotePort = (__u16)bpf_ntohl(skops->remote_port);
    __builtin_memset(t->localAddr, 0, sizeof t->localAddr);
    __builtin_memset(t->remoteAddr, 0, sizeof t->remoteAddr);
    if (skops->family == AF_INET) {
        __u32 l = skops->local_ip4, r = skops->remote_ip4;
        __builtin_memcpy(t->localAddr, &l, 4);
        __builtin_memcpy(t->remoteAddr, &r, 4);
    } else {
        /* The context is read a word at a time. */
        __u32 l[4], r[4];
        volatile __u32 *lw = skops->local_ip6, *rw = skops->remote_ip6;
        l[0] = lw[0];
        l[1] = lw[1];
        l[2] = lw[2];
        l[3] = lw[3];
        r[0] = rw[0];
        r[1] = rw[1];
        r[2] = rw[2];
        r[3] = rw[3];
        __builtin_memcpy(t->localAddr, l, 16);
        __builtin_memcpy(t->remoteAddr, r, 16);
    }
}

static __always_inline void traffic_event(struct bpf_sock_ops *skops, __u32 kind,
                                          const struct ov_fp_sock *owner) {
    struct ov_fp_traffic *t = bpf_ringbuf_reserve(&traffic, sizeof *t, 0);
    if (!t) {
        count(OV_FP_COUNT_TRAFFIC_LOST);
        return;
    }
    __builtin_memset(t, 0, sizeof *t);
    t->kind = kind;
    t->cookie = bpf_get_socket_cookie(skops);
    if (owner) {
        t->exe = owner->exe;
        t->startNs = owner->startNs;
        t->pid = owner->pid;
        t->uid = owner->uid;
        t->known = 1;
    }
    if (kind != OV_FP_TRAFFIC_GONE) traffic_ends(skops, t);
    bpf_ringbuf_submit(t, 0);
}

SEC("sockops")
int ov_sockops(struct bpf_sock_ops *skops) {
    struct ov_fp_config *cfg = settings();
    if (!cfg || !cfg->enabled) return 1;
    if (skops->family != AF_INET && skops->family != AF_INET6) return 1;
    struct bpf_sock *sk = skops->sk;
    __u64 cookie;
    struct ov_fp_sock *rec;
    switch (skops->op) {
        case BPF_SOCK_OPS_TCP_LISTEN_CB:
            /* The process that bound it: the last one the hooks saw use it. */
            if (!sk) return 1;
            cookie = bpf_get_socket_cookie(skops);
            rec = bpf_map_lookup_elem(&socks, &cookie);
            if (rec) {
                struct ov_fp_sock *kept =
                    bpf_sk_storage_get(&listeners, sk, 0, BPF_SK_STORAGE_GET_F_CREATE);
                if (kept) *kept = *rec;
            }
            return 1;
        case BPF_SOCK_OPS_ACTIVE_ESTABLISHED_CB:
            cookie = bpf_get_socket_cookie(skops);
            traffic_event(skops, OV_FP_TRAFFIC_OUT, bpf_map_lookup_elem(&socks, &cookie));
            bpf_sock_ops_cb_flags_set(skops,
                                      skops->bpf_sock_ops_cb_flags | BPF_SOCK_OPS_STATE_CB_FLAG);
            return 1;
        case BPF_SOCK_OPS_PASSIVE_ESTABLISHED_CB:
            if (!sk) return 1;
            traffic_event(skops, OV_FP_TRAFFIC_IN, bpf_sk_storage_get(&listeners, sk, 0, 0));
            bpf_sock_ops_cb_flags_set(skops,
                                      skops->bpf_sock_ops_cb_flags | BPF_SOCK_OPS_STATE_CB_FLAG);
            return 1;
        case BPF_SOCK_OPS_STATE_CB:
            if (skops->args[1] == BPF_TCP_CLOSE) traffic_event(skops, OV_FP_TRAFFIC_GONE, 0);
            return 1;
    }
    return 1;
}

/* What the socket hooks and the service share: map keys and values, the
 * event record, the settings. Plain C, read by both compilers. */
#pragma once

#include <linux/types.h>

/* Verdicts, in rising strictness: the strictest of the socket's creator
 * and the caller applies. */
#define OV_FP_TRUST 1u     /* let through without the queue (the trust mark) */
#define OV_FP_QUEUE 2u     /* not decided here: the queue path */
#define OV_FP_BLOCK 3u     /* the call fails (EPERM), an event */
#define OV_FP_TERMINATE 4u /* as Block; the service kills the program */

/* Security levels the hooks apply before the rules. */
#define OV_FP_LEVEL_NORMAL 0u
#define OV_FP_LEVEL_ALLOW_ALL 1u
#define OV_FP_LEVEL_BLOCK_ALL 2u

/* A program file: its device (userspace encoding, as stat gives it) and inode. */
struct ov_fp_exe {
    __u64 dev;
    __u64 ino;
};

/* Who made a socket and who used it last. Times are the kernel's boot
 * clock in nanoseconds; pids as the service's pid namespace sees them
 * (0 when it does not see the process). */
struct ov_fp_sock {
    struct ov_fp_exe exe; /* of the last caller */
    struct ov_fp_exe creatorExe;
    __u64 startNs; /* of the last caller's process */
    __u32 pid;
    __u32 uid;
    __u32 creatorKnown; /* 1 when the creator was a process the hooks could judge */
    __u32 pad;
};

/* One refusal. */
struct ov_fp_event {
    struct ov_fp_exe exe;
    __u64 cookie;
    __u64 startNs;
    __u32 pid;
    __u32 uid;
    __u32 verdict;    /* OV_FP_BLOCK or OV_FP_TERMINATE */
    __u16 family;     /* AF_INET, AF_INET6 */
    __u16 remotePort; /* host order */
    __u8 proto;       /* IPPROTO_TCP, IPPROTO_UDP */
    __u8 pad[3];
    __u32 pad2;
    __u8 remoteAddr[16]; /* network order; IPv4 in the first four */
};

/* What happened to a TCP connection, for the traffic lines and counters. */
#define OV_FP_TRAFFIC_OUT 1  /* a connect() of ours completed */
#define OV_FP_TRAFFIC_IN 2   /* a peer's connection to one of our listeners completed */
#define OV_FP_TRAFFIC_GONE 3 /* a connection reported before is closed */

struct ov_fp_traffic {
    struct ov_fp_exe exe;
    __u64 cookie;
    __u64 startNs;
    __u32 pid;
    __u32 uid;
    __u32 kind;  /* OV_FP_TRAFFIC_* */
    __u32 known; /* 1: the process fields are filled (the hooks saw it) */
    __u16 family;
    __u16 localPort; /* host order */
    __u16 remotePort;
    __u16 pad;
    __u8 localAddr[16]; /* network order; IPv4 in the first four */
    __u8 remoteAddr[16];
};

/* The settings, in an array of one. */
struct ov_fp_config {
    __u32 level;
    __u32 trustMark;  /* the mark the queue rules let through */
    __u32 servicePid; /* the service itself: always the queue path */
    __u32 mntNs;      /* the service's mount namespace: others take the queue path */
    __u64 pidNsDev;   /* the service's pid namespace, for pids as it sees them */
    __u64 pidNsIno;
    __u32 enabled; /* 0: every call takes the queue path */
    /* Sockets bound by trusted programs get the listener mark: the queue
     * rules let new flows to them through. Its low bits (listenerGenMask)
     * count generations: when trust is taken from a program, the rules move
     * to the next one first, then this, so old listeners take the queue
     * path. Any generation of listenerBase is ours; 0: none given. */
    __u32 listenerMark;
    __u32 listenerBase;
    __u32 listenerGenMask;
};

/* Counters, one slot each (per CPU). */
#define OV_FP_COUNT_REFUSED 0
#define OV_FP_COUNT_EVENTS_LOST 1
#define OV_FP_COUNT_TRUSTED 2
#define OV_FP_COUNT_STALE_MARK 3
#define OV_FP_COUNT_LISTENERS 4
#define OV_FP_COUNT_TRAFFIC_LOST 5
#define OV_FP_COUNTERS 6

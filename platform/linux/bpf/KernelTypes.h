/* The few kernel structures the socket hooks read. Only the fields named
 * here are used; the loader relocates each access to this kernel's layout
 * (CO-RE), so the offsets written here do not matter. */
#pragma once

#include <linux/types.h>

struct super_block {
    __u32 s_dev; /* the kernel's dev_t: major << 20 | minor */
} __attribute__((preserve_access_index));

struct inode {
    unsigned long i_ino;
    unsigned int i_nlink;
    struct super_block* i_sb;
} __attribute__((preserve_access_index));

struct file {
    struct inode* f_inode;
} __attribute__((preserve_access_index));

struct mm_struct {
    struct file* exe_file;
} __attribute__((preserve_access_index));

struct ns_common {
    unsigned int inum;
} __attribute__((preserve_access_index));

struct mnt_namespace {
    struct ns_common ns;
} __attribute__((preserve_access_index));

struct nsproxy {
    struct mnt_namespace* mnt_ns;
} __attribute__((preserve_access_index));

struct task_struct {
    struct mm_struct* mm;
    struct nsproxy* nsproxy;
    struct task_struct* group_leader;
    __u64 start_boottime;
} __attribute__((preserve_access_index));

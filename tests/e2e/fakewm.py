#!/usr/bin/env python3
"""Announces itself the way an X window manager does: a window of its own,
named on the root window by _NET_SUPPORTING_WM_CHECK, with its pid in
_NET_WM_PID.  Then, once the file GO exists, connects to 127.0.0.1:PORT and
writes the file READY.connected; holds the display and the connection.
Usage: fakewm.py READY GO PORT"""
import ctypes
import ctypes.util
import os
import socket
import sys
import time

x11 = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11") or "libX11.so.6")
x11.XOpenDisplay.restype = ctypes.c_void_p
x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
x11.XDefaultRootWindow.restype = ctypes.c_ulong
x11.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
x11.XCreateSimpleWindow.restype = ctypes.c_ulong
x11.XCreateSimpleWindow.argtypes = [ctypes.c_void_p, ctypes.c_ulong] + [ctypes.c_int] * 2 + \
    [ctypes.c_uint] * 3 + [ctypes.c_ulong] * 2
x11.XInternAtom.restype = ctypes.c_ulong
x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x11.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong,
                                ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_int]
x11.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]

XA_CARDINAL, XA_WINDOW, PROP_MODE_REPLACE = 6, 33, 0


def set_property(dpy, window, name, kind, value):
    data = (ctypes.c_long * 1)(value)  # format 32 travels as longs in Xlib
    x11.XChangeProperty(dpy, window, x11.XInternAtom(dpy, name, 0), kind, 32,
                        PROP_MODE_REPLACE, data, 1)


def main():
    ready, go, port = sys.argv[1], sys.argv[2], int(sys.argv[3])
    dpy = x11.XOpenDisplay(None)
    if not dpy:
        sys.exit("cannot open display")
    root = x11.XDefaultRootWindow(dpy)
    check = x11.XCreateSimpleWindow(dpy, root, -1, -1, 1, 1, 0, 0, 0)
    set_property(dpy, check, b"_NET_SUPPORTING_WM_CHECK", XA_WINDOW, check)
    set_property(dpy, check, b"_NET_WM_PID", XA_CARDINAL, os.getpid())
    set_property(dpy, root, b"_NET_SUPPORTING_WM_CHECK", XA_WINDOW, check)
    x11.XSync(dpy, 0)
    open(ready, "w").close()
    while not os.path.exists(go):
        time.sleep(0.1)
    held = socket.create_connection(("127.0.0.1", port))
    open(ready + ".connected", "w").close()
    while held:
        time.sleep(3600)


if __name__ == "__main__":
    main()

"""Moves a folder the moment another process opens a watched folder: `move_on_open.py WATCHED COUNT SRC DST`.

The opening process waits for the move: fanotify's permission event holds its open of WATCHED until SRC was renamed
to DST (on the COUNT-th open), so a walk that enters WATCHED is deterministically inside SRC when it moves. Where the
kernel offers no permission events, inotify reports the open and the move follows a moment later. Prints "ready"
once watching and "moved" after the rename, then exits."""

import ctypes
import os
import struct
import sys

FAN_CLASS_CONTENT = 0x4
FAN_CLOEXEC = 0x1
FAN_MARK_ADD = 0x1
FAN_OPEN_PERM = 0x10000
FAN_ONDIR = 0x40000000
FAN_ALLOW = 0x1
AT_FDCWD = -100
IN_OPEN = 0x20
EVENT = struct.Struct("=IBBHQii")

libc = ctypes.CDLL(None, use_errno=True)
libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]


def say(text):
    sys.stdout.write(text + "\n")
    sys.stdout.flush()


def with_fanotify(watched, count, move):
    fd = libc.fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, os.O_RDONLY)
    if fd < 0:
        return False
    if libc.fanotify_mark(fd, FAN_MARK_ADD, FAN_OPEN_PERM | FAN_ONDIR, AT_FDCWD, watched.encode()) != 0:
        os.close(fd)
        return False
    say("ready")
    seen = 0
    while True:
        data = os.read(fd, 4096)
        for offset in range(0, len(data), EVENT.size):
            _, _, _, _, _, event_fd, pid = EVENT.unpack_from(data, offset)
            if pid != os.getpid():
                seen += 1
                if seen == count:
                    move()
            os.write(fd, struct.pack("=iI", event_fd, FAN_ALLOW))
            os.close(event_fd)
            if seen >= count:
                return True


def with_inotify(watched, count, move):
    fd = libc.inotify_init1(os.O_CLOEXEC)
    libc.inotify_add_watch(fd, watched.encode(), IN_OPEN)
    say("ready")
    seen = 0
    while seen < count:
        data = os.read(fd, 4096)
        offset = 0
        while offset < len(data):
            _, mask, _, length = struct.unpack_from("=iIII", data, offset)
            offset += 16 + length
            seen += 1 if mask & IN_OPEN else 0
    move()


def main():
    watched, count, src, dst = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]

    def move():
        os.rename(src, dst)
        say("moved")

    if not with_fanotify(watched, count, move):
        with_inotify(watched, count, move)


if __name__ == "__main__":
    main()

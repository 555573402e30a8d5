"""Reads the service's systemd unit (packaging/systemd/quillmarch.service): its settings by section, in order."""

import os

UNIT_PATH = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                         "packaging", "systemd", "quillmarch.service")

# Capability numbers of linux/capability.h, for the names the unit may use.
CAPABILITIES = {
    "CAP_CHOWN": 0, "CAP_DAC_OVERRIDE": 1, "CAP_DAC_READ_SEARCH": 2, "CAP_FOWNER": 3, "CAP_FSETID": 4,
    "CAP_KILL": 5, "CAP_SETGID": 6, "CAP_SETUID": 7, "CAP_SETPCAP": 8, "CAP_NET_BIND_SERVICE": 10,
    "CAP_NET_ADMIN": 12, "CAP_NET_RAW": 13, "CAP_IPC_LOCK": 14, "CAP_SYS_MODULE": 16, "CAP_SYS_RAWIO": 17,
    "CAP_SYS_CHROOT": 18, "CAP_SYS_PTRACE": 19, "CAP_SYS_ADMIN": 21, "CAP_SYS_NICE": 23, "CAP_SYS_RESOURCE": 24,
    "CAP_SYS_TIME": 25, "CAP_AUDIT_WRITE": 29,
}


def read(path=UNIT_PATH):
    """{section: [(key, value), ...]} of a unit file; comments and blank lines skipped."""
    sections = {}
    current = None
    with open(path, encoding="utf-8") as f:
        for raw in f:
            line = raw.strip()
            if not line or line[0] in "#;":
                continue
            if line.startswith("[") and line.endswith("]"):
                current = sections.setdefault(line[1:-1], [])
                continue
            key, _, value = line.partition("=")
            current.append((key.strip(), value.strip()))
    return sections


def settings(section, path=UNIT_PATH):
    """{key: value} of one section; a key given twice keeps its last value."""
    return dict(read(path).get(section, []))


def capability_mask(names):
    mask = 0
    for name in names:
        mask |= 1 << CAPABILITIES[name]
    return mask

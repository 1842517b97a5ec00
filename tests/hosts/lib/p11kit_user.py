"""Running p11-kit hosts as an ordinary user: p11-kit reads no user
configuration (~/.config/pkcs11/) for root, so as root a host runs in a
user namespace in which we are an ordinary user and still own our files."""

import os
import shutil
import subprocess


def as_unprivileged():
    """The command prefix that runs a host as an ordinary user; empty when we are one."""
    if os.geteuid() != 0:
        return []
    return [shutil.which("unshare") or "unshare", "--user", "--map-user=1000", "--map-group=1000"]


def user_namespaces_work():
    """Whether we can run as an ordinary user in a user namespace (some
    containers forbid them)."""
    prefix = as_unprivileged()
    if not prefix:
        return True
    try:
        return subprocess.run(prefix + ["true"], capture_output=True, timeout=30).returncode == 0
    except (OSError, subprocess.TimeoutExpired):
        return False

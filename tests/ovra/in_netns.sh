#!/bin/sh
# The assistant service's port is fixed (localhost:8900): run the command
# in a private network namespace with its own loopback where the system
# allows one; elsewhere the tests take the port one at a time
# (RESOURCE_LOCK in CMakeLists.txt).
if command -v unshare >/dev/null 2>&1 && command -v ip >/dev/null 2>&1 && unshare -n true 2>/dev/null; then
  exec unshare -n sh -c 'ip link set lo up && exec "$@"' in_netns "$@"
fi
exec "$@"

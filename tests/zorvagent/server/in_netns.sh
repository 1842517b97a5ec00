#!/bin/sh
# Runs a test inside the network namespace that `unshare -n` made, with its
# loopback interface up, so that the server's fixed port is the test's own.
ip link set lo up && exec "$@"

#!/usr/bin/env bash
# tessline.so exports only OSSL_provider_init and registers no fork handler;
# its locks come from our lock layer, not from pthread lock set-up calls.
# Debian's build of the same provider shows what these checks look for.
set -euo pipefail
ours=$1
debian=${2:-}
fail=0

exports=$(nm -D --defined-only "$ours" | awk '{print $3}')
if [ "$exports" != "OSSL_provider_init" ]; then
    echo "FAILED: exports of $ours: $exports"
    fail=1
fi

forbidden='^(pthread_atfork|__register_atfork|pthread_mutex_init|pthread_mutex_destroy|pthread_rwlock_init|pthread_rwlock_destroy|pthread_rwlock_trywrlock)$'
imports() { nm -D --undefined-only "$1" | awk '{print $2}' | sed 's/@.*//'; }
found=$(imports "$ours" | grep -E "$forbidden" || true)
if [ -n "$found" ]; then
    echo "FAILED: $ours imports: $found"
    fail=1
fi

if [ -n "$debian" ] && [ -f "$debian" ]; then
    # The upstream build registers its fork handlers: the check can see them.
    if ! imports "$debian" | grep -qx '__register_atfork'; then
        echo "FAILED: $debian shows no __register_atfork; the check would prove nothing"
        fail=1
    fi
fi
[ $fail -eq 0 ] && echo "ok: one export, no fork handler, no pthread lock set-up"
exit $fail

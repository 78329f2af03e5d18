#!/usr/bin/env bash
# Chunked upload to local disk: BENCH_SIZE_MB (1024 by default) of random bytes sent in 4 MiB
# chunks over loopback into the upload core, beside dd writing the same bytes to the same disk.
# BENCH_DIR picks the disk (the build folder's by default). BENCH_SIZE_MB=10240 shows that the
# completion's time does not grow with the file (needs about 11 GiB free): above 2 GiB the source
# is a sparse file (it reads as zeros and takes no room), so that the disk holds one large file at
# a time (the upload, dd's copy and the core's run follow each other, each removed before the next).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${BUILD_DIR:-$root/build}"
size_mb="${BENCH_SIZE_MB:-1024}"
cmake -S "$root" -B "$build" >/dev/null
cmake --build "$build" -j"${JOBS:-4}" --target bench_chunks >/dev/null
work="$(mktemp -d "${BENCH_DIR:-$build}/bench-upload.XXXXXX")"
trap 'rm -rf "$work"' EXIT
if [ "$size_mb" -gt 2048 ]; then
  truncate -s "$((size_mb * 1024 * 1024))" "$work/source.bin"
else
  head -c "$((size_mb * 1024 * 1024))" /dev/urandom >"$work/source.bin"
fi
"$build/tests/upload/bench_chunks" "$work/source.bin" "$work/run" "${BENCH_CHUNK_MB:-4}" "${BENCH_WORKERS:-3}"

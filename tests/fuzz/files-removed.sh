#!/bin/sh
# Runs a replay program (argument 1) on the inputs after it, then fails when
# the files of that process are still in /dev/shm (or the temporary folder)
# a few seconds after it ended: the watcher removes them once it has gone.
# An empty FOLDER2HFS_FUZZ_REPLAY_QUICK_EXIT counts as unset.
[ -n "$FOLDER2HFS_FUZZ_REPLAY_QUICK_EXIT" ] || unset FOLDER2HFS_FUZZ_REPLAY_QUICK_EXIT
program="$1"
shift
"$program" "$@" &
pid=$!
wait "$pid" || exit 1
folder=/dev/shm
[ -d "$folder" ] || folder="${TMPDIR:-/tmp}"
for attempt in 1 2 3 4 5 6 7 8 9 10; do
    if [ ! -e "$folder/folder2hfs-fuzz-$pid" ] && [ ! -e "$folder/folder2hfs-fuzz-$pid.d" ]; then
        exit 0
    fi
    sleep 0.5
done
echo "left behind: $(ls -d "$folder/folder2hfs-fuzz-$pid"*)"
exit 1

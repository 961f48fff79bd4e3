#!/bin/bash
# The Resources dialog drawn in a terminal (tmux) and completed with keys:
# Tab to the COM-port list, Down to COM4, Enter for OK, Enter on the
# instructions, Tab and Enter for No to the restart, Enter on the notice.
set -eu
kelmset=$1
make_machine=$2
work=$(mktemp -d)
socket=$work/tmux.sock
trap 'tmux -S "$socket" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

"$make_machine" "$work/machine" nt4
tmux -S "$socket" new-session -d -x 220 -y 70 "$kelmset --machine $work/machine; echo KELMSET-ENDED; sleep 60"

wait_for() {
    for _ in $(seq 200); do
        if tmux -S "$socket" capture-pane -p | grep -q -- "$1"; then return 0; fi
        sleep 0.05
    done
    echo "no \"$1\" on the screen:"
    tmux -S "$socket" capture-pane -p
    exit 1
}
keys() { tmux -S "$socket" send-keys "$@"; }

wait_for "Tab: next"
wait_for '> \[1029\] list'
keys Tab Tab Tab Tab
wait_for '> \[1036\] list "COM3"'
keys Down
wait_for '> \[1036\] list "COM4"'
keys Enter
wait_for "IMPORTANT INSTRUCTIONS"
keys Enter
wait_for "Do you want to restart now?"
keys Tab
wait_for '\[<No>\]'
keys Enter
wait_for "The Modem resources will be changed"
keys Enter
wait_for "KELMSET-ENDED"

grep -q '"DosDevices"="COM4"' "$work/machine/registry.reg" || { echo "COM4 not registered"; exit 1; }
grep -q '"AttachedTo"="COM4"' "$work/machine/registry.reg" || { echo "modem not attached to COM4"; exit 1; }
echo "terminal dialog completed with keys"

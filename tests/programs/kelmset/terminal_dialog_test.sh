#!/bin/bash
# The Resources dialog on an 80 x 24 terminal (tmux), completed with keys as
# a person would: the About box and back, Tab to the COM-port list, its
# choices opened with Space, COM4 taken, arrow keys that must not count as
# Esc, OK, the instructions, Right to No in the restart question, the notice.
set -eu
kelmset=$1
make_machine=$2
work=$(mktemp -d)
socket=$work/tmux.sock
trap 'tmux -S "$socket" kill-server 2>/dev/null || true; rm -rf "$work"' EXIT

"$make_machine" "$work/machine" nt4
tmux -S "$socket" new-session -d -x 80 -y 24 "$kelmset --machine $work/machine; echo KELMSET-ENDED; sleep 60"

screen() { tmux -S "$socket" capture-pane -p; }
wait_for() {
    for _ in $(seq 200); do
        if screen | grep -q -- "$1"; then return 0; fi
        sleep 0.05
    done
    echo "no \"$1\" on the screen:"
    screen
    exit 1
}
keys() { tmux -S "$socket" send-keys "$@"; }
# Every line of the screen fits 80 columns and no text shows a raw "\n".
fits() {
    if screen | grep -q '\\n'; then echo "a literal \\n on the screen:"; screen; exit 1; fi
    if [ "$(tmux -S "$socket" display -p '#{pane_width}x#{pane_height}')" != 80x24 ]; then echo "not 80x24"; exit 1; fi
}

wait_for "Tab: next"
wait_for '^> Memory: *\[0xD4000'
wait_for '^  Com Port *\[COM3'
wait_for 'F1: About'
fits
keys F1
wait_for '== About kelmset'
wait_for 'Brevon CardBus Modem 56'
keys Enter
wait_for '^> Memory:'
# Right and Left on a list change it; they never leave the dialog.
keys Right
wait_for '^> Memory: *\[0xD5000'
keys Left
wait_for '^> Memory: *\[0xD4000'
keys Tab Tab Tab Tab
wait_for '^> Com Port *\[COM3'
keys Space
wait_for '== Choose Com Port'
wait_for '^> COM3'
keys Down
wait_for '^> COM4'
keys Enter
wait_for '^> Com Port *\[COM4'
fits
keys Enter
wait_for "IMPORTANT INSTRUCTIONS"
wait_for '\[<OK>\]  \[ Cancel \]'
wait_for 'Enter: OK  Esc: Cancel'
fits
keys Enter
wait_for "Do you want to restart now?"
wait_for '\[<Yes>\]  \[ No \]'
keys Right
wait_for '\[ Yes \]  \[<No>\]'
keys Enter
wait_for "The Modem resources will be changed"
keys Enter
wait_for "KELMSET-ENDED"

grep -q '"DosDevices"="COM4"' "$work/machine/registry.reg" || { echo "COM4 not registered"; exit 1; }
grep -q '"AttachedTo"="COM4"' "$work/machine/registry.reg" || { echo "modem not attached to COM4"; exit 1; }
echo "terminal dialog completed with keys on 80x24"

#!/usr/bin/env bash
# Speed of end-to-end capture on the simulated machine, run by hand (not in CI): seconds of
# captured audio per wall-clock second, unpaced clock, standard output counted and thrown away.
# Four cases: both backends, on the default machine (built-in speech- and music-like sources)
# and with WAV files as the microphone's signal and the process's sound. Beside them, sox's own
# stereo 48 kHz -> 16 kHz conversion, timed before and after them, as a yardstick that a
# loaded machine slows down alike.
#
#   bash bench/speed.sh [build-dir] [wall-seconds]     (defaults: build/dev, 10)
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/dev}"
seconds="${2:-10}"
kestrix="$build/kestrix"
driver="$build/bench/sim_driver"
[ -x "$kestrix" ] && [ -x "$driver" ] || { echo "build first: bash scripts/build.sh dev kestrix sim_driver" >&2; exit 1; }

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
"$driver" wav "$work/speech.wav" 30 48000 1 speech
"$driver" wav "$work/music.wav" 30 44100 2 music

default_machine='{"clock": {"mode": "unpaced"}}'
file_machine='{"clock": {"mode": "unpaced"},
  "devices": [
    {"name": "MacBook Pro Microphone", "uid": "BuiltInMicrophoneDevice", "transport": "bltn",
     "inputChannels": 1, "nominalRate": 48000, "signal": {"kind": "file", "path": "'"$work"'/speech.wav"}},
    {"name": "MacBook Pro Speakers", "uid": "BuiltInSpeakerDevice", "transport": "bltn",
     "outputChannels": 2, "nominalRate": 48000}],
  "processes": [{"pid": 4242, "bundleId": "com.example.musicplayer", "runningOutput": true,
                 "sound": {"kind": "file", "path": "'"$work"'/music.wav"}}]}'

# run <label> <scenario> [capture options...]
# Besides the speed: the peak resident memory, and whether the end dropped queued audio
# although this host reads as fast as it can (it must not).
run() {
  local label="$1" scenario="$2"; shift 2
  local started ended lines rss dropped
  started="$(date +%s.%N)"
  lines="$( { echo '{"command":"start","config":{"sampleRate":16000,"channels":2,"micGateHangoverFrames":1000000000}}'; sleep "$seconds";
              echo '{"command":"stop"}'; } |
            KESTRIX_SIM_SCENARIO="$scenario" /usr/bin/time -f '%M' -o "$work/rss" "$kestrix" capture "$@" 2>"$work/err" |
            grep -c '"type":"audio"' || true)"
  ended="$(date +%s.%N)"
  rss="$(tail -n 1 "$work/rss")"
  dropped="$(grep -c 'did not finish writing queued audio' "$work/err" || true)"
  awk -v label="$label" -v lines="$lines" -v s="$started" -v e="$ended" -v rss="$rss" -v dropped="$dropped" 'BEGIN {
    audio = lines * 1023 / 16000; wall = e - s;
    printf "%-34s %8.1f s of audio in %5.1f s: %6.0fx real time, peak %5.1f MB%s\n", label, audio, wall, audio / wall,
           rss / 1024, (dropped > 0 ? ", QUEUED AUDIO DROPPED AT THE END" : "") }'
}

# The same conversion by sox on the same machine, for comparison: a stereo 48 kHz 16-bit file
# converted to 16 kHz; the fastest of three runs.
sox_speed() {
  command -v sox >/dev/null || { echo "sox                                (not installed: scripts/install-deps.sh)"; return; }
  local length=600 started ended best=""
  sox -V1 -n -r 48000 -c 2 -b 16 "$work/stereo48k.wav" synth "$length" pinknoise vol 0.5
  for _ in 1 2 3; do
    started="$(date +%s.%N)"
    sox -V1 "$work/stereo48k.wav" -r 16000 -t wav /dev/null
    ended="$(date +%s.%N)"
    best="$(awk -v s="$started" -v e="$ended" -v best="$best" 'BEGIN { t = e - s; print (best == "" || t < best) ? t : best }')"
  done
  rm -f "$work/stereo48k.wav"
  awk -v seconds="$length" -v wall="$best" 'BEGIN {
    printf "%-34s %8.1f s of audio in %5.1f s: %6.0fx real time\n", "sox, stereo 48 kHz -> 16 kHz", seconds, wall, seconds / wall }'
}

sox_speed
run "CoreAudio, default machine" "$default_machine"
run "ScreenCaptureKit, default machine" "$default_machine" --force-sck
run "CoreAudio, WAV file sources" "$file_machine"
run "ScreenCaptureKit, WAV file sources" "$file_machine" --force-sck
sox_speed

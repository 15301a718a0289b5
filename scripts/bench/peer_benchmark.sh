#!/usr/bin/env bash
# Capture-to-packet pipelines side by side on one 1920x1080 Xvfb screen whose content keeps
# moving (tests/tools/screen_scene, scrolling): Varnolt's capture_frame + encode_frame at its
# capture pace, GStreamer (ximagesrc, scaled to 1280x720, I420, openh264enc at 5 Mbit/s, 15 fps)
# and ffmpeg (x11grab, scaled to 1280x720, libx264 ultrafast/zerolatency, 15 fps). Each runs
# alone for the same time; the script prints CPU time per frame, sustained frames per second
# and Varnolt's ratio to each peer. Not part of the test command.
# Usage: scripts/bench/peer_benchmark.sh [build-dir]   (VARNOLT_BENCH_SECONDS, default 20)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
seconds=${VARNOLT_BENCH_SECONDS:-20}
for tool in "$build/tests/paced_pipeline_bench" "$build/tests/screen_scene"; do
  [ -x "$tool" ] || { echo "missing $tool: build first (scripts/build.sh $build)" >&2; exit 1; }
done
for command in Xvfb gst-launch-1.0 ffmpeg; do
  command -v "$command" >/dev/null || { echo "missing $command: run scripts/install-deps.sh" >&2; exit 1; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp -noreset 5>"$work/display" 2>"$work/xvfb.log" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
export DISPLAY=":$(head -n1 "$work/display")"

mkfifo "$work/scene.in"
"$build/tests/screen_scene" <"$work/scene.in" >"$work/scene.out" &
pids+=($!)
exec 7>"$work/scene.in"
for _ in $(seq 100); do grep -q ready "$work/scene.out" 2>/dev/null && break; sleep 0.1; done
echo scroll >&7
sleep 1

ticks=$(getconf CLK_TCK)
cpu_of() { awk -v t="$ticks" '{ printf "%.3f", ($14 + $15 + $16 + $17) / t }' "/proc/$1/stat"; }
now() { date +%s.%N; }

# Runs a peer command for $seconds; prints "frames seconds cpu" (frames counted by $2 afterwards).
run_peer() {
  local name=$1 count=$2; shift 2
  "$@" >"$work/$name.out" 2>"$work/$name.err" &
  local pid=$!
  pids+=($pid)
  local start; start=$(now)
  sleep "$seconds"
  local cpu; cpu=$(cpu_of "$pid")
  local end; end=$(now)
  kill -INT "$pid"
  wait "$pid" 2>/dev/null || true
  echo "$($count) $(awk -v a="$end" -v b="$start" 'BEGIN { print a - b }') $cpu"
}

echo "== capture to packet, ${seconds} s each, display $DISPLAY 1920x1080, scrolling content"

varnolt_json=$("$build/tests/paced_pipeline_bench" "$seconds")
read -r v_frames v_secs v_cpu < <(python3 -c 'import json,sys; d=json.loads(sys.argv[1]); print(d["frames"], d["seconds"], d["cpu_seconds"])' "$varnolt_json")

gst_frames() { grep -c 'chain' "$work/gst.out" || true; }
read -r g_frames g_secs g_cpu < <(run_peer gst gst_frames gst-launch-1.0 -e -v \
  ximagesrc display-name="$DISPLAY" use-damage=false show-pointer=false ! video/x-raw,framerate=15/1 ! \
  videoscale method=nearest-neighbour ! video/x-raw,width=1280,height=720 ! videoconvert ! video/x-raw,format=I420 ! \
  openh264enc bitrate=5000000 usage-type=screen rate-control=bitrate complexity=low gop-size=24 multi-thread=2 ! \
  fakesink silent=false)

ffmpeg_frames() { grep '^frame=' "$work/ffmpeg.progress" | tail -n1 | cut -d= -f2; }
read -r f_frames f_secs f_cpu < <(run_peer ffmpeg ffmpeg_frames ffmpeg -hide_banner -nostats -loglevel error \
  -progress "$work/ffmpeg.progress" -f x11grab -framerate 15 -video_size 1920x1080 -draw_mouse 0 -i "$DISPLAY" \
  -vf scale=1280:720:flags=neighbor -pix_fmt yuv420p -c:v libx264 -preset ultrafast -tune zerolatency -b:v 5M \
  -f null -)

python3 - "$v_frames" "$v_secs" "$v_cpu" "$g_frames" "$g_secs" "$g_cpu" "$f_frames" "$f_secs" "$f_cpu" <<'PY'
import sys
v = [float(x) for x in sys.argv[1:]]
rows = [("varnolt capture_frame+encode_frame", *v[0:3]),
        ("gstreamer ximagesrc+openh264enc", *v[3:6]),
        ("ffmpeg x11grab+libx264 ultrafast", *v[6:9])]
print(f"{'pipeline':36} {'frames':>7} {'fps':>7} {'CPU ms/frame':>13}")
per_frame = []
for name, frames, secs, cpu in rows:
    ms = cpu * 1000 / frames if frames else float('nan')
    per_frame.append(ms)
    print(f"{name:36} {int(frames):7d} {frames / secs:7.2f} {ms:13.2f}")
print(f"varnolt CPU per frame / gstreamer: {per_frame[0] / per_frame[1]:.2f}")
print(f"varnolt CPU per frame / ffmpeg:    {per_frame[0] / per_frame[2]:.2f}")
print("(CPU time of each process, all its threads; Xvfb's own work is not counted)")
PY

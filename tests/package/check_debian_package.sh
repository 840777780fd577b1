#!/usr/bin/env bash
# Builds the Debian package from a build tree and checks what a user gets from it:
# the files and their places, the fields, no maintainer scripts, run paths that find
# every library inside the unpacked tree, the executable starting from that tree with
# the package's version, and lintian without errors.
#
# usage: check_debian_package.sh <build dir> <source dir> <cpack>
#
# The test build is a Debug build with sanitizers, so this checks the packaging (layout,
# run paths, fields, start-up) and not the optimised binaries users get; the package of
# a Release build is made the same way (README.md, "Install the package").
set -euo pipefail
build=$(realpath "$1")
source=$(realpath "$2")
cpack=$3

fail() { echo "FAIL: $*" >&2; exit 1; }
for tool in dpkg-deb dpkg-shlibdeps dpkg-architecture lintian readelf ldd file; do
  command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/ventrix-package.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
step_start=$EPOCHREALTIME
step() {
  local now=$EPOCHREALTIME
  printf '[%6.1f s] %s\n' "$(awk -v a="$step_start" -v b="$now" 'BEGIN { print b - a }')" "$*"
  step_start=$now
}

# --- The package --------------------------------------------------------------------------
# gzip instead of the package's xz: the sanitizer build's libraries are over ten times the
# size of a release build's, and xz would take most of the test's time.
if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip \
    >"$scratch/cpack.log" 2>&1; then
  cat "$scratch/cpack.log"
  fail "cpack could not build the package"
fi
shopt -s nullglob
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] || fail "expected one .deb, got: ${debs[*]:-none}"
deb=${debs[0]}
step "built $(basename "$deb") ($(du -k "$deb" | cut -f1) KiB)"

field() { dpkg-deb -f "$deb" "$1"; }
version=$(field Version)
arch=$(dpkg --print-architecture)
[ "$(basename "$deb")" = "ventrix-bridge_${version}_${arch}.deb" ] ||
  fail "file name $(basename "$deb") is not ventrix-bridge_${version}_${arch}.deb"
[ "$(field Package)" = ventrix-bridge ] || fail "Package is $(field Package)"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is $(field Architecture)"

# The description comes from the package description the bridge itself carries (the
# synopsis without its full stop).
summary=$(sed -n 's/^description:[ \t]*//p' "$source/assets/package.yaml" | head -n1)
summary=${summary%.}
[ "$(field Description | head -n1)" = "$summary" ] ||
  fail "synopsis '$(field Description | head -n1)' is not the package description's '$summary'"
[ "$(field Description | wc -l)" -gt 1 ] || fail "the extended description is empty"

depends=$(field Depends)
recommends=$(field Recommends)
for need in 'libqt6core6' 'libqt6widgets6' 'libqt6network6' 'libssl3' 'libzip4' 'libqt6keychain1' \
            'libsecret-1-0' 'gnome-keyring | libkf5wallet-bin' 'xdg-utils' 'ffmpeg'; do
  case ", $depends," in *", $need"[\ ,]*) ;; *) fail "Depends lacks '$need': $depends" ;; esac
done
for want in python3 curl; do
  case ", $recommends," in *", $want,"*) ;; *) fail "Recommends lacks $want: $recommends" ;; esac
done

# Installing and removing run nothing: the user's data folder and secrets stay.
control_members=$(dpkg-deb --ctrl-tarfile "$deb" | tar -t | sed 's|^\./||' | grep -v '^$' | sort | tr '\n' ' ')
[ "$control_members" = "control md5sums " ] || fail "control members: $control_members"

# --- Files ---------------------------------------------------------------------------------
dpkg-deb -c "$deb" >"$scratch/contents"
listing=$(awk '{ path = $6; if ($7 == "->") path = path " -> " $8; print path }' "$scratch/contents")
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
private_dir=usr/lib/$multiarch/ventrix_bridge
private=./$private_dir
expected=(
  "./usr/bin/ventrix_bridge -> ../lib/$multiarch/ventrix_bridge/ventrix_bridge"
  "$private/ventrix_bridge"
  "$private/bambu_ftps_upload.py"
  "$private/libapp.so"
  "./usr/share/applications/ventrix-bridge.desktop"
  "./usr/share/icons/hicolor/scalable/apps/ventrix-bridge.svg"
  "./usr/share/doc/ventrix-bridge/copyright"
  "./usr/share/doc/ventrix-bridge/changelog.gz"
  "./usr/share/man/man1/ventrix_bridge.1.gz"
)
for layer in core platform lan printers halcy services ui; do
  expected+=("$private/libventrix_$layer.so")
done
for path in "${expected[@]}"; do
  grep -qxF -- "$path" <<<"$listing" || { cat "$scratch/contents"; fail "the package lacks $path"; }
done
outside=$(grep -v -e '^\./$' -e '^\./usr/' <<<"$listing" || true)
[ -z "$outside" ] || fail "files outside /usr: $outside"
owners=$(awk '{ print $2 }' "$scratch/contents" | sort -u)
[ "$owners" = root/root ] || fail "owners other than root: $owners"
step "contents: ${#expected[@]} expected files present, nothing outside /usr"

# --- Run paths ------------------------------------------------------------------------------
root=$scratch/root
dpkg-deb -x "$deb" "$root"
unset LD_LIBRARY_PATH
elves=0
while IFS= read -r -d '' f; do
  file -b "$f" | grep -q '^ELF' || continue
  elves=$((elves + 1))
  dynamic=$(readelf -d "$f")
  ! grep -q '(RPATH)' <<<"$dynamic" || fail "$f has an RPATH (only RUNPATH \$ORIGIN is wanted)"
  grep -qF 'Library runpath: [$ORIGIN]' <<<"$dynamic" || fail "$f: run path is not \$ORIGIN: $(grep -i path <<<"$dynamic")"
  libs=$(ldd "$f")
  ! grep -q 'not found' <<<"$libs" || fail "$f: $(grep 'not found' <<<"$libs")"
  # Our own libraries come from the unpacked tree, never from the build tree.
  own=$(grep -E '^\s*lib(app|ventrix_[a-z]+)\.so ' <<<"$libs" || true)
  if [ -n "$own" ]; then
    stray=$(grep -vF "=> $root/$private_dir/" <<<"$own" || true)
    [ -z "$stray" ] || fail "$f loads our libraries from elsewhere: $stray"
  fi
done < <(find "$root" -type f -print0)
[ "$elves" -eq 9 ] || fail "expected 9 ELF files (executable and 8 libraries), found $elves"
step "run paths: $elves ELF files, every library found inside the unpacked tree"

# --- Desktop entry and upload script --------------------------------------------------------
entry=$root/usr/share/applications/ventrix-bridge.desktop
for line in 'Type=Application' 'Name=Ventrix Bridge' 'Exec=/usr/bin/ventrix_bridge' 'Icon=ventrix-bridge'; do
  grep -qxF "$line" "$entry" || fail "desktop entry lacks '$line'"
done
if command -v desktop-file-validate >/dev/null; then desktop-file-validate "$entry"; fi
# The bridge runs the copy in the folder of its executable's real path.
real=$(readlink -f "$root/usr/bin/ventrix_bridge")
[ "$real" = "$root/$private_dir/ventrix_bridge" ] || fail "/usr/bin/ventrix_bridge leads to $real"
cmp -s "$(dirname "$real")/bambu_ftps_upload.py" "$source/tool/bambu_ftps_upload.py" ||
  fail "the upload script beside the executable is not tool/bambu_ftps_upload.py"

# --- Start-up from the unpacked tree -------------------------------------------------------
# A private user (home, XDG folders, session bus with keyring); the bridge is stopped once
# it has written its first lines.
export QT_QPA_PLATFORM=offscreen
"$source/tests/support/with-test-session" bash -c '
  "$1" >"$2" 2>"$3" &
  pid=$!
  for _ in $(seq 600); do
    grep -q "\[INFO\] Ventrix Bridge .* starting" "$2" && break
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -TERM "$pid" 2>/dev/null || true
  for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
' bash "$root/usr/bin/ventrix_bridge" "$scratch/run.out" "$scratch/run.err"
first=$(head -n1 "$scratch/run.out")
# A log line: local ISO-8601 time, " [", the category, "] " and the text.
[[ "$first" =~ ^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]+[^\ ]*\ \[[A-Z]+\]\ . ]] || {
  cat "$scratch/run.out" "$scratch/run.err"
  fail "the unpacked bridge wrote no log line (first line: '$first')"
}
started=$(grep -o '\[INFO\] Ventrix Bridge [^ ]* starting' "$scratch/run.out" | head -n1 || true)
[ -n "$started" ] || { cat "$scratch/run.out" "$scratch/run.err"; fail "no start-up line"; }
running_version=$(awk '{ print $4 }' <<<"$started")
# One version: the package's upstream version ("~" stands for "-") is the one the bridge
# reports everywhere (header, About, diagnostics, the cloud's bridgeVersion).
upstream=$version
case "$version" in *-*) upstream=${version%-*} ;; esac
[ "${upstream//\~/-}" = "$running_version" ] ||
  fail "package version $version does not match the running bridge's $running_version"
step "start-up: '$first' ... '$started'"

# --- lintian --------------------------------------------------------------------------------
# Exits non-zero on an error tag, or when it cannot check the package at all.
lintian_ok=true
lintian --fail-on error --tag-display-limit 0 --display-level '>=warning' "$deb" \
  >"$scratch/lintian.txt" 2>&1 || lintian_ok=false
cat "$scratch/lintian.txt"
$lintian_ok || fail "lintian reports errors or could not run"
step "lintian: $(grep -c '^W: ' "$scratch/lintian.txt" || true) warnings, no errors"
echo "package ok: $(basename "$deb")"

#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR with the prefix /usr and compares what lands
# there, with the modes, with the layout README's "For packagers" promises. The
# installer's umask is 077 on purpose: no mode may depend on it.
# Usage: install_layout_test.sh <cmake> <build dir>
set -euo pipefail
cmake=$1
build=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT
umask 077
DESTDIR="$dest" "$cmake" --install "$build" --prefix /usr >/dev/null

# Every file, and the one directory that is the package's own; the others (usr/bin,
# usr/share/polkit-1/actions, ...) are the system's, made here with the umask above.
actual=$(cd "$dest" && find . \( -type f -o -path ./usr/libexec/ostrel \) -printf '%M %p\n' | sort -k2)
expected='-rwxr-xr-x ./usr/bin/ostrel
drwxr-xr-x ./usr/libexec/ostrel
-rwxr-xr-x ./usr/libexec/ostrel/ostrel
-rwxr-xr-x ./usr/libexec/ostrel/ostrel-admin
-rwxr-xr-x ./usr/libexec/ostrel/ostrel-hook
-rw-r--r-- ./usr/share/polkit-1/actions/dev.ostrel.admin.policy'
if [[ "$actual" != "$expected" ]]; then
  echo "installed layout differs from the expected one:"
  diff <(echo "$expected") <(echo "$actual") || true
  exit 1
fi

# The hook helper and the broker's copy are the main program itself.
cmp "$dest/usr/bin/ostrel" "$dest/usr/libexec/ostrel/ostrel"
cmp "$dest/usr/bin/ostrel" "$dest/usr/libexec/ostrel/ostrel-hook"
# The Polkit action lets pkexec start the broker at the path ostrel asks for.
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/libexec/ostrel/ostrel-admin</annotate>' \
  "$dest/usr/share/polkit-1/actions/dev.ostrel.admin.policy"
echo "install layout as expected"

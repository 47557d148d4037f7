#!/usr/bin/env bash
# Installs the build into a scratch DESTDIR with the prefix /usr and compares what lands
# there, with the modes, with the layout README's "For packagers" promises. It installs
# twice, under the umasks 077 and 000: no mode may depend on the installer's umask (under
# 000 a fresh polkit-1/actions made 0777 would let any user add a Polkit action).
# Usage: install_layout_test.sh <cmake> <build dir>
set -euo pipefail
cmake=$1
build=$2
dest=$(mktemp -d)
trap 'rm -rf "$dest"' EXIT

expected='-rwxr-xr-x ./usr/bin/ostrel
-rwxr-xr-x ./usr/libexec/ostrel/ostrel
-rwxr-xr-x ./usr/libexec/ostrel/ostrel-admin
-rwxr-xr-x ./usr/libexec/ostrel/ostrel-hook
-rw-r--r-- ./usr/share/polkit-1/actions/dev.ostrel.admin.policy'

for mask in 077 000; do
  rm -rf "${dest:?}"/*
  (umask "$mask" && DESTDIR="$dest" "$cmake" --install "$build" --prefix /usr >/dev/null)
  actual=$(cd "$dest" && find . -type f -printf '%M %p\n' | sort -k2)
  if [[ "$actual" != "$expected" ]]; then
    echo "installed layout under umask $mask differs from the expected one:"
    diff <(echo "$expected") <(echo "$actual") || true
    exit 1
  fi
  # Every directory the install made, the system's (usr/share/polkit-1/actions, ...) and
  # the package's own (usr/libexec/ostrel), is 0755.
  odd=$(cd "$dest" && find . -mindepth 1 -type d ! -perm 0755 -printf '%M %p\n')
  if [[ -n "$odd" ]]; then
    echo "directories installed under umask $mask without mode 0755:"
    echo "$odd"
    exit 1
  fi
  if [[ -n "$(cd "$dest" && find . ! -type f ! -type d)" ]]; then
    echo "the install under umask $mask made something that is neither file nor directory"
    exit 1
  fi
done

# The hook helper and the broker's copy are the main program itself.
cmp "$dest/usr/bin/ostrel" "$dest/usr/libexec/ostrel/ostrel"
cmp "$dest/usr/bin/ostrel" "$dest/usr/libexec/ostrel/ostrel-hook"
# The Polkit action lets pkexec start the broker at the path ostrel asks for.
grep -q '<annotate key="org.freedesktop.policykit.exec.path">/usr/libexec/ostrel/ostrel-admin</annotate>' \
  "$dest/usr/share/polkit-1/actions/dev.ostrel.admin.policy"
echo "install layout as expected"

#!/usr/bin/env bash
# Runs scripts/check-layers over a small source tree: includes reached only through the
# layers in between pass, and each include upward or sideways is reported by file and line.
# Usage: check_layers_test.sh <source dir>
set -euo pipefail
source_dir=$1
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
put() { mkdir -p "$(dirname "$tree/$1")"; printf '%s\n' "${@:2}" >"$tree/$1"; }

# Allowed: own layer, a layer right below, and layers several rows down.
put cli/ok.cpp '#include "cli/a.hpp"' '#include "commands/b.hpp"' '#include "model/c.hpp"' \
  '#include "integrations/codex_managed_files.hpp"' '#include <vector>'
put admin/ok.cpp '#include "model/fs.hpp"' '#include "integrations/codex_managed.hpp"'
put integrations/codex_managed_ok.cpp '#include "model/text.hpp"'
if ! "$source_dir/scripts/check-layers" "$tree" 2>/dev/null; then
  echo "check-layers refused includes the layering allows"
  exit 1
fi

# Refused: upward, sideways, and out of the managed Codex layer into the rest.
put policy/up.cpp '#include "model/x.hpp"' '#include "decision/audit.hpp"'
put mcp/side.cpp '#include "wrapper/wrapper.hpp"'
put admin/wide.cpp '#include "integrations/hook_protocol.hpp"'
put integrations/codex_managed_up.cpp '#include "integrations/hook_settings.hpp"'
put stray/file.cpp '#include "model/x.hpp"'
if errors=$("$source_dir/scripts/check-layers" "$tree" 2>&1); then
  echo "check-layers passed includes against the layering"
  exit 1
fi
expected="$tree/admin/wide.cpp:1: admin may not include \"integrations/hook_protocol.hpp\"
$tree/integrations/codex_managed_up.cpp:1: codex_managed may not include \"integrations/hook_settings.hpp\"
$tree/mcp/side.cpp:1: mcp may not include \"wrapper/wrapper.hpp\"
$tree/policy/up.cpp:2: policy may not include \"decision/audit.hpp\"
$tree/stray/file.cpp: folder \`stray\` has no row in cmake/layers
check-layers: 5 include(s) against the layering"
if [[ "$errors" != "$expected" ]]; then
  echo "check-layers reported other errors than expected:"
  diff <(echo "$expected") <(echo "$errors") || true
  exit 1
fi

#!/usr/bin/env bash
# Keeps the line between public and internal headers: installs the built tree into a temporary
# prefix, then fails when an installed header, the tool (tools/), an example (examples/) or the
# installed-consumer project includes a header that is not installed. The tool may include its
# own tools/ headers besides. A header named in `__has_include("...")` in the same file is
# optional, and in a build without TLS the public net/tls_* headers are not installed but
# still public.
set -euo pipefail
build_dir=$1
src_dir=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
inc="$work/prefix/include/vzkit"
[ -f "$inc/vzkit.h" ] || { echo "no installed vzkit.h under $inc" >&2; exit 1; }

tls_built=0
[ -f "$inc/net/tls_context.h" ] && tls_built=1
bad=0
# check FILE LABEL ALLOW_TOOLS: every quoted include of FILE must be installed.
check() {
  local file=$1 label=$2 allow_tools=$3 h
  while IFS= read -r h; do
    [ -f "$inc/$h" ] && continue
    if [ "$allow_tools" = 1 ] && [[ "$h" == tools/* ]] && [ -f "$src_dir/$h" ]; then continue; fi
    if grep -qF "__has_include(\"$h\")" "$file"; then continue; fi
    # A build without TLS installs no net/tls_* header; code that includes one under
    # VZKIT_HAS_TLS still names a public header.
    if [ "$tls_built" = 0 ] && [[ "$h" =~ ^net/tls_[^/]*\.h$ ]] && [ -f "$src_dir/$h" ]; then continue; fi
    echo "$label includes \"$h\", which is not an installed header" >&2
    bad=1
  done < <(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' "$file")
}

while IFS= read -r f; do check "$f" "installed ${f#"$inc"/}" 0; done < <(find "$inc" -name '*.h' | sort)
while IFS= read -r f; do check "$f" "${f#"$src_dir"/}" 1; done \
  < <(find "$src_dir/tools" -name '*.h' -o -name '*.cpp' | sort)
while IFS= read -r f; do check "$f" "${f#"$src_dir"/}" 0; done \
  < <(find "$src_dir/examples" "$src_dir/tests/install/consumer" -name '*.h' -o -name '*.cpp' | sort)
# Nothing internal is installed at all.
if find "$inc" -path '*/detail/*' -o -name '*_impl.h' | grep -q .; then
  echo "internal headers were installed:" >&2
  find "$inc" -path '*/detail/*' -o -name '*_impl.h' >&2
  bad=1
fi
[ "$bad" = 0 ] || exit 1
echo "public line: installed headers, tools/, examples/ and the consumer include installed headers only"

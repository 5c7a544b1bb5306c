#!/usr/bin/env bash
# Checks the direction of includes between the product's folders, in the README's order:
# platform, core, params, engine, then posserver and comms (which never include each other),
# then app. A product file includes only from its own folder or one before it, and never from
# tools/, tests/, bench/ or fuzz/. Prints each include that points the wrong way; exit 1 if any.
set -euo pipefail
cd "$(dirname "$0")/.."

rank() {
  case "$1" in
    platform) echo 0 ;;
    core) echo 1 ;;
    params) echo 2 ;;
    engine) echo 3 ;;
    posserver | comms) echo 4 ;;
    app) echo 5 ;;
    *) echo -1 ;;
  esac
}

status=0
while IFS= read -r hit; do
  file=${hit%%:*}
  rest=${hit#*:}
  line=${rest%%:*}
  target=$(sed -n 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"\([^"]*\)".*/\1/p' <<<"${rest#*:}")
  [ -n "$target" ] || continue
  from=${file%%/*}
  to=${target%%/*}
  [ "$target" != "${target#*/}" ] || continue  # a header beside the file, not a folder path
  why=""
  case "$to" in
    tools | tests | bench | fuzz) why="product code includes from $to/" ;;
    *)
      from_rank=$(rank "$from")
      to_rank=$(rank "$to")
      if [ "$to_rank" -lt 0 ]; then
        continue  # not one of the product's folders (a system or library header)
      elif [ "$to_rank" -gt "$from_rank" ]; then
        why="$from/ comes before $to/"
      elif [ "$to_rank" -eq "$from_rank" ] && [ "$from" != "$to" ]; then
        why="posserver/ and comms/ never include each other"
      fi
      ;;
  esac
  if [ -n "$why" ]; then
    echo "layout: $file:$line includes \"$target\": $why"
    status=1
  fi
done < <(grep -rnH --include='*.h' --include='*.cpp' -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' \
  platform core params engine posserver comms app)

if [ $status -eq 0 ]; then
  echo "layout: every product include points down the layers"
fi
exit $status

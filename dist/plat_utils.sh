#!/usr/bin/env bash
# Velomar platform helpers for host installations, to be sourced by bash:
#   source /usr/bin/plat_utils.sh && set_overlay_veth_vars && echo "$overlay_ip/$overlay_prefix"
# The settings come from velomar-constants.sh of the current profile (of the
# factory profile when the current one has none).

VELOMAR_PROFILES=/opt/qvl/profiles

# The constants file in use, on standard output.
velomar_constants_file() {
  local current="" folder
  if [ -r "$VELOMAR_PROFILES/.current" ]; then
    IFS= read -r current <"$VELOMAR_PROFILES/.current" || true
  fi
  case "$current" in
    "") folder="" ;;
    /*) folder=$current ;;
    *) folder=$VELOMAR_PROFILES/$current ;;
  esac
  for file in "$folder/velomar-constants.sh" "$VELOMAR_PROFILES/.factory/velomar-constants.sh"; do
    if [ -n "${file%/velomar-constants.sh}" ] && [ -r "$file" ]; then
      echo "$file"
      return 0
    fi
  done
  return 1
}

# Sets a shell variable for each key of the constants file. The file is
# parsed, not run: only lower-case names are set (never PATH, IFS and the
# like), and a value's leading ${key} is replaced by that key's value.
velomar_load_constants() {
  local file line key value ref
  file=$(velomar_constants_file) || return 1
  while IFS= read -r line || [ -n "$line" ]; do
    case "$line" in "" | "#"*) continue ;; esac
    key=${line%%=*}
    [ "$key" != "$line" ] || continue
    value=${line#*=}
    [[ $key =~ ^[a-z][a-z0-9_]*$ ]] || continue
    if [[ $value =~ ^\"(.*)\"$ ]]; then value=${BASH_REMATCH[1]}; fi
    if [[ $value =~ ^\$\{([a-z][a-z0-9_]*)\}(.*)$ ]]; then
      ref=${BASH_REMATCH[1]}
      value="${!ref-}${BASH_REMATCH[2]}"
    fi
    printf -v "$key" '%s' "$value"
  done <"$file"
}

# overlay_name, overlay_bridge, overlay_veth, overlay_ip and overlay_prefix
# of the orchestrator in use (the _k3s keys with k3s), the address and
# prefix length being the ones the overlay veth device has now when it is
# up with an IPv4 address. Fails when no overlay address is known.
set_overlay_veth_vars() {
  velomar_load_constants || return 1
  local suffix="" name live ref
  [ -e /usr/local/bin/k3s ] && suffix=_k3s
  for name in overlay_name overlay_bridge overlay_veth overlay_ip overlay_prefix; do
    ref=$name$suffix
    printf -v "$name" '%s' "${!ref-}"
  done
  if [ -n "$overlay_veth" ]; then
    live=$(ip -o -4 addr show dev "$overlay_veth" 2>/dev/null | awk '{ print $4; exit }')
    if [ -n "$live" ]; then
      overlay_ip=${live%/*}
      overlay_prefix=${live#*/}
    fi
  fi
  [ -n "$overlay_ip" ]
}

# Two managed devices, each the real executable in a network namespace and
# a private mount namespace of its own, their underlays ports of a bridge in
# a hub namespace where the test manager (velomar-testmgr) serves both over
# TLS; a host behind each device's port group. Sourced by the end-to-end
# tests, the demo and the benchmark script.
#
#   ovl_up <hip> [velomar-testmgr]
#                              builds the set-up and starts the manager and both
#                              devices; the manager program defaults to the one
#                              of the same build tree (tools/testmgr/)
#   ovl_wait_running [secs]    both devices report "running", each host attached
#                              to its device's port group
#   ovl_host a|b <cmd>...      runs a command on the host behind a or b
#   ovl_reach [tries]          host a reaches host b (the base exchange is done)
#   ovl_ping_both              ping both ways without loss
#   ovl_iperf <secs>           a TCP stream from host a to host b; prints Mbit/s
#   ovl_stop                   SIGTERM to both; 0 when both ended cleanly
#   ovl_down                   stops what is left and removes everything
#   ovl_mgr <line>             a control line to the manager, e.g.
#                              "update vantor:<uid>:policy {...}"; see velomar-testmgr -h
#   ovl_ask a|b <method> [params]
#                              a method on the device's local socket; prints the result
#   ovl_uid a|b, ovl_hit a|b   the device's UID and HIT, as the manager knows them
#   ovl_up_relay <hip> <velomar-wsrelay> [velomar-testmgr]
#                              as ovl_up, but the devices reach each other only
#                              through a websocket relay in a hub namespace
#   ovl_manager_in, ovl_device_dirs
#                              the manager and the devices in a test's own topology
#
# For the fault cases (tests/e2e/overlay_faults_e2e.sh):
#   OVL_HIP_CONF="k=v ..."     extra hip.conf lines of both daemons, set before ovl_up
#   OVL_DP_CONF='{...}'        both daemons' dataplane.conf (thread layout), set before ovl_up
#   OVL_LOG_DEST=hip.log       both daemons log to that file of their profile, not daemon.log
#   OVL_MGR_MTU=n              the overlay MTU the manager gives both devices (default 1400,
#                              as a manager sets one); "null" gives none
#   ovl_kill a|b               SIGKILL to one daemon
#   ovl_term a|b...            SIGTERM to the daemons, then waits for each; 0 when
#                              each ended with 0
#   ovl_restart a|b            starts a killed or stopped daemon again
#   OVL_KEEP_MOUNTS=1          set before ovl_up: each device's mount namespace is
#                              held by a process of its own that outlives the daemon,
#                              and ovl_restart starts the next daemon in the same
#                              mount and network namespaces, as a host's service
#                              manager restarts it: /run (the port group's namespace
#                              and its registration), the host's link and the host's
#                              neighbour entries stay
#   ovl_wait_side a|b [secs]   one daemon reports "running"
#   ovl_shell a|b <cmd>...     the shell's one-shot command against one daemon
#   ovl_set_underlay a|b <ip>  replaces one side's underlay address
#   ovl_up_routed <hip> [velomar-testmgr]
#                              ovl_up with a router between the underlays (the hub,
#                              with the manager)
#   ovl_set_path_mtu <mtu>     the MTU of the link between router and b
#   ovl_mgr_stop               stops the manager (the devices lose their session)
#   ovl_until <secs> <cmd>...  runs the command every half second until it succeeds
#
# Names carry a per-run tag, so runs side by side do not meet. Only
# addresses inside these namespaces are used:
#   underlay  172.31.250.1 (a), 172.31.250.2 (b), the manager 172.31.250.254; UDP port 10500
#   hosts     10.250.0.1 (a)   -- 10.250.0.2 (b), one L2 segment through the overlay
# shellcheck shell=bash

# Whether pid $1 is still a process this shell started. Bash reaps a
# background job the moment it ends and the kernel may then give its number
# to any new process, so a stored pid is tested or signalled only through
# these two.
ovl_child() {  # pid
  local stat
  [ -n "${1:-}" ] || return 1
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  # shellcheck disable=SC2086 # the fields after the command name
  set -- ${stat##*) }
  [ "${2:-}" = "$$" ] || [ "${2:-}" = "$BASHPID" ]
}

ovl_signal() {  # signal pid
  ovl_child "$2" && kill "-$1" "$2" 2>/dev/null
}

# The tag comes from the kernel's random source: runs started in the same
# instant drew equal tags from the shell's seeded generator. A tag whose
# names are already taken is drawn again.
ovl_new_tag() {
  local tag
  while :; do
    tag=$(od -An -N3 -tx1 /dev/urandom | tr -d ' \n' | cut -c1-5)
    compgen -G "/run/netns/ovl${tag}*" >/dev/null || break
  done
  echo "$tag"
}
OVL_TAG=${OVL_TAG:-$(ovl_new_tag)}
OVL_UL_A=172.31.250.1
OVL_UL_B=172.31.250.2
OVL_HOST_A=10.250.0.1
OVL_HOST_B=10.250.0.2
OVL_DIR=
OVL_BIN=
OVL_RELAY_PID=
OVL_DNS_PIDS=
OVL_MGR_BIN=
OVL_MGR_PID=
OVL_UL_M=172.31.250.254
declare -A OVL_PEER_ID=([a]=17 [b]=18)
# What every program of a device sees of where its files are: the daemon
# and its shell alike, so that the shell reads the state the daemon writes.
OVL_DEVICE_ENV="QVL_STATE_DIR=/opt/qvl/profiles/default/state/"
declare -A OVL_PID=()
# The daemons ovl_wait_running, ovl_stop and ovl_down take care of; a test
# with more daemons of its own names them here.
OVL_SIDES="a b"

ovl_ns() {  # role side -> namespace name
  echo "ovl${OVL_TAG}$1$2"
}

ovl_log() {
  echo "overlay: $*" >&2
}

# grep -q at the end of a pipeline: it reads all its input, so that under
# pipefail the writer is never killed by a pipe closed after the match.
ovl_grep_q() {
  grep "$@" >/dev/null
}

# The private mounts of one device: its own /opt/qvl, /run (hence
# "/var/run/hip.pid" and the port group's namespace in /run/netns) and
# /etc/iproute2 (the agent names its routing tables there). /opt/qvl and
# /run live in the work folder, so the state files and logs can be read
# from outside; /run starts empty with each mount namespace, as a host's
# does at boot: the daemon registers "default" itself.
ovl_mounts_script() {
  local dir=$1
  cat <<EOF
set -e
rm -rf "$dir/run"
mkdir -p "$dir/run/lock"
mount --bind "$dir/run" /run
mount -t tmpfs -o mode=0755 tmpfs /opt
mkdir -p /opt/qvl
mount --bind "$dir/qvl" /opt/qvl
mount --bind "$dir/iproute2" /etc/iproute2
if [ -f "$dir/resolv.conf" ]; then mount --bind "$dir/resolv.conf" /etc/resolv.conf; fi
mkdir -p /tmp/lock
mount -t tmpfs -o mode=0755 tmpfs /tmp/lock
cd /
EOF
}

ovl_daemon_script() {
  local dir=$2
  ovl_mounts_script "$dir"
  echo "exec env \"$OVL_DEVICE_ENV\" \"$OVL_BIN\""
}

# With OVL_KEEP_MOUNTS: the process that holds a device's mount namespace,
# in the device's underlay namespace, once its mounts are made.
declare -A OVL_HOLDER=()
ovl_start_holder() {  # side
  local side=$1 dir=$OVL_DIR/$1
  {
    ovl_mounts_script "$dir"
    echo "touch \"$dir/holder.ready\""
    echo "exec sleep infinity"
  } >"$dir/holder.sh"
  rm -f "$dir/holder.ready"
  ip netns exec "$(ovl_ns u "$side")" unshare --mount --propagation private sh "$dir/holder.sh" \
    >"$dir/holder.log" 2>&1 &
  OVL_HOLDER[$side]=$!
  ovl_wait_started "the holder of $side's mounts" "${OVL_HOLDER[$side]}" 100 "$dir/holder.log" \
    test -e "$dir/holder.ready"
}




# A device's underlay namespace ("ul0" a port of the hub's bridge, at its
# address), its host's namespace (attached once the port group exists) and
# its folder.
ovl_side_up() {  # side underlay-address
  local side=$1 ul_ip=$2 ul host dir
  ul=$(ovl_ns u "$side")
  host=$(ovl_ns h "$side")
  dir=$OVL_DIR/$side
  ip netns add "$ul" || return 1
  ip netns exec "$ul" ip link set lo up
  ip link add ul0 netns "$ul" type veth peer name "p$side" netns "$(ovl_ns m hub)" || return 1
  ip -n "$(ovl_ns m hub)" link set "p$side" master br0 up
  ip netns exec "$ul" ip addr add "$ul_ip/24" dev ul0
  ip netns exec "$ul" ip link set ul0 up
  ip netns add "$host" || return 1
  ip netns exec "$host" ip link set lo up
  mkdir -p "$dir/iproute2" "$dir/qvl/profiles/default/state"
  cp -r /etc/iproute2/. "$dir/iproute2/"
}

# The profile the manager wrote, made ready to run: "platform.json" with a
# "shared" link on ul0 at its static address and a "device" link whose port
# group the agent builds, hip.conf's extra lines, and the log at INFO
# (or $OVL_LOG_LEVEL) to the daemon's standard output, "daemon.log" (or to
# the file $OVL_LOG_DEST of the profile, which the shell's "log" reads).
ovl_profile_managed() {  # side underlay-address
  local side=$1 ul_ip=$2 profile=$OVL_DIR/$1/qvl/profiles/default
  cat >"$profile/platform.json" <<EOF
{"ports":[{"label":"p1","type":"wired","num":1,"interfaces":[{"ifname":"ul0"}]}],
 "links":[{"id":1,"name":"wan","role":"shared","prio":1,"interfaces":["ul0"],
           "ip_configs":[{"addrfam":"ipv4","proto":"static","ipaddr":"$ul_ip/24","dns":[]}]},
          {"id":2,"name":"lan","role":"device","interfaces":[]}]}
EOF
  # shellcheck disable=SC2086
  [ -z "${OVL_HIP_CONF:-}" ] || printf '%s\n' $OVL_HIP_CONF >>"$profile/hip.conf"
  [ -z "${OVL_DP_CONF:-}" ] || printf '%s\n' "$OVL_DP_CONF" >"$profile/dataplane.conf"
  printf 'log_dest=%s\nlog_level=%s\ntimestamp=false\n' "${OVL_LOG_DEST:-stdout}" "${OVL_LOG_LEVEL:-INFO}" \
    >"$profile/vantor.conf"
}


ovl_start_daemon() {
  local side=$1 dir=$OVL_DIR/$1
  if [ -n "${OVL_KEEP_MOUNTS:-}" ]; then
    ovl_child "${OVL_HOLDER[$side]:-}" || ovl_start_holder "$side" || return 1
    # nsenter and sh exec the next: the pid is the daemon's.
    nsenter -t "${OVL_HOLDER[$side]}" -m -n sh -c "cd / && exec env \"$OVL_DEVICE_ENV\" \"$OVL_BIN\"" \
      >"$dir/daemon.log" 2>&1 &
    OVL_PID[$side]=$!
    return 0
  fi
  ovl_daemon_script "$side" "$dir" >"$dir/start.sh"
  # ip netns exec, unshare and sh each exec the next: the pid is the daemon's.
  ip netns exec "$(ovl_ns u "$side")" unshare --mount --propagation private sh "$dir/start.sh" \
    >"$dir/daemon.log" 2>&1 &
  OVL_PID[$side]=$!
}


# The executable, the manager program and the work folder.
ovl_prepare() {  # daemon binary [velomar-testmgr]
  OVL_BIN=$(readlink -f "$1")
  [ -x "$OVL_BIN" ] || { ovl_log "no daemon binary at $1"; return 1; }
  OVL_MGR_BIN=$(readlink -f "${2:-$(dirname "$OVL_BIN")/../tools/testmgr/velomar-testmgr}")
  [ -x "$OVL_MGR_BIN" ] || { ovl_log "no velomar-testmgr at ${2:-$OVL_MGR_BIN}"; return 1; }
  OVL_DIR=$(mktemp -d "/tmp/overlay-$OVL_TAG.XXXXXX") || return 1
}

# A veth pair from an underlay namespace (ul0) to a hub namespace, the hub's
# end up at the given address.
ovl_hub_link() {  # namespace hub hub-device hub-address
  ip link add ul0 netns "$1" type veth peer name "$3" netns "$2" || return 1
  ip netns exec "$2" ip addr add "$4/24" dev "$3"
  ip netns exec "$2" ip link set "$3" up
}

# The hub: a namespace with the bridge the underlays join and the manager's
# address, and the manager there, serving the devices the site file names.
# The manager writes their profiles; its control socket is $OVL_DIR/manager.sock.
ovl_manager_up() {
  local hub side
  hub=$(ovl_ns m hub)
  ip netns add "$hub" || return 1
  ip netns exec "$hub" ip link set lo up
  ip -n "$hub" link add br0 type bridge || return 1
  ip -n "$hub" addr add "$OVL_UL_M/24" dev br0
  ip -n "$hub" link set br0 up
  local sites=()
  for side in $OVL_SIDES; do sites+=("$side=$(ovl_underlay_ip "$side"),$(ovl_host_ip "$side")"); done
  ovl_manager_start "$hub" "$OVL_UL_M:0" "${sites[@]}"
}

# The manager in a namespace, listening for TLS at the given address, with
# the site file of the devices of OVL_SIDES; returns once it is ready.
ovl_manager_start() {  # namespace listen-address <side>=<underlay>,<host>[,...]...
  local ns=$1 listen=$2 arg side sep=""
  local -A ul=() host=()
  shift 2
  for arg in "$@"; do
    side=${arg%%=*}
    IFS=, read -r "ul[$side]" "host[$side]" _ <<<"${arg#*=}"
  done
  {
    echo '{"devices": ['
    for side in $OVL_SIDES; do
      printf '%s{"name": "%s", "folder": "%s", "device_id": "overlay-%s-%s", "underlay": "%s", "host": "%s", "peer_id": %s}\n' \
        "$sep" "$side" "$OVL_DIR/$side" "$OVL_TAG" "$side" "${ul[$side]}" "${host[$side]}" "${OVL_PEER_ID[$side]}"
      sep=,
    done
    echo "], \"overlay_mtu\": ${OVL_MGR_MTU-1400}}"
  } >"$OVL_DIR/site.json"
  ip netns exec "$ns" "$OVL_MGR_BIN" --tls "$listen" --site "$OVL_DIR/site.json" \
    --control "$OVL_DIR/manager.sock" --ready "$OVL_DIR/manager.ready" >"$OVL_DIR/manager.log" 2>&1 &
  OVL_MGR_PID=$!
  # Its keys and certificates come first: slow in a sanitizer build.
  ovl_wait_started "the manager" "$OVL_MGR_PID" 1200 "$OVL_DIR/manager.log" test -s "$OVL_DIR/manager.ready"
}

# A program started in the background is ready when the condition holds;
# fails when it ends first or the limit (tenths of a second) goes by.
ovl_wait_started() {  # what pid limit log condition...
  local what=$1 pid=$2 limit=$3 log=$4 waited=0
  shift 4
  until "$@"; do
    if ! ovl_child "$pid" || [ $waited -ge "$limit" ]; then
      ovl_log "$what did not start: $(tail -n 20 "$log")"
      return 1
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
}

ovl_underlay_ip() {
  case $1 in a) echo "$OVL_UL_A" ;; b) echo "$OVL_UL_B" ;; esac
}

ovl_host_ip() {
  case $1 in a) echo "$OVL_HOST_A" ;; b) echo "$OVL_HOST_B" ;; esac
}

ovl_up() {
  ovl_prepare "$@" || return 1
  local side
  ovl_manager_up || return 1
  for side in $OVL_SIDES; do
    ovl_side_up "$side" "$(ovl_underlay_ip "$side")" || return 1
    ovl_profile_managed "$side" "$(ovl_underlay_ip "$side")" || return 1
  done
  # A test's own step between building the namespaces and starting the
  # daemons (e.g. a capture that must see the first packets).
  if declare -F ovl_before_start >/dev/null; then ovl_before_start || return 1; fi
  for side in $OVL_SIDES; do
    ovl_start_daemon "$side"
  done
}

# A control line to the manager (velomar-testmgr --control); prints its answer.
ovl_mgr() {
  "$OVL_MGR_BIN" --send "$OVL_DIR/manager.sock" "$*"
}

ovl_mgr_stop() {
  [ -n "$OVL_MGR_PID" ] || return 1
  ovl_signal TERM "$OVL_MGR_PID"
  wait "$OVL_MGR_PID" 2>/dev/null
  OVL_MGR_PID=
}

# Fails, naming the command, when it has not succeeded within the limit.
ovl_until() {  # secs command...
  local limit=$(($1 * 2)) tries=0
  shift
  until "$@"; do
    if [ $tries -ge $limit ]; then
      ovl_log "not within $((limit / 2))s: $*"
      return 1
    fi
    sleep 0.5
    tries=$((tries + 1))
  done
}

# The device's UID and HIT, from the manager's ready file.
ovl_device_field() {  # side field
  grep -o "\"$1\":{[^}]*}" "$OVL_DIR/manager.ready" | grep -o "\"$2\":\"[^\"]*\"" | cut -d'"' -f4
}
ovl_uid() { ovl_device_field "$1" uid; }
ovl_hit() { ovl_device_field "$1" hit; }

# A method on the device's local socket, from inside its namespaces.
ovl_ask() {  # side method [params]
  local side=$1 pid=${OVL_PID[$1]:-}
  shift
  [ -n "$pid" ] || return 1
  timeout 20 nsenter -t "$pid" -m -n "$OVL_MGR_BIN" --ask /opt/qvl/profiles/default/velomar.sock "$@"
}

# The host's "eth0" becomes the peer of a port on the bridge of the
# device's port group, as the agent answers "get_port_groups"; nothing when
# attached already. Fails while the port group is not ready.
ovl_attach_host() {  # side
  local side=$1 pid=${OVL_PID[$1]:-} host answer where
  host=$(ovl_ns h "$side")
  ip -n "$host" link show eth0 >/dev/null 2>&1 && return 0
  [ -n "$pid" ] || return 1
  answer=$(ovl_ask "$side" get_port_groups 2>/dev/null) || return 1
  where=$(ovl_attach_to_group "$pid" "$host" "hp$side" "$(ovl_host_ip "$side")" "$answer") || return 1
  ovl_log "host $side attached to $where"
}

# A host namespace's eth0 on the port group a device's "get_port_groups"
# answer names: a veth whose other end joins the group's bridge inside the
# device's own mounts, where the group's namespace is registered. Prints
# "<bridge> in <namespace>".
ovl_attach_to_group() {  # device-pid host-namespace port host-address answer
  local pid=$1 host=$2 port=$3 address=$4 answer=$5 pg br
  echo "$answer" | ovl_grep_q '"ready":true' || return 1
  pg=$(echo "$answer" | grep -o '"ovl_ns":"[^"]*"' | head -n 1 | cut -d'"' -f4)
  br=$(echo "$answer" | grep -o '"bridge_device":"[^"]*"' | head -n 1 | cut -d'"' -f4)
  [ -n "$pg" ] && [ -n "$br" ] || return 1
  if ! ip -n "$host" link add eth0 type veth peer name "$port" netns "$pid" ||
    ! nsenter -t "$pid" -m -n ip link set "$port" netns "$pg" ||
    ! nsenter -t "$pid" -m -n ip -n "$pg" link set "$port" master "$br" up; then
    ip -n "$host" link del eth0 2>/dev/null
    return 1
  fi
  ip -n "$host" addr add "$address/24" dev eth0
  ip -n "$host" link set eth0 up
  echo "$br in $pg"
}


# A manager of a test's own topology, in the given namespace, serving the
# devices of OVL_SIDES: it listens on every address there, and each
# device's profile names the manager's address on the device's own link (the
# agent holds its manager session on its underlay link). Its control socket
# and ready file are those of ovl_manager_up, so ovl_mgr, ovl_uid and
# ovl_hit serve here too.
#   ovl_manager_in <namespace> <side>=<underlay>,<host>,<manager address>...
OVL_MGR_PORT=7443
ovl_manager_in() {
  local ns=$1 arg side
  local -A mgr=()
  shift
  for arg in "$@"; do
    side=${arg%%=*}
    mgr[$side]=${arg##*,}
  done
  ovl_manager_start "$ns" "0.0.0.0:$OVL_MGR_PORT" "$@" || return 1
  for side in $OVL_SIDES; do
    echo "map_uri=https://${mgr[$side]}:$OVL_MGR_PORT" >"$OVL_DIR/$side/qvl/profiles/default/mapconfig.static"
  done
}

# A device's namespaces and folder for a topology of the test's own: its
# underlay namespace with "ul0" (to be linked by the caller), its host's
# namespace, and the folder with its copy of /etc/iproute2.
ovl_device_dirs() {  # side
  local side=$1 dir=$OVL_DIR/$1
  ip netns add "$(ovl_ns u "$side")" || return 1
  ip netns exec "$(ovl_ns u "$side")" ip link set lo up
  ip netns add "$(ovl_ns h "$side")" || return 1
  ip netns exec "$(ovl_ns h "$side")" ip link set lo up
  mkdir -p "$dir/iproute2" "$dir/qvl/profiles/default/state"
  cp -r /etc/iproute2/. "$dir/iproute2/"
}

# Two managed devices whose underlays each reach only their own link to a
# hub namespace, which does not forward: the test websocket relay listens
# there on port 8443, and so does the manager. Each device is the other's
# peer with a "relay_wss" naming the relay, and each is the other's relay:
# a device reaches a peer over its websocket relay once its UDP probes of
# that peer go unanswered. The relay's name resolves nowhere here, so each
# peer's "underlay_ips" is the hub's address on the viewer's link, where
# the transport then finds the relay. The relay's CA goes into each
# device's trust store ("ca-certs").
OVL_HUB_A=172.31.252.254
OVL_HUB_B=172.31.253.254
OVL_RELAY_PORT=8443
ovl_up_relay() {  # hip velomar-wsrelay [velomar-testmgr]
  local relay_bin side hub
  relay_bin=$(readlink -f "$2")
  [ -x "$relay_bin" ] || { ovl_log "no relay binary at $2"; return 1; }
  ovl_prepare "$1" "${3:-}" || return 1
  hub=$(ovl_ns r hub)
  ip netns add "$hub" || return 1
  ip netns exec "$hub" sysctl -qw net.ipv4.ip_forward=0
  ip netns exec "$hub" ip link set lo up
  for side in a b; do ovl_device_dirs "$side" || return 1; done
  ovl_hub_link "$(ovl_ns u a)" "$hub" ra "$OVL_HUB_A" && ovl_hub_link "$(ovl_ns u b)" "$hub" rb "$OVL_HUB_B" || return 1
  OVL_UL_A=172.31.252.1
  OVL_UL_B=172.31.253.1
  for side in a b; do
    ovl_underlay "$side" ip addr add "$(ovl_underlay_ip "$side")/24" dev ul0
    ovl_underlay "$side" ip link set ul0 up
  done
  ovl_manager_in "$hub" "a=$OVL_UL_A,$OVL_HOST_A,$OVL_HUB_A" "b=$OVL_UL_B,$OVL_HOST_B,$OVL_HUB_B" || return 1
  local wss="wss://relay.test:$OVL_RELAY_PORT/" a=${OVL_PEER_ID[a]} b=${OVL_PEER_ID[b]}
  ovl_mgr set "relay:1:attributes" "{\"group1\":[$a],\"group2\":[$b],\"relays\":[$a,$b]}" >/dev/null &&
    ovl_mgr update "peer:$a:attributes" \
      "{\"relay_wss\":\"$wss\",\"underlay_ips\":[{\"ip\":\"$OVL_HUB_B\",\"priority\":1}]}" >/dev/null &&
    ovl_mgr update "peer:$b:attributes" \
      "{\"relay_wss\":\"$wss\",\"underlay_ips\":[{\"ip\":\"$OVL_HUB_A\",\"priority\":1}]}" >/dev/null || return 1
  for side in a b; do
    ovl_mgr update "vantor:$(ovl_uid "$side"):attributes" '{"relay":false,"relays":[1]}' >/dev/null || return 1
  done

  # The relay goes by its name: a DNS server on each side's hub address
  # answers "relay.test" with that address, and the side's resolver file
  # names it.
  local dns_bin hub_ip
  dns_bin=$(dirname "$relay_bin")/velomar-dnsserver
  [ -x "$dns_bin" ] || { ovl_log "no DNS server binary at $dns_bin"; return 1; }
  for side in a b; do
    hub_ip=$OVL_HUB_A
    [ "$side" = b ] && hub_ip=$OVL_HUB_B
    "$dns_bin" "$hub" "$hub_ip" "relay.test=$hub_ip" >"$OVL_DIR/dns-$side.log" 2>&1 &
    OVL_DNS_PIDS="$OVL_DNS_PIDS $!"
    ovl_wait_started "the DNS server" "$!" 100 "$OVL_DIR/dns-$side.log" grep -q '^ready' "$OVL_DIR/dns-$side.log" ||
      return 1
    echo "nameserver $hub_ip" >"$OVL_DIR/$side/resolv.conf"
  done

  mkdir -p "$OVL_DIR/ca"
  ip netns exec "$hub" "$relay_bin" 0.0.0.0 "$OVL_RELAY_PORT" relay.test "$OVL_DIR/ca" >"$OVL_DIR/relay.log" 2>&1 &
  OVL_RELAY_PID=$!
  ovl_wait_started "the relay" "$OVL_RELAY_PID" 100 "$OVL_DIR/relay.log" grep -q '^ready' "$OVL_DIR/relay.log" ||
    return 1
  for side in a b; do
    # Probes every 6 s: after four unanswered ones the websocket takes over.
    OVL_HIP_CONF="${OVL_HIP_CONF:-} relay_probe_interval=6" ovl_profile_managed "$side" "$(ovl_underlay_ip "$side")"
    mkdir -p "$OVL_DIR/$side/qvl/profiles/default/ca-certs"
    cp "$OVL_DIR"/ca/* "$OVL_DIR/$side/qvl/profiles/default/ca-certs/"
    ovl_start_daemon "$side"
  done
}

ovl_state() {  # side -> hipd_state
  local profile=$OVL_DIR/$1/qvl/profiles/default
  sed -n 's/^hipd_state=//p' "$profile/state/hipvars.txt" "$profile/hipvars.txt" 2>/dev/null | head -n 1
}

ovl_alive() {
  ovl_child "${OVL_PID[$1]:-}"
}

ovl_wait_running() {
  # shellcheck disable=SC2086
  ovl_wait_sides "${1:-60}" $OVL_SIDES
}

ovl_wait_side() {
  ovl_wait_sides "${2:-60}" "$1"
}

# The daemons of the given sides report "running", and each device's host
# is attached to its port group, all within the limit. A device first
# waits for its manager session: at least 120 s.
ovl_wait_sides() {  # limit side...
  local limit=$1 waited=0 side asked
  shift
  [ "$limit" -ge 120 ] || limit=120
  for side in "$@"; do
    while :; do
      asked=0
      if [ "$(ovl_state "$side")" = running ]; then
        asked=1
        ovl_attach_host "$side" && break
      fi
      if ! ovl_alive "$side"; then
        ovl_log "daemon $side ended during start-up; its log:"
        tail -n 40 "$OVL_DIR/$side/daemon.log" >&2
        return 1
      fi
      if [ "$waited" -ge $((limit * 10)) ]; then
        ovl_log "daemon $side not running (state $(ovl_state "$side")) or its host not attached after ${limit}s"
        return 1
      fi
      # Each look at the port group starts the sanitizer-built manager tool
      # (half a CPU-second): those looks half a second apart.
      if [ "$asked" = 1 ]; then
        sleep 0.5
        waited=$((waited + 5))
      else
        sleep 0.1
        waited=$((waited + 1))
      fi
    done
  done
}

# Whether the daemon runs its data-plane threads: by their names, or by
# the watchdog's log line for each.
ovl_dataplane_threads() {
  local pid=${OVL_PID[$1]:-}
  [ -n "$pid" ] || return 1
  cat /proc/"$pid"/task/*/comm 2>/dev/null | ovl_grep_q -E '^(reader|writer|io_worker)[0-9]' ||
    grep -Eq 'adding to threadmon: name=(reader|writer|io_worker)' "$OVL_DIR/$1/daemon.log"
}

ovl_host() {
  local side=$1
  shift
  ip netns exec "$(ovl_ns h "$side")" "$@"
}

# The same hosts' namespaces, reached over the plain underlay instead.
ovl_underlay() {
  local side=$1
  shift
  ip netns exec "$(ovl_ns u "$side")" "$@"
}

# A third namespace on the underlay, for packets from a stranger: a third
# port of the hub's bridge, so it reaches both devices without giving
# either of them a new address or route. Call after ovl_up.
#   ovl_third_up               builds it, at $OVL_UL_X
#   ovl_third <cmd>...         runs a command in it
OVL_UL_X=172.31.250.3

ovl_third_up() {
  local x
  x=$(ovl_ns u x)
  ip netns add "$x" || return 1
  ip netns exec "$x" ip link set lo up
  ip link add ul0 netns "$x" type veth peer name px netns "$(ovl_ns m hub)" || return 1
  ip -n "$(ovl_ns m hub)" link set px master br0 up
  ip netns exec "$x" ip addr add "$OVL_UL_X/24" dev ul0
  ip netns exec "$x" ip link set ul0 up
}


ovl_third() {
  ip netns exec "$(ovl_ns u x)" "$@"
}

# Each daemon has logged its underlay address, or 10 s went by: frames sent
# after it start no association that must then be readdressed.
ovl_wait_addresses() {
  local side _
  for side in a b; do
    for _ in $(seq 1 100); do
      grep -q "Local addresses updated" "$OVL_DIR/$side/daemon.log" && break
      sleep 0.1
    done
  done
}

# The last lines of each daemon's log, for a failure report.
ovl_tail_logs() {  # [lines]
  local side
  for side in $OVL_SIDES; do
    echo "---- daemon $side (last lines)"
    tail -n "${1:-60}" "$OVL_DIR/$side/daemon.log" 2>/dev/null
  done
  if [ -f "$OVL_DIR/manager.log" ]; then
    echo "---- manager (last lines)"
    tail -n "${1:-60}" "$OVL_DIR/manager.log"
  fi
}

# The first frames start the base exchange: host a pings host b until an
# answer comes, at most $1 (30) times.
ovl_reach() {
  local _
  for _ in $(seq 1 "${1:-30}"); do
    ovl_host a ping -c 1 -W 1 "$OVL_HOST_B" >/dev/null 2>&1 && return 0
  done
  return 1
}

# Ping both ways: five from host a to host b without loss, three back. On
# failure prints what failed, with ping's output.
ovl_ping_both() {
  local out
  out=$(ovl_host a ping -c 5 -i 0.2 -W 2 "$OVL_HOST_B") || { echo "ping: $out"; return 1; }
  echo "$out" | ovl_grep_q " 0% packet loss" || { echo "ping lost packets: $out"; return 1; }
  out=$(ovl_host b ping -c 3 -i 0.2 -W 2 "$OVL_HOST_A") || { echo "ping back: $out"; return 1; }
}

# An iperf3 server on host b for one client, listening when this returns;
# its pid goes to OVL_IPERF_PID.
OVL_IPERF_PID=
ovl_iperf_server() {
  ip netns exec "$(ovl_ns h b)" iperf3 -s -1 -B "$OVL_HOST_B" >"$OVL_DIR/iperf3-server.log" 2>&1 &
  OVL_IPERF_PID=$!
  local _
  for _ in $(seq 1 50); do
    ovl_host b ss -ltn 2>/dev/null | ovl_grep_q ":5201 " && break
    sleep 0.1
  done
}

# A TCP stream of $1 seconds from host a to host b; prints its Mbit/s, or on
# failure what failed.
ovl_iperf() {
  local secs=$1 out bits
  ovl_iperf_server
  out=$(ovl_host a timeout $((secs + 30)) iperf3 -c "$OVL_HOST_B" -t "$secs" -J) ||
    { ovl_signal TERM "$OVL_IPERF_PID"; wait "$OVL_IPERF_PID" 2>/dev/null; echo "iperf3: $out"; return 1; }
  wait "$OVL_IPERF_PID"
  bits=$(echo "$out" | grep -A8 '"sum_received"' | sed -n 's/.*"bits_per_second":[[:space:]]*\([0-9.e+]*\).*/\1/p' | head -n 1)
  awk -v b="${bits:-0}" 'BEGIN { exit !(b > 0) }' || { echo "iperf3 moved no data: $out"; return 1; }
  awk -v b="$bits" 'BEGIN { printf "%.1f\n", b / 1e6 }'
}

# A signalled daemon's end, for 30 s at most.
ovl_wait_ended() {  # side pid
  local waited=0
  while ovl_child "$2" && [ $waited -lt 300 ]; do
    sleep 0.1
    waited=$((waited + 1))
  done
  ! ovl_child "$2" || { ovl_log "daemon $1 did not stop within 30s"; return 1; }
}

# SIGTERM to the daemons; 0 when each exited with 0 and said so in its log.
ovl_stop() {
  local side pid rc=0 code
  for side in $OVL_SIDES; do
    ovl_signal TERM "${OVL_PID[$side]:-}"
  done
  for side in $OVL_SIDES; do
    pid=${OVL_PID[$side]:-}
    [ -n "$pid" ] || continue
    ovl_wait_ended "$side" "$pid" || { rc=1; continue; }
    wait "$pid"
    code=$?
    unset "OVL_PID[$side]"
    if [ "$code" -ne 0 ] || ! grep -q "init_hip: deinit successful, exiting" "$OVL_DIR/$side/daemon.log" ||
      [ "$(ovl_state "$side")" != finished ]; then
      ovl_log "daemon $side ended with $code, state $(ovl_state "$side")"
      rc=1
    fi
  done
  return $rc
}

ovl_down() {
  local side pid
  for side in $OVL_SIDES; do
    pid=${OVL_PID[$side]:-}
    ovl_signal TERM "$pid"
  done
  # A clean stop takes 3 to 5 s; only a daemon still there after 10 s is
  # killed.
  for side in $OVL_SIDES; do
    pid=${OVL_PID[$side]:-}
    [ -n "$pid" ] || continue
    local waited=0
    while ovl_child "$pid" && [ $waited -lt 100 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    # The shell was replaced by the daemon: the pid is the daemon's.
    ovl_signal KILL "$pid"
    wait "$pid" 2>/dev/null
  done
  for side in "${!OVL_HOLDER[@]}"; do
    pid=${OVL_HOLDER[$side]}
    ovl_signal KILL "$pid"
    wait "$pid" 2>/dev/null
    unset "OVL_HOLDER[$side]"
  done
  if [ -n "$OVL_RELAY_PID" ]; then
    ovl_signal TERM "$OVL_RELAY_PID"
    wait "$OVL_RELAY_PID" 2>/dev/null
    OVL_RELAY_PID=
  fi
  for pid in $OVL_DNS_PIDS; do
    ovl_signal TERM "$pid"
    wait "$pid" 2>/dev/null
  done
  OVL_DNS_PIDS=
  if [ -n "$OVL_MGR_PID" ]; then
    ovl_signal TERM "$OVL_MGR_PID"
    wait "$OVL_MGR_PID" 2>/dev/null
    OVL_MGR_PID=
  fi
  for side in $OVL_SIDES; do
    local role
    for role in h p u; do
      ip netns del "$(ovl_ns "$role" "$side")" 2>/dev/null
    done
  done
  ip netns del "$(ovl_ns r hub)" 2>/dev/null
  ip netns del "$(ovl_ns m hub)" 2>/dev/null
  ip netns del "$(ovl_ns u x)" 2>/dev/null
  if [ -n "$OVL_DIR" ] && [ -d "$OVL_DIR" ]; then
    if [ -n "${OVL_KEEP:-}" ]; then
      ovl_log "kept $OVL_DIR"
    else
      rm -rf "$OVL_DIR"
    fi
  fi
  return 0
}

# A device's port group goes with its mount namespace, and the
# host's veth with it; the kernel removes them a little later, so the end
# left in the host goes here, and ovl_wait_side attaches the host anew to
# the port group of the next start. With OVL_KEEP_MOUNTS the holder keeps
# them: the host stays attached.
ovl_kill() {
  local side=$1 pid=${OVL_PID[$1]:-}
  [ -n "$pid" ] || return 1
  ovl_signal KILL "$pid"
  wait "$pid" 2>/dev/null
  unset "OVL_PID[$side]"
  [ -n "${OVL_KEEP_MOUNTS:-}" ] || ip -n "$(ovl_ns h "$side")" link del eth0 2>/dev/null
  return 0
}

ovl_term() {  # side...
  local side pid code rc=0
  for side in "$@"; do
    ovl_signal TERM "${OVL_PID[$side]:-}" || return 1
  done
  for side in "$@"; do
    pid=${OVL_PID[$side]}
    ovl_wait_ended "$side" "$pid" || { rc=1; continue; }
    wait "$pid"
    code=$?
    unset "OVL_PID[$side]"
    [ -n "${OVL_KEEP_MOUNTS:-}" ] || ip -n "$(ovl_ns h "$side")" link del eth0 2>/dev/null
    [ "$code" -eq 0 ] || { ovl_log "daemon $side ended with $code"; rc=1; }
  done
  return $rc
}

# The killed daemon's state file still says "running": it goes first, so
# that ovl_wait_side sees the new process. The old log is kept beside.
ovl_restart() {
  local side=$1 n=1
  while [ -e "$OVL_DIR/$side/daemon.log.$n" ]; do n=$((n + 1)); done
  mv "$OVL_DIR/$side/daemon.log" "$OVL_DIR/$side/daemon.log.$n"
  rm -f "$OVL_DIR/$side/qvl/profiles/default/hipvars.txt" "$OVL_DIR/$side/qvl/profiles/default/state/hipvars.txt"
  ovl_start_daemon "$side"
}

# Inside the daemon's own mounts, where its profile and socket are.
ovl_shell() {
  local side=$1 pid=${OVL_PID[$1]:-}
  shift
  [ -n "$pid" ] || return 1
  # No command: the interactive shell, on this terminal.
  if [ $# -eq 0 ]; then
    nsenter --target "$pid" --mount --net env "$OVL_DEVICE_ENV" "$OVL_BIN" -s
    return
  fi
  nsenter --target "$pid" --mount --net env "$OVL_DEVICE_ENV" "$OVL_BIN" -s -c -- "$@"
}

# The address of ul0 is what the device's link manager follows (the
# interface, not "platform.json", which it reads at start only); the file
# follows too, so that a later start comes up on the new address.
ovl_set_underlay() {
  local side=$1 ip=$2 old ul profile
  ul=$(ovl_ns u "$side")
  old=$(ip netns exec "$ul" ip -4 -o addr show dev ul0 | awk '{ print $4 }')
  # Else removing the old address takes the new one in its subnet along.
  ip netns exec "$ul" sysctl -qw net.ipv4.conf.ul0.promote_secondaries=1
  ip netns exec "$ul" ip addr add "$ip/24" dev ul0 || return 1
  [ -z "$old" ] || ip netns exec "$ul" ip addr del "$old" dev ul0 || return 1
  profile=$OVL_DIR/$side/qvl/profiles/default
  [ -z "$old" ] || sed -i "s#\"ipaddr\":\"$old\"#\"ipaddr\":\"$ip/24\"#" "$profile/platform.json"
}

# The same set-up with a router between the two underlays, so that a link
# further down the path can have a smaller MTU than the devices' own. The
# hub is the router and keeps the manager, which both sides reach:
#   a 172.31.250.1/24 -- br0 .254 hub .254 pb -- 172.31.251.2/24 b
OVL_ROUTER_B=172.31.251.254
ovl_up_routed() {
  local side hub
  ovl_prepare "$@" || return 1
  OVL_UL_B=172.31.251.2
  hub=$(ovl_ns m hub)
  ovl_manager_up || return 1
  ip netns exec "$hub" sysctl -qw net.ipv4.ip_forward=1 || return 1
  for side in $OVL_SIDES; do
    ovl_side_up "$side" "$(ovl_underlay_ip "$side")" || return 1
    ovl_profile_managed "$side" "$(ovl_underlay_ip "$side")" || return 1
  done
  # b's port leaves the bridge for a subnet of its own behind the hub.
  ip -n "$hub" link set pb nomaster || return 1
  ip -n "$hub" addr add "$OVL_ROUTER_B/24" dev pb || return 1
  ip netns exec "$(ovl_ns u a)" ip route add default via "$OVL_UL_M" || return 1
  ip netns exec "$(ovl_ns u b)" ip route add default via "$OVL_ROUTER_B" || return 1
  for side in $OVL_SIDES; do
    ovl_start_daemon "$side"
  done
}

# The MTU of the link between the router and b, both ends (a veth drops
# what exceeds its receiving end's MTU): a's datagrams to b meet it one hop
# away, and the router tells a so, as a router on the way would.
ovl_set_path_mtu() {
  ip -n "$(ovl_ns m hub)" link set pb mtu "$1" &&
    ip -n "$(ovl_ns u b)" link set ul0 mtu "$1"
}

# Velomar on a host: how local traffic is captured into the overlay. Read as
# key=value lines (never run) by plat_utils.sh and `velsh status capture`;
# a value may begin with ${another_key}. Keys ending in _k3s apply when k3s
# is the container orchestrator.
route_docker=false
route_k3s=false
route_host_procs=false
route_dns=false

overlay_name=velomar
overlay_bridge=${overlay_name}-br
overlay_veth=velomar0
overlay_ip=100.127.0.1
overlay_prefix=24

overlay_name_k3s=velomar-k3s
overlay_bridge_k3s=cni0
overlay_veth_k3s=velomar0
overlay_ip_k3s=100.127.1.1
overlay_prefix_k3s=24

# Trusted DNS servers on the overlay, none by default.
dns=
dns2=

# Further overlay veth devices (overlay_veth2, overlay_ip2, overlay_prefix2,
# overlay_ip_host2, ...) and static routes (static_route1 with
# static_route_gw1, ...) are numbered without gaps.

#!/bin/sh
# in-namespaces.sh KIND CMD [ARG...]: runs CMD as the user of an unprivileged container runs a
# program (Toolbox, Distrobox, LXC, rootless Podman): in a user namespace of its own, mapped to
# this user, with
#   user-namespace        nothing more: WebKit's sandbox runs there;
#   covered-proc          parts of /proc covered as a container runtime covers them (a tmpfs over
#                         /proc/acpi, /dev/null over /proc/keys and /proc/timer_list) from the
#                         namespace outside, so that the kernel refuses a fresh /proc inside;
#   no-network-namespace  no new network namespace allowed (user.max_net_namespaces=0, as a
#                         hardened system sets it);
#   hanging-bubblewrap    /usr/bin/bwrap, which WebKit runs by that path, replaced by a stand-in
#                         that never ends.
set -eu
[ $# -ge 2 ] || { echo "usage: in-namespaces.sh KIND CMD [ARG...]" >&2; exit 2; }
kind=$1
shift
here=$(dirname "$(readlink -f "$0")")
case "$kind" in
  user-namespace)
    exec unshare --user --map-root-user -- "$@" ;;
  covered-proc)
    exec unshare --user --map-root-user --mount --propagation private -- sh -euc '
      [ ! -d /proc/acpi ] || mount -t tmpfs -o ro tmpfs /proc/acpi
      for file in /proc/keys /proc/timer_list; do [ ! -e "$file" ] || mount --bind /dev/null "$file"; done
      exec unshare --user --map-root-user --mount -- "$@"' sh "$@" ;;
  no-network-namespace)
    exec unshare --user --map-root-user -- sh -euc '
      echo 0 > /proc/sys/user/max_net_namespaces
      exec "$@"' sh "$@" ;;
  hanging-bubblewrap)
    exec unshare --user --map-root-user --mount --propagation private -- sh -euc '
      mount --bind "$0" /usr/bin/bwrap
      exec "$@"' "$here/hanging-bwrap" "$@" ;;
  *)
    echo "in-namespaces.sh: unknown kind $kind" >&2
    exit 2 ;;
esac

#!/bin/sh
# The chaos soak by hand: run.sh [--long] [--seed N] [--sabotage delete|flip|both]
# [--pop3guard PATH] (default: the default preset's build). The short run is
# what CTest runs (soak_short); --long drains 1500 messages of up to 20 MB
# in rounds of 20 s with faults until the mailbox is empty (at most 40; about
# seven minutes). Needs root for the tmpfs that stands for a full temporary
# folder.
export PYTHONDONTWRITEBYTECODE=1
here=$(cd "$(dirname "$0")" && pwd)
case " $* " in
  *" --pop3guard "*) exec python3 "$here/soak.py" "$@" ;;
  *) exec python3 "$here/soak.py" --pop3guard "$here/../../build/default/app/pop3guard" "$@" ;;
esac

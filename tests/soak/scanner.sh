#!/bin/sh
# The soak's scanner command: scanner.sh CONTROL. Reads the message on
# standard input; exit 1 when it holds the antivirus test string (put
# together from pieces, so that no file holds it whole), 0 when not. The
# first word of the file CONTROL, which the soak rewrites while it runs,
# makes it misbehave: "hang" sleeps far past the scanner time-out, "crash"
# kills itself with SIGSEGV, "slow" takes two seconds longer.
mode=$(cat "$1" 2>/dev/null)
a='X5O!P%@AP[4\PZX54(P^)7CC)7}$'
b='EICAR-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*'
case "$mode" in
  hang) cat >/dev/null; exec sleep 3600 ;;
  crash) kill -SEGV $$ ;;
  slow) sleep 2 ;;
esac
if grep -aqF "$a$b"; then exit 1; fi
exit 0

#!/bin/sh
# A scanner for the load test: reads the message on standard input and
# passes it (exit 0). A message whose header block holds the line
# "X-Load-Check: slow" is passed only after a delay of $1 seconds (default
# 15), so that the check outlasts a keep-alive interval.
# Only the header block is read line by line; the rest goes to cat.
delay=${1:-15}
cr=$(printf '\r')
while IFS= read -r line; do
  case $line in
    "X-Load-Check: slow$cr")
      sleep "$delay"
      break
      ;;
    "$cr" | "")
      break
      ;;
  esac
done
exec cat >/dev/null

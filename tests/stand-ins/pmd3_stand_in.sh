#!/bin/sh
# A stand-in for the device tool. PMD3_STAND_IN chooses what it does when asked for its version.
case "${PMD3_STAND_IN:-version}" in
  version) echo "  4.14.6  " ;;
  stderr-only) echo "4.14.6 (on stderr)" >&2 ;;
  silent) ;;
  usage) echo "usage: pymobiledevice3 [OPTIONS] COMMAND" >&2; exit 2 ;;
  hang) sleep 30 ;;
esac

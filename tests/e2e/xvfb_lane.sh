#!/bin/sh
# xvfb-run probing from a lane's own first display number: two lanes never race for one display.
exec xvfb-run -n "${VLM_XVFB_SERVERNUM:-99}" "$@"

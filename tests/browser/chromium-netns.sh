#!/bin/sh
# Starts Debian's chromium inside the network namespace named by VANTA_NETNS, so the
# browser reaches the server where the lab runs it. Playwright talks to the browser
# over inherited pipes, which pass through ip netns exec unchanged.
exec ip netns exec "$VANTA_NETNS" /usr/bin/chromium "$@"

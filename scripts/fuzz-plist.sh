#!/usr/bin/env bash
# Fuzzes the property-list decoder: scripts/fuzz-plist.sh [seconds] (default 60).
# Kept for callers of old; scripts/fuzz.sh runs every target.
exec bash "$(dirname "$0")/fuzz.sh" plist "${1:-60}"

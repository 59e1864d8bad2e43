#!/usr/bin/env bash
# The Debian 12 suites this machine's apt fetches packages from, each with
# the mirror its sources name (a proxy or another mirror on CI machines),
# one "URI SUITE COMPONENT" line each, for sources lists of other systems
# or purposes to be made from:
#   tools/debian-mirrors.sh      nothing where the machine names none
set -euo pipefail
apt-get indextargets --format '$(REPO_URI) $(CODENAME) $(COMPONENT)' 'Created-By: Packages' 'Origin: Debian' \
    2>/dev/null | grep -E '^[^ ]+ bookworm(-[a-z]+)? ' | sort -u || true

#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Two rules for the library's sources, checked in the format job:
# - src/ neither throws nor catches: the one exception that may pass through
#   the library is the standard allocation failure, which no code of ours
#   raises (-fexceptions stays for it alone);
# - no header under src/ has the include path of a platform header: with
#   local_include_dirs: ["src"] first, as in Android.bp, "log/log.h" of ours
#   would shadow liblog's. The platform's folders cutils/ and android/ are
#   not used at all.
# Usage: check-sources.sh [ROOT]   (default: the checkout)
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/../.." && pwd)}
cd "$root"
status=0

# Comments and string literals are not code.
if grep -rnE '\b(throw|try|catch)\b' --include='*.cpp' --include='*.h' src |
   grep -vE '^[^:]+:[0-9]+:\s*//' | grep -vE '"[^"]*\b(throw|try|catch)\b[^"]*"'; then
  echo "check-sources: src/ must not throw, try or catch" >&2
  status=1
fi

platform_headers=(log/log.h log/log_main.h log/log_id.h log/log_read.h
                  log/log_time.h log/logprint.h log/event_tag_map.h
                  log/log_properties.h log/log_safetynet.h log/log_system.h
                  log/log_radio.h log/log_event_list.h log/uio.h)
while IFS= read -r header; do
  relative=${header#src/}
  case $relative in
    cutils/* | android/*)
      echo "check-sources: $header is in a platform include folder" >&2
      status=1
      ;;
  esac
  for platform in "${platform_headers[@]}"; do
    if [[ $relative == "$platform" ]]; then
      echo "check-sources: $header would shadow the platform's <$platform>" >&2
      status=1
    fi
  done
done < <(find src -name '*.h' | sort)
((status == 0)) && echo "check-sources: src/ has no throw, try or catch, and no platform header path"
exit $status

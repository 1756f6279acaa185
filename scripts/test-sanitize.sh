#!/usr/bin/env bash
# Runs the whole test suite under AddressSanitizer and UndefinedBehaviorSanitizer
# (preset sanitize), then the fuzzers of the option parser, the name split
# and the journal's JSON strings for a bounded time each (preset fuzz;
# DIAGTAP_FUZZ_SECONDS, 60 by default).
#
#   bash scripts/test-sanitize.sh              both
#   bash scripts/test-sanitize.sh fuzz         just the fuzzers
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/common.sh
bash scripts/install-deps.sh base fuzz

for part in "${@:-sanitize fuzz}"; do
  for part in $part; do
    case $part in
      sanitize) test_preset sanitize ;;
      fuzz)
        test_preset fuzz -DDIAGTAP_FUZZ_SECONDS="${DIAGTAP_FUZZ_SECONDS:-60}"
        ;;
      *)
        echo "test-sanitize: unknown part $part (sanitize, fuzz)" >&2
        exit 1
        ;;
    esac
  done
done

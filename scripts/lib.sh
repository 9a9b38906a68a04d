# What the scripts share; source it (". scripts/lib.sh"), do not run it.
#
#   calc EXPR       arithmetic on decimals (awk's), printed with 6 decimals
#   median V...     the median of the numbers given (of an even count, the
#                   lower of the two middle ones)
#   demo_keying     the demo's keying, as `chromasieve key` options: over the
#                   checkerboard with spill control and edge softening
#   everything_on   every stage that allocates, as `chromasieve key`
#                   options: DV pre-filter, spill+ at 0.5, edge softening
#                   (strength 0.6, radius 1), checkerboard; the benchmarks'
#                   case, as in tests/cases.h

calc() { awk "BEGIN { printf \"%.6f\n\", $1 }"; }

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

# shellcheck disable=SC2034 # used by the scripts that source this file
demo_keying=(--set check=checker --set bleed=spill --set tgfact=0.6 --set edgeblur=1 --set eblur=1.2 --set erad=2)
# shellcheck disable=SC2034
everything_on=(--set dv411=1 --set bleed=spill+ --set tgfact=0.5 --set edgeblur=1 --set eblur=0.6 --set erad=1
  --set check=checker)

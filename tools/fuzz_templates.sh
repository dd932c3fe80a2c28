#!/bin/sh
# Builds the template engine's libFuzzer harness with clang and runs it.
#
#   tools/fuzz_templates.sh [seconds] [work folder]
#
# Default: 600 seconds, work folder build/fuzz_templates (binary, corpus, findings). Needs
# clang-14 and libclang-rt-14-dev (scripts/setup installs them). The run stops at the first
# crash, sanitizer report or input that runs longer than 10 seconds, and saves it there.
set -eu
repo=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-600}
work=${2:-$repo/build/fuzz_templates}
mkdir -p "$work/corpus" "$work/findings"

# The engine's floor and the floor below it, as the build links them.
clang++-14 -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$repo/studio/src" "$repo"/studio/src/base/*.cpp "$repo"/studio/src/handlebars/*.cpp \
  "$repo/tools/fuzz/handlebars_fuzzer.cpp" -o "$work/handlebars_fuzzer"

# Seeds: one template of each construct, and a dictionary of the language's tokens.
seed() { printf '%s' "$2" > "$work/corpus/seed-$1"; }
seed if '{{#if a}}A{{else if b}}B{{else}}C{{/if}}'
seed each '<ul>
  {{#each l as |item i|}}
  <li>{{i}}: {{item}} {{@index}}{{#if @first}} first{{/if}} {{../a}}</li>
  {{/each}}
</ul>'
seed with '{{#with o as |x|}}{{x.a.b}}{{lookup this "c d"}}{{else}}none{{/with}}'
seed sections '{{#o}}{{a.b}}{{/o}}{{^e}}empty{{/e}}{{#t}}{{{b}}}{{/t}}{{{b}}}'
seed raw '{{{{raw}}}} {{x}} {{{{b}}}}{{/b}}{{{{/raw}}}}'
seed subexpression '{{lookup (lookup o "a") "b"}} {{#if (lookup o 1) includeZero=true}}y{{/if}} {{log a level="warn"}}'
seed whitespace '  {{~#each l~}}  {{this}}  {{~/each~}}
{{! comment }}
{{!-- {{long}} --}}
\{{escaped}} \\{{a}} {{[a b]}} {{"a b"}} {{@root.a}}'
seed partial '{{#> card x=1}}{{x}}{{/card}}{{> card}}'
seed inline '{{> p}}{{#*inline "p"}}<{{a}}>{{#each l}}
  {{> q this x=1}}
{{/each}}{{/inline}}{{#*inline "q"}}[{{> @partial-block}}]{{/inline}}{{#> q}}{{x}}{{/q}}{{#if t}}{{#*inline "p"}}{{> p}}{{/inline}}{{/if}}'
seed context "$(printf '{{#each this}}{{@key}}={{.}};{{/each}}\0{"x":[1,{"y":null}],"2":true}')"
cat > "$work/tokens.dict" <<'DICT'
"{{"
"}}"
"{{{"
"}}}"
"{{#"
"{{/"
"{{^"
"{{else"
"{{else if"
"{{~"
"~}}"
"{{!--"
"--}}"
"{{{{"
"}}}}"
"{{{{/"
"{{>"
"{{#>"
"{{#*inline \"p\"}}"
"{{/inline}}"
"{{> p}}"
"@partial-block"
" as |"
"|"
"../"
"this"
"@index"
"@key"
"@root"
"@first"
"@last"
"lookup"
"each"
"with"
"unless"
"log"
"includeZero=true"
"("
")"
"\\{{"
"\x0a"
DICT

cd "$work"
./handlebars_fuzzer -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
  -dict=tokens.dict -artifact_prefix=findings/ -print_final_stats=1 corpus

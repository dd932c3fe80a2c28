/*
 * Tests the template engine in two ways. A fixed table of templates and contexts is rendered by
 * our engine and by Handlebars.js, and difference() compares the pairs, so the table holds no
 * expected output. The other tests state what they expect themselves: error wording, escaping per
 * registry, replacing a template, and the bounds on nesting, steps and output size. They register
 * a template in a local TemplateRegistry and then render it by name. Syntax errors and too deep
 * nesting in the text come back from registration, while unknown names, runaway recursion and too
 * much work come back from rendering.
 */
#include "handlebars/handlebars.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "handlebars/handlebars_reference.h"

namespace velk::handlebars {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// One row of the comparison table. The expected output is absent because Handlebars.js supplies it
// at run time. The name only labels a failure, and a row that leaves out the last field runs with
// escaping on.
struct Case {
  const char* name;
  std::string text;     // the template
  const char* context;  // JSON text
  bool escape = true;   // false: escaping off here, {noEscape: true} in Handlebars.js
};

// Each case is rendered by our engine and by Handlebars.js 4.7.8; the outputs must be identical,
// and where Handlebars.js throws, our engine must fail too.
const std::vector<Case> kCases = {
    {"plain text", "Hello, world\n", "{}"},
    {"empty template", "", "{}"},
    {"blank template", "   \n  \n", "{}"},
    {"simple value", "Name: {{name}}!", R"({"name": "Velk"})"},
    {"escaped characters", "{{s}}", R"({"s": "& < > \" ' ` = done"})"},
    {"escaping off", "{{s}}", R"({"s": "& < > \" ' ` = done"})", false},
    {"triple stache never escapes", "{{{s}}}|{{& s}}", R"({"s": "<b>\"x\" & 'y'</b>"})"},
    {"missing values print nothing", "[{{missing}}][{{a.b.c}}][{{{missing}}}][{{a.x.y}}]", R"({"a": {}})"},
    {"nested paths", "{{a.b.c}} {{a/b/c}} {{a.[b].c}} {{this.a.b.c}} {{./a.b.c}}", R"({"a": {"b": {"c": "deep"}}})"},
    {"null inside a path", "[{{a.b}}][{{n.b}}][{{f.b}}][{{z.b}}]", R"({"a": null, "n": 5, "f": false, "z": 0})"},
    {"numbers as JavaScript prints them",
     "{{i}} {{f}} {{neg}} {{big}} {{small}} {{tiny}} {{sum}} {{third}} {{exp}} {{zero}} {{negzero}} {{huge}} {{max}}",
     R"({"i": 42, "f": 1.5, "neg": -7, "big": 1e21, "small": 1e-7, "tiny": 0.000001, "sum": 0.30000000000000004,
         "third": 0.3333333333333333, "exp": 123456789012345680000, "zero": 0, "negzero": -0.0,
         "huge": 1.7976931348623157e308, "max": 18446744073709551615})"},
    {"more numbers", "{{a}} {{b}} {{c}} {{d}} {{e}} {{f}} {{g}}",
     R"({"a": 9007199254740993, "b": 2.5e-5, "c": 1e300, "d": 5e-324, "e": -1.25e-10, "f": 100.0, "g": 123.456})"},
    {"booleans and null", "{{t}} {{f}} [{{n}}] {{{t}}}", R"({"t": true, "f": false, "n": null})"},
    {"arrays and objects print as JavaScript strings", "{{arr}} | {{obj}} | {{nested}} | [{{empty}}] | {{{arr}}}",
     R"({"arr": [1, "two", true, null, 1.5], "obj": {"a": 1}, "nested": [1, [2, [3, null]], {"k": "v"}], "empty": []})"},
    {"array printed with escaping", "{{arr}}", R"({"arr": ["<a>", "b&c"]})"},
    {"this and dot", "{{#each items}}{{this}},{{.}};{{/each}}", R"({"items": ["a", "b", 3]})"},
    {"index first last",
     "{{#each items}}{{@index}}:{{this}}{{#if @first}} first{{/if}}{{#if @last}} last{{/if}}\n{{/each}}",
     R"({"items": ["x", "y", "z"]})"},
    {"each over an object in JavaScript key order",
     "{{#each obj}}{{@key}}={{this}} ({{@index}}{{#if @first}},first{{/if}}{{#if @last}},last{{/if}})\n{{/each}}",
     R"({"obj": {"b": 1, "2": "two", "a": 3, "1": "one", "01": "zero-one", "4294967295": "big", "4294967294": "max"}})"},
    {"key of array items", "{{#each arr}}{{@key}}/{{@index}} {{/each}}", R"({"arr": ["a", "b"]})"},
    {"each else on empty array", "{{#each items}}x{{else}}none{{/each}}", R"({"items": []})"},
    {"each else on other values",
     "{{#each a}}x{{else}}A{{/each}}{{#each b}}x{{else}}B{{/each}}{{#each c}}x{{else}}C{{/each}}{{#each d}}x{{^}}D{{/each}}",
     R"({"a": {}, "c": "str", "d": 5})"},
    {"if truthiness", "{{#each vals}}{{#if this}}T{{else}}F{{/if}}{{/each}}",
     R"({"vals": [false, null, "", 0, -0.0, [], {}, "0", "false", 1, -1, 0.5, [0], " ", true, [[]]]})"},
    {"unless truthiness", "{{#each vals}}{{#unless this}}U{{else}}-{{/unless}}{{/each}}",
     R"({"vals": [false, null, "", 0, [], {}, "0", 1, [0]]})"},
    {"nested if else, both true",
     "{{#if a}}{{#if b}}ab{{else}}a!b{{/if}}{{else}}{{#unless b}}!a!b{{else}}!ab{{/unless}}{{/if}}",
     R"({"a": 1, "b": "yes"})"},
    {"nested if else, both false",
     "{{#if a}}{{#if b}}ab{{else}}a!b{{/if}}{{else}}{{#unless b}}!a!b{{else}}!ab{{/unless}}{{/if}}", "{}"},
    {"parent context", "{{#each items}}{{name}}@{{../site}} {{/each}}",
     R"({"site": "velk", "items": [{"name": "a"}, {"name": "b", "site": "own"}]})"},
    {"two levels up", "{{#each groups}}{{#each items}}{{../../title}}/{{../name}}/{{name}};{{/each}}{{/each}}",
     R"({"title": "T", "groups": [{"name": "g1", "items": [{"name": "i1"}, {"name": "i2"}]}, {"name": "g2", "items": [{"name": "i3"}]}]})"},
    {"if adds no context level", "{{#each items}}{{#if this}}{{../title}}{{/if}}{{/each}}",
     R"({"title": "T", "items": [1, 0, 2]})"},
    {"parent of top level is nothing", "[{{../x}}][{{..}}][{{../../x}}]", R"({"x": 1})"},
    {"loosely equal contexts share a level", "{{#each a}}{{#each ../a}}{{../this}};{{/each}}{{/each}}",
     R"({"a": [1, "1", true]})"},
    {"parent from each over object", "{{#each o}}{{@key}}:{{../name}}:{{this.v}} {{/each}}",
     R"({"name": "N", "o": {"x": {"v": 1}, "y": {"v": 2}}})"},
    {"root data", "{{#each items}}{{@root.title}}-{{this}} {{/each}}{{@root.title}}",
     R"({"title": "T", "items": ["a", "b"]})"},
    {"parent index", "{{#each rows}}{{#each this}}{{@../index}}.{{@index}}={{this}} {{/each}}{{/each}}",
     R"({"rows": [["a", "b"], ["c"]]})"},
    {"data paths stop at a falsy value", "{{@index.foo}}{{#each a}}{{@index.foo}},{{@first.x}};{{/each}}",
     R"({"a": [1, 2]})"},
    {"null items and the null context", "{{#each a}}[{{this}}|{{#if true}}{{this}}{{/if}}]{{/each}}",
     R"({"a": [null, 1]})"},
    {"standalone each lines", "<ul>\n  {{#each items}}\n  <li>{{this}}</li>\n  {{/each}}\n</ul>\n",
     R"({"items": ["one", "two"]})"},
    {"standalone if else lines, true", "<div>\n{{#if a}}\n  yes\n{{else}}\n  no\n{{/if}}\n</div>\n", R"({"a": true})"},
    {"standalone if else lines, false", "<div>\n{{#if a}}\n  yes\n{{else}}\n  no\n{{/if}}\n</div>\n", R"({"a": false})"},
    {"standalone caret else", "{{#if a}}\nA\n{{^}}\nB\n{{/if}}\n", "{}"},
    {"standalone comments", "line1\n  {{! a comment }}\nline2\n{{!-- long\ncomment --}}\nline3", "{}"},
    {"standalone at template start and end", "{{#if a}}\nA\n{{/if}}", R"({"a": 1})"},
    {"indented standalone at template edges", "  {{#if a}}\nA\n  {{/if}}  ", R"({"a": 1})"},
    {"not standalone with text on the line", "x {{#if a}}\nA\n{{/if}} y\n<p>{{#if a}}\nB\n{{/if}}</p>", R"({"a": 1})"},
    {"text after a close tag", "{{#if a}}\nx\n{{/if}} tail\n", R"({"a": 1})"},
    {"tabs around standalone tags", "\t{{#if a}}\t\n\tx\n\t{{/if}}\t\n", R"({"a": 1})"},
    {"nested standalone lines",
     "<ol>\n{{#each items}}\n  {{#if @first}}\n  <li class=\"first\">{{this}}</li>\n  {{else}}\n  <li>{{this}}</li>\n  {{/if}}\n{{/each}}\n</ol>\n",
     R"({"items": ["a", "b", "c"]})"},
    {"indented each", "  {{#each items}}\n    <li>{{.}}</li>\n  {{/each}}\n", R"({"items": [1, 2]})"},
    {"crlf lines", "<p>\r\n{{#if a}}\r\n  x\r\n{{/if}}\r\n</p>\r\n", R"({"a": 1})"},
    {"unicode white space counts as white space", "a\n\u00a0{{#if t}}\u3000\nb\n{{/if}}\n", R"({"t": true})"},
    {"tilde", "a  {{~name~}}  b\n  {{~#if t~}}  T  {{~else~}}  F  {{~/if~}}  end", R"({"name": "N", "t": true})"},
    {"tilde, false branch", "a  {{~#if t~}}  T  {{~else~}}  F  {{~/if~}}  end", R"({"t": false})"},
    {"tilde on one side", "a \n {{~name}} \n b \n {{name~}} \n c", R"({"name": "N"})"},
    {"tilde with triple stache", "[ {{~{name}~}} ]", R"({"name": "<N>"})"},
    {"tilde comment", "a \n {{~! c ~}} \n b {{~!-- d --~}} c", "{}"},
    {"tilde in each", "<ul>\n  {{~#each items~}}\n  <li>{{this}}</li>\n  {{~/each~}}\n</ul>", R"({"items": [1, 2]})"},
    {"else chain: first", "{{#if a}}A{{else if b}}B{{else unless c}}C{{else}}D{{/if}}", R"({"a": 1})"},
    {"else chain: second", "{{#if a}}A{{else if b}}B{{else unless c}}C{{else}}D{{/if}}", R"({"b": 1})"},
    {"else chain: third", "{{#if a}}A{{else if b}}B{{else unless c}}C{{else}}D{{/if}}", "{}"},
    {"else chain: last", "{{#if a}}A{{else if b}}B{{else unless c}}C{{else}}D{{/if}}", R"({"c": 1})"},
    {"else chain on lines",
     "<nav>\n{{#if is_hub}}\n  hub\n{{else if is_chat}}\n  chat\n{{else}}\n  other\n{{/if}}\n</nav>\n",
     R"({"is_chat": true})"},
    {"else chain with tilde", "{{#if a}}A {{else if b}}B {{else}}C {{~/if}}|", R"({"b": true})"},
    {"else chain with tilde, last branch", "{{#if a}}A {{else if b}}B {{else}}C {{~/if}}|", "{}"},
    {"else each chain", "{{#if a}}A{{else each list}}{{this}}{{else}}empty{{/if}}", R"({"list": [1, 2]})"},
    {"escaped mustaches", "\\{{name}} is {{name}} and \\\\{{name}} \\{{#if}}", R"({"name": "N"})"},
    {"bracket segments and literal names",
     "{{[foo bar]}} {{\"foo bar\"}} {{'foo bar'}} {{[0]}} {{arr.[1]}} {{arr.length}} {{true}} {{1.50}}",
     R"({"foo bar": "FB", "0": "zero", "arr": ["a", "b"], "true": "T", "1.5": "num"})"},
    {"string length and characters", "{{str.length}} {{str.[1]}} {{str.[4]}} [{{str.[9]}}]", R"({"str": "h€llo😀"})"},
    {"literal arguments",
     "{{#if true}}t{{/if}}{{#if 0}}z{{else}}nz{{/if}}{{#if \"\"}}e{{else}}ne{{/if}}{{#if null}}n{{/if}}"
     "{{#unless undefined}}u{{/unless}}{{#each \"abc\"}}x{{else}}s{{/each}}{{#if -1.5}}m{{/if}}",
     "{}"},
    {"nested object fields in each",
     "{{#each people}}{{name.first}} {{name.last}} ({{age}}){{#unless @last}}, {{/unless}}{{/each}}",
     R"({"people": [{"name": {"first": "Ada", "last": "L"}, "age": 36}, {"name": {"first": "Alan", "last": "T"}, "age": 41}]})"},
    {"this.name and ./name", "{{#each items}}{{this.name}}|{{./name}}|{{name}};{{/each}}",
     R"({"items": [{"name": "a"}, {"name": "b"}]})"},
    {"root in if", "{{#if x}}{{@root.x}}{{/if}}", R"({"x": "X"})"},
    {"white space inside mustaches", "{{  name  }}|{{~ name ~}}|{{{ name }}}|{{# if  name }}y{{/ if }}", R"({"name": "N"})"},
    {"long comment holding braces", "{{!-- has }} inside --}}ok{{! short }}", "{}"},
    {"prototype names are not values", "{{constructor}}|{{toString}}|{{__proto__}}|{{hasOwnProperty}}|{{length}}", "{}"},
    {"unicode", "{{greet}}, {{name}}! ✓ {{emoji}}", R"({"greet": "Grüße", "name": "Zoë <ü>", "emoji": "😀 & 🚀"})"},
    {"unicode escaping off", "{{greet}}, {{name}}!", R"({"greet": "Grüße", "name": "Zoë <ü>"})", false},
    {"keys needing escapes", "{{#each o}}{{@key}}={{this}};{{/each}}", R"({"o": {"a&b": "<x>", "c\"d": "'y'"}})"},
    {"keys needing escapes, escaping off", "{{#each o}}{{@key}}={{this}};{{/each}}", R"({"o": {"a&b": "<x>"}})", false},
    {"object with a falsy toHTML", "{{x}}", R"({"x": {"toHTML": 0}})"},
    {"object with toHTML, escaping off", "{{x}}", R"({"x": {"toHTML": "a"}})", false},
    {"deep nesting",
     "{{#each a}}{{#each b}}{{#each c}}{{#if d}}{{#unless e}}{{#each f}}{{@root.r}}{{../../../../n}}{{this}}"
     "{{/each}}{{/unless}}{{/if}}{{/each}}{{/each}}{{/each}}",
     R"({"r": "R", "a": [{"n": "N", "b": [{"c": [{"d": 1, "f": [1, 2]}]}]}]})"},
    // A program is one JavaScript sum of its parts, so unescaped numbers add up until text joins.
    {"unescaped numbers and booleans add up",
     "{{{a}}}{{{b}}}{{{t}}} {{{a}}}{{#if t}}{{{b}}}{{/if}}|{{#if t}}{{{a}}}{{/if}}{{{b}}}|{{{a}}}{{{missing}}}{{{b}}}"
     "|{{{a}}}{{#if f}}x{{/if}}{{{b}}}|{{#each e}}{{else}}{{{a}}}{{/each}}{{{b}}}",
     R"({"a": 1, "b": 2.5, "t": true, "f": false, "e": []})"},
    {"numbers add up with escaping off", "{{a}}{{b}}{{t}}|{{#each l}}{{@index}}{{@index}}{{this}} {{/each}}",
     R"({"a": 1, "b": 2, "t": false, "l": [5, 6]})", false},
    {"page composition",
     "{{head}}\n<main class=\"{{cls}}\">{{content}}</main>\n{{end}}",
     R"({"is_home": true, "cls": "a\"b", "head": "<head><title>Velk &amp; co</title></head>", "end": "</body>"})", false},
    {"page head",
     "<head>\n  <title>{{title}}</title>\n  {{#if is_hub}}\n  <link rel=\"stylesheet\" href=\"/static/css/hub.css\">\n"
     "  {{/if}}\n  {{#if is_chat}}\n  <script src=\"/static/js/chat.js\"></script>\n  {{/if}}\n</head>\n"
     "<div class=\"tags\">\n  {{#each tags}}\n  <div class=\"chip\" onclick=\"search_tag('{{this}}')\">{{this}}</div>\n"
     "  {{/each}}\n</div>\n<div class=\"publishers\">\n  {{#each publishers}}\n"
     "  <div class=\"chip\" onclick=\"search_string('{{this}}')\"><img src=\"{{../hub_url}}/static/img/users/{{this}}.png\">"
     "{{this}}</div>\n  {{/each}}\n</div>\n",
     R"({"title": "Velk Studio | Hub", "is_hub": true, "hub_url": "https://hub.example/?a=1&b=2",
         "tags": ["llm", "mixture of experts", "8x7B", "a'b"], "publishers": ["meta", "o'neil & co"]})"},
    // The rest of the language: built-in helpers, hash arguments, subexpressions, block
    // parameters, sections on plain values, raw blocks and partial blocks.
    {"with and else", "{{#with x}}{{a}}/{{../top}}{{else}}none{{/with}}|{{#with y}}{{a}}{{else}}none{{/with}}",
     R"({"x": {"a": 1}, "top": "T"})"},
    {"with on empty values", "{{#with e}}E{{else}}-{{/with}}{{#with z}}Z{{else}}-{{/with}}{{#with s}}[{{this}}]{{/with}}",
     R"({"e": [], "z": 0, "s": ""})"},
    {"with block parameter", "{{#with x as |y|}}{{y.a}}{{a}}{{/with}}", R"({"x": {"a": 1}})"},
    {"lookup", "{{lookup tags 1}} {{lookup this \"key\"}} [{{lookup tags 9}}] {{lookup s 0}} {{lookup tags \"length\"}}",
     R"({"tags": ["a", "<b>"], "key": "K", "s": "xyz"})"},
    {"lookup on falsy values and odd keys", "[{{lookup z 1}}][{{lookup n 1}}][{{lookup o true}}][{{lookup o null}}][{{lookup o 1.5}}]",
     R"({"z": 0, "n": null, "o": {"true": "T", "null": "N", "1.5": "F"}})"},
    {"lookup by a parent's key", "{{#each order}}{{lookup ../names this}};{{/each}}",
     R"({"order": ["b", "a", "c"], "names": {"a": "Ada", "b": "Bo"}})"},
    {"log prints nothing", "[{{log x}}][{{log x y level=\"warn\"}}]{{#log x}}body{{/log}}", R"({"x": 1, "y": [2]})"},
    {"each block parameters", "{{#each tags as |t i|}}{{i}}:{{t}} {{/each}}{{#each o as |v k|}}{{k}}={{v}} {{/each}}",
     R"({"tags": ["a", "b"], "o": {"x": 1, "y": 2}})"},
    {"block parameters seen from inner blocks",
     "{{#each rows as |row r|}}{{#each row as |cell c|}}{{r}}.{{c}}={{cell}}{{#if cell}}!{{row.length}}{{/if}} {{/each}}{{/each}}",
     R"({"rows": [[1, 0], [2]]})"},
    {"block parameter shadows a data name", "{{#each a as |index|}}{{@index}}{{index}} {{/each}}", R"({"a": ["x", "y"]})"},
    {"hash includeZero", "{{#if z includeZero=true}}yes{{else}}no{{/if}} {{#if z}}yes{{else}}no{{/if}} {{#unless z includeZero=true}}u{{/unless}}",
     R"({"z": 0})"},
    {"subexpressions", "{{#if (lookup flags \"on\")}}on{{/if}} {{lookup (lookup o \"inner\") \"k\"}} {{#each (lookup o \"list\")}}{{this}}{{/each}}",
     R"({"flags": {"on": true}, "o": {"inner": {"k": "deep"}, "list": [1, 2]}})"},
    {"sections on plain values",
     "{{#o}}[{{k}}]{{/o}}{{#a}}<{{.}}{{@index}}>{{/a}}{{#t}}T{{/t}}{{#f}}F{{/f}}{{#m}}M{{/m}}{{#e}}E{{else}}e{{/e}}{{#s}}({{this}}){{/s}}{{#z}}<{{this}}>{{/z}}",
     R"({"o": {"k": 1}, "a": [1, 2], "t": true, "f": false, "e": [], "s": "str", "z": 0})"},
    {"inverted sections", "{{^o}}O{{/o}}{{^a}}A{{/a}}{{^e}}E{{/e}}{{^t}}T{{/t}}{{^f}}F{{/f}}{{^m}}M{{/m}}{{^n}}N{{else}}n{{/n}}",
     R"({"o": {"k": 1}, "a": [1, 2], "t": true, "f": false, "e": [], "n": null})"},
    {"inverted helpers", "{{^if t}}no{{else}}yes{{/if}}{{^each e}}empty{{/each}}", R"({"t": true, "e": []})"},
    {"standalone sections", "<ul>\n  {{#items}}\n  <li>{{name}}</li>\n  {{/items}}\n  {{^items}}\n  none\n  {{/items}}\n</ul>\n",
     R"({"items": [{"name": "a"}, {"name": "b"}]})"},
    {"section on a string starts a string sum", "{{#t}}{{{one}}}{{/t}}{{{two}}}|{{#if t}}{{{one}}}{{/if}}{{{two}}}",
     R"({"t": true, "one": 1, "two": 2})"},
    {"raw block", "{{{{raw}}}} {{not parsed}} {{{{/raw}}}}|{{{{if t}}}}{{x}}{{{{/if}}}}|{{{{raw}}}}{{{{inner}}}}x{{{{/inner}}}}{{{{/raw}}}}",
     R"({"raw": true, "t": 1, "x": 2})"},
    {"raw block on a missing value", "[{{{{raw}}}}{{x}}{{{{/raw}}}}]", "{}"},
    {"literal segments", "{{[a b]}} {{\"a b\"}} {{o.[c d].e}} {{#with o}}{{[c d].e}}{{/with}}",
     R"({"a b": "AB", "o": {"c d": {"e": "E"}}})"},
    {"helper names in other places", "[{{foo a=1}}][{{#foo a=1}}x{{/foo}}][{{this.log 1}}][{{@log}}]", "{}"},
    {"partial block renders its fallback", "{{#> card x=1}}fallback {{x}} {{y}}{{/card}}", R"({"x": "X", "y": "Y"})"},
    {"escaped mustaches and raw text", "\\{{#if}} \\{{{x}}} {{{{raw}}}}\\{{x}}{{{{/raw}}}}", R"({"raw": true})"},
    {"whitespace control with helpers", "a {{~lookup o \"k\"~}} b\n{{~#with o~}}\n  {{k}}\n{{~/with~}}\n c", R"({"o": {"k": "K"}})"},
    // Inline partials: a program defines its own as it starts, for itself, the programs within it
    // and the partials called from them.
    {"inline partial defined and called", "{{#*inline \"p\"}}<b>{{name}}</b>{{/inline}}{{> p}} and {{> p}}", R"({"name": "N"})"},
    {"inline partial called before its definition", "{{> p}}|{{#*inline \"p\"}}P{{x}}{{/inline}}", R"({"x": 1})"},
    {"inline partial defined in each", "{{#each l}}{{#*inline \"p\"}}[{{@index}}:{{.}}]{{/inline}}{{> p}}{{/each}}",
     R"({"l": ["a", "b"]})"},
    {"inline partial of an inner block wins there",
     "{{#*inline \"p\"}}outer{{/inline}}{{#if t}}{{#*inline \"p\"}}inner{{/inline}}{{> p}}{{/if}}|{{> p}}", R"({"t": true})"},
    {"later inline partial of a name wins", "{{#*inline \"p\"}}1{{/inline}}{{#*inline \"p\"}}2{{/inline}}{{> p}}", "{}"},
    {"inline partial in the branch that runs", "{{#if t}}{{> p}}{{else}}{{#*inline \"p\"}}E{{/inline}}{{> p}}{{/if}}",
     R"({"t": false})"},
    {"partial sees the partials defined where it is called",
     "{{#*inline \"a\"}}({{> b}}){{/inline}}{{#each l}}{{#*inline \"b\"}}b{{.}}{{/inline}}{{> a}}{{/each}}", R"({"l": [1, 2]})"},
    {"partial context and hash arguments",
     "{{#*inline \"p\"}}[{{x}}|{{a}}]{{/inline}}{{> p x=1}}{{> p o}}{{> p o x=2}}{{> p s x=2}}{{> p n}}{{> p missing}}"
     "{{> p (lookup . \"o\") x=(lookup o \"a\")}}",
     R"({"a": "A", "o": {"a": "oa"}, "s": "str", "n": null})"},
    {"partial climbs ../ from where it is defined",
     "{{#with o}}{{#*inline \"p\"}}{{../a}}{{a}}{{/inline}}{{#with i}}{{> p}}{{/with}}{{/with}}{{#*inline \"q\"}}[{{../a}}]{{/inline}}{{> q}}",
     R"({"a": "A", "o": {"a": "oa", "i": {"a": "ia"}}})"},
    {"partial data is the caller's",
     "{{#*inline \"p\"}}{{@root.r}}{{@index}}{{@../index}} {{/inline}}{{#each l}}{{#each ../l}}{{> p}}{{/each}}{{/each}}",
     R"({"r": "R", "l": [1, 2]})"},
    {"recursive partial over a tree", "{{#*inline \"t\"}}{{name}}{{#each children}}({{> t}}){{/each}}{{/inline}}{{> t}}",
     R"({"name": "r", "children": [{"name": "a", "children": [{"name": "b", "children": []}]}, {"name": "c"}]})"},
    {"standalone partial call indents each line",
     "<ul>\n  {{#*inline \"item\"}}\n  <li>{{.}}</li>\n  {{/inline}}\n  {{#each l}}\n    {{> item}}\n  {{/each}}\n</ul>\n",
     R"({"l": ["a", "b"]})"},
    {"indentation of nested partials adds up",
     "{{#*inline \"row\"}}\n<tr>\n  {{> cell}}\n</tr>\n{{/inline}}\n{{#*inline \"cell\"}}\n<td>{{v}}</td>\n{{/inline}}\n"
     "<table>\n  {{> row}}\n</table>\n",
     R"({"v": 1})"},
    {"indentation with tabs, crlf and empty lines", "x\n\t {{> p}} \r\ny{{#*inline \"p\"}}a\r\n\r\nb\n{{/inline}}", "{}"},
    {"partial calls with text on the line are not indented", "{{#*inline \"p\"}}a\nb\n{{/inline}}x {{> p}}\n  {{> p}} y\n", "{}"},
    {"partial call first in the template", "  {{> p}}\n{{#*inline \"p\"}}a\nb{{/inline}}", "{}"},
    {"standalone inline partial lines", "  {{#*inline \"p\"}}  \nA\n  {{/inline}}  \nB{{> p}}\n{{#if t}}\n  {{> p}}\n{{/if}}\n",
     R"({"t": 1})"},
    {"tilde around inline partials and calls", "a  {{~#*inline \"p\"~}}  P  {{~/inline~}}  b {{~> p~}}  c\n  {{~> p}}\n", "{}"},
    {"partials escape as their template", "{{#*inline \"p\"}}{{s}}|{{{s}}}{{/inline}}{{> p}}", R"({"s": "<&\"'>"})"},
    {"partials escape as their template, escaping off", "{{#*inline \"p\"}}{{s}}|{{{s}}}{{/inline}}{{> p}}",
     R"({"s": "<&\"'>"})", false},
    {"unescaped numbers add up across partials", "{{#*inline \"p\"}}{{{a}}}{{/inline}}{{{a}}}{{> p}}|{{> p}}{{> p}}x",
     R"({"a": 1})"},
    {"partial block with an inline partial", "{{#*inline \"layout\"}}<{{> @partial-block}}>{{/inline}}{{#> layout}}in {{a}}{{/layout}}",
     R"({"a": 1})"},
    {"partial blocks within partial blocks",
     "{{#*inline \"a\"}}A({{> @partial-block}}){{/inline}}{{#*inline \"b\"}}B({{#> a}}{{> @partial-block}}{{/a}}){{/inline}}"
     "{{#> b}}core{{/b}}",
     "{}"},
    {"@partial-block in each", "{{#*inline \"l\"}}<{{#each items}}{{> @partial-block}}{{/each}}>{{/inline}}{{#> l items=xs}}[{{.}}{{@index}}{{@../index}}]{{/l}}",
     R"({"xs": [1, 2]})"},
    {"partial block fallback data", "{{#each a}}{{#> card}}{{@../index}}{{@index}}{{/card}}{{/each}}", R"({"a": [1, 2]})"},
    {"dynamic partial names an inline partial", "{{> (lookup . \"n\")}}{{#*inline \"q\"}}Q{{/inline}}", R"({"n": "q"})"},
    // Handlebars.js throws for these; our engine must fail as well.
    {"object that cannot be printed", "{{x}}", R"({"x": {"toString": 1}})"},
    {"object with toHTML", "{{x}}", R"({"x": {"toHTML": "a"}})"},
    {"unclosed block", "{{#if a}}x", R"({"a": 1})"},
    {"mismatched close", "{{#if a}}x{{/unless}}", R"({"a": 1})"},
    {"four closing braces", "{{x}}}", R"({"x": 1})"},
    {"tilde inside triple close", "{{{x~}}}", R"({"x": 1})"},
    {"else outside a block", "a{{else}}b", "{}"},
    {"this after a name", "{{foo.this}}", "{}"},
    {"number as a path segment", "{{items.1}}", R"({"items": [1, 2]})"},
    {"unknown helper", "{{foo 1}}", "{}"},
    {"unknown block helper", "{{#foo bar}}x{{/foo}}", "{}"},
    {"unknown helper in a subexpression", "{{#if (foo 1)}}x{{/if}}", "{}"},
    {"unknown partial", "{{> foo}}", "{}"},
    {"hooks are not helpers", "{{helperMissing}}", "{}"},
    {"unknown dynamic partial", "{{> (lookup . \"p\")}}", R"({"p": "card"})"},
    {"if without an argument", "{{#if}}x{{/if}}", "{}"},
    {"if as a value", "{{if t}}", R"({"t": 1})"},
    {"each with two arguments", "{{#each a b}}x{{/each}}", R"({"a": [1], "b": 1})"},
    {"block parameter a helper did not give", "{{#if t as |x|}}{{x}}{{/if}}", R"({"t": 1})"},
    {"value called as a helper", "{{name 1}}", R"({"name": "N"})"},
    {"unclosed raw block", "{{{{raw}}}}x", R"({"raw": true})"},
    {"inline partial outside its block", "{{#each l}}{{#*inline \"p\"}}x{{/inline}}{{/each}}{{> p}}", R"({"l": [1]})"},
    {"partial calling itself", "{{#*inline \"p\"}}x{{#with this}}{{> p}}{{/with}}{{/inline}}{{> p}}", "{}"},
    {"partials calling each other", "{{#*inline \"a\"}}{{> b}}{{/inline}}{{#*inline \"b\"}}{{> a}}{{/inline}}{{> a}}", "{}"},
    {"number from a standalone partial call", "{{#*inline \"p\"}}{{{a}}}{{/inline}}\n  {{> p}}\n", R"({"a": 1})"},
    {"@partial-block outside a partial", "{{#> p}}{{> @partial-block}}{{/p}}", "{}"},
    {"else in an inline partial", "{{#*inline \"p\"}}a{{else}}b{{/inline}}", "{}"},
    {"other decorators", "{{* foo}}", "{}"},
    {"other decorator blocks", "{{#* foo}}x{{/foo}}", "{}"},
};

// Each case is rendered by our engine and by Handlebars.js 4.7.8; the outputs must be identical,
// and where Handlebars.js throws, our engine must fail too, with its text for an unknown helper
// or partial.
TEST(HandlebarsDifferential, RendersLikeHandlebarsJs) {
  // Index i ties kCases, cases and the reference results together, so rows are copied in table
  // order and none may be skipped.
  std::vector<testing::RenderCase> cases;
  for (const Case& c : kCases) cases.push_back({c.text, TemplateContext::parse(c.context), c.escape});
  // render_reference() starts node once per call, so the whole table goes in one call. Inside the
  // loop it would start a process for each row.
  const auto reference = testing::render_reference(cases);
  // This has to be an assertion rather than an expectation: when node cannot run, the list is
  // empty and the loop would read past its end.
  ASSERT_EQ(reference.size(), kCases.size());
  std::size_t errors_expected = 0;
  for (std::size_t i = 0; i < kCases.size(); ++i) {
    SCOPED_TRACE(kCases[i].name);
    // Counts what Handlebars.js refuses, whatever our engine made of the same row, because the
    // check after the loop is about the reference run itself.
    if (!reference[i].output) ++errors_expected;
    // Agreement is an empty string. On a failure gtest therefore prints the text from
    // difference(), which holds both outputs or the error of the side that failed.
    EXPECT_EQ(testing::difference(testing::render_ours(cases[i]), reference[i]), "") << "template: " << kCases[i].text;
  }
  // The table's last cases are the ones Handlebars.js refuses; a broken reference run would
  // show up as many more.
  EXPECT_EQ(errors_expected, 29u);
}

// An unknown helper or partial fails rendering with Handlebars.js's own words.
TEST(HandlebarsRender, UnknownHelperAndPartialNameThemselves) {
  // In the second row the whole dotted path is named, not its last part. In the third, (bar) has
  // no arguments and passes as a missing value, so the message is about baz, which has one. In the
  // last, the name comes from the context: p holds "side", and the message gives the value looked
  // up, not the expression.
  const std::pair<std::string, std::string> kTable[] = {
      {"{{foo 1}}", "Missing helper: \"foo\""},
      {"{{#a.b c}}x{{/a.b}}", "Missing helper: \"a.b\""},
      {"{{lookup (bar) (baz 1)}}", "Missing helper: \"baz\""},
      {"{{> card}}", "The partial card could not be found"},
      {"{{> (lookup . \"p\")}}", "The partial side could not be found"},
  };
  for (const auto& [text, message] : kTable) {
    SCOPED_TRACE(text);
    TemplateRegistry registry;
    // Registration has to succeed here. Helper and partial names are resolved while rendering, so
    // a template that uses an unknown one still compiles.
    ASSERT_TRUE(registry.register_template("page", text).ok());
    // Only the last row reads p; the other rows would fail in the same way with an empty context.
    const auto rendered = registry.render("page", {{"p", "side"}});
    ASSERT_FALSE(rendered.ok());
    // The engine puts the template's name in front and keeps the Handlebars.js text after it.
    // difference() relies on that form, as it looks for ": " and the reference text at the end of
    // our error.
    EXPECT_EQ(rendered.error(), "template 'page': " + message);
  }
}

// The standard escaping, character by character, in a registry with escaping on and off.
TEST(HandlebarsEscaping, EscapesExactlyTheSevenCharacters) {
  // Pairs of raw and escaped text. The first seven rows are the characters that change; the last
  // four must come out as they went in, among them the slash, the backslash and a letter outside
  // ASCII.
  const std::pair<std::string, std::string> kTable[] = {
      {"&", "&amp;"}, {"<", "&lt;"}, {">", "&gt;"}, {"\"", "&quot;"}, {"'", "&#x27;"}, {"`", "&#x60;"}, {"=", "&#x3D;"},
      {"/", "/"},     {"\\", "\\"},  {"a b", "a b"}, {"é", "é"},
  };
  // No call to set_escaping() for this one, so the checks below also show that a new registry
  // escapes by default.
  TemplateRegistry on;
  TemplateRegistry off;
  off.set_escaping(false);
  // Both registries get the same two templates, so a difference in their output can come only from
  // the escaping switch.
  for (auto* registry : {&on, &off}) {
    ASSERT_TRUE(registry->register_template("double", "{{v}}").ok());
    ASSERT_TRUE(registry->register_template("triple", "{{{v}}}").ok());
  }
  // Of the four combinations, only the double mustache in the escaping registry changes the value.
  // For "<" that one gives "&lt;", while the triple mustache there and both forms in the other
  // registry give "<".
  for (const auto& [raw, escaped] : kTable) {
    SCOPED_TRACE(raw);
    const TemplateContext context = {{"v", raw}};
    // The function is checked directly against the same table as the templates, so the two ways to
    // escape cannot drift apart unnoticed.
    EXPECT_EQ(escape_html(raw), escaped);
    EXPECT_EQ(*on.render("double", context), escaped);
    EXPECT_EQ(*on.render("triple", context), raw);
    EXPECT_EQ(*off.render("double", context), raw);
    EXPECT_EQ(*off.render("triple", context), raw);
  }
  // All seven characters in one string, to show that output is not escaped a second time: "<"
  // becomes "&lt;" and not "&amp;lt;", while an ampersand from the input becomes "&amp;" once.
  EXPECT_EQ(escape_html("<a href=\"x?a=1&b='2'\">`</a>"),
            "&lt;a href&#x3D;&quot;x?a&#x3D;1&amp;b&#x3D;&#x27;2&#x27;&quot;&gt;&#x60;&lt;/a&gt;");
}

// A value printed through an escaping registry is escaped; the same value placed in a page
// rendered by a registry with escaping off passes unchanged, as the page shell needs.
TEST(HandlebarsRegistry, EscapingIsPerRegistry) {
  // Keeps the default, so the title is escaped when the head is rendered. This is the first of two
  // steps: its output becomes a value for the page registry below.
  TemplateRegistry head;
  ASSERT_TRUE(head.register_template("head", "<title>{{title}}</title>").ok());
  TemplateRegistry page;
  page.set_escaping(false);
  // With escaping on, the plain {{head}} in this template would turn the finished <title> tag into
  // visible text starting with "&lt;title&gt;".
  ASSERT_TRUE(page.register_template("template", "{{head}}<p>{{note}}</p>").ok());

  // The title and the note further down hold the same raw text, so the final page shows side by
  // side what each registry does with it.
  const auto head_html = head.render("head", {{"title", "Tom & \"Jerry\""}});
  ASSERT_TRUE(head_html.ok()) << head_html.error();
  EXPECT_EQ(*head_html, "<title>Tom &amp; &quot;Jerry&quot;</title>");
  // The rendered head is passed on as an ordinary string, with nothing to mark it as HTML. A
  // registry with escaping off leaves it to the caller to escape its values beforehand.
  const auto html = page.render("template", {{"head", *head_html}, {"note", "Tom & \"Jerry\""}});
  ASSERT_TRUE(html.ok()) << html.error();
  // The title keeps its single round of escaping from the first step. The note went only through
  // the page registry, so its ampersand and quotes stand as they were given.
  EXPECT_EQ(*html, "<title>Tom &amp; &quot;Jerry&quot;</title><p>Tom & \"Jerry\"</p>");
}

// A template "a" is registered first, so the error for "b" is about that name and not about an
// empty registry. The failure comes back as a result, which the caller has to check before using
// the output.
TEST(HandlebarsRegistry, UnknownTemplateIsAnError) {
  TemplateRegistry registry;
  ASSERT_TRUE(registry.register_template("a", "x").ok());
  const auto rendered = registry.render("b", TemplateContext::object());
  ASSERT_FALSE(rendered.ok());
  // Only the quoted name is checked, so the rest of the message may be reworded without touching
  // this test.
  EXPECT_NE(rendered.error().find("'b'"), std::string::npos);
}

// Registering under a name that exists replaces its template, but only if the new text compiles. A
// caller can thus try an edited template and go on serving the earlier one when it is refused.
TEST(HandlebarsRegistry, FailedRegistrationKeepsTheEarlierTemplate) {
  TemplateRegistry registry;
  ASSERT_TRUE(registry.register_template("t", "old {{x}}").ok());
  // The block is never closed, so the text fails to compile and the registry must stay as it was.
  EXPECT_FALSE(registry.register_template("t", "{{#if x}}").ok());
  // Rendering is what proves it: an entry removed or half replaced by the failed attempt would
  // give an error or other text instead of "old 1".
  EXPECT_EQ(*registry.render("t", {{"x", 1}}), "old 1");
  // The refusal leaves nothing behind that blocks the name, and a correct text then takes the
  // place of the old one.
  ASSERT_TRUE(registry.register_template("t", "new {{x}}").ok());
  EXPECT_EQ(*registry.render("t", {{"x", 1}}), "new 1");
}

// A template that must be refused, with a piece of the message it must give. The text is a
// std::string because one row holds a NUL byte, at which a plain C string would end.
struct CompileError {
  std::string text;
  const char* message_part;
};

// A template is checked in full when it is registered, so these errors appear without a render
// call and without a context.
TEST(HandlebarsCompile, RefusesBrokenAndUnsupportedTemplates) {
  // In the fourth row a number is closed by a string: both show as 1 in the message, yet they are
  // not the same name. The row with two text lines checks that the error gives the line of the
  // fault, here 2. The last two rows hold input that is refused whatever the template says: a byte
  // that cannot occur in UTF-8, and a NUL.
  const CompileError kErrors[] = {
      {"{{#if a}}x", "never closed"},
      {"{{#each items}}{{#if a}}x{{/each}}", "doesn't match"},
      {"{{#if a}}x{{/unless}}", "if doesn't match unless"},
      {"{{#1}}x{{/\"1\"}}", "1 doesn't match 1"},
      {"{{{{raw}}}}x{{{{/other}}}}", "raw doesn't match other"},
      {"{{{{raw}}}}x", "unclosed raw block"},
      {"{{name ", "unclosed {{"},
      {"{{!-- x", "unclosed comment"},
      {"{{! x", "unclosed comment"},
      {"a{{else}}b", "outside a block"},
      {"a{{/if}}", "without an open block"},
      {"{{^a}}x{{else if b}}y{{/a}}", "unexpected"},
      {"{{a as |b|}}", "unexpected"},
      {"{{#each a as ||}}x{{/each}}", "unexpected"},
      {"{{foo a=1 b}}", "unexpected"},
      {"{{(foo)}}", "unexpected"},
      {"{{> a b c}}", "Unsupported number of partial arguments: 2"},
      {"{{* decorator}}", "decorator"},
      {"{{#* other \"x\"}}y{{/other}}", "decorator blocks {{#*other}} are not supported"},
      {"{{#*inline x}}y{{/inline}}", "one argument"},
      {"{{#*inline \"x\" y=1}}y{{/inline}}", "one argument"},
      {"{{#*inline \"x\"}}y{{else}}z{{/inline}}", "cannot have {{else}}"},
      {"{{#*inline \"x\"}}y", "never closed"},
      {"{{a.this}}", "Invalid path: a.this"},
      {"{{a b}", "unexpected character"},
      {"line one\nline two {{#if a}}x{{/each}}", "line 2"},
      {"text\xff", "UTF-8"},
      {"a"s + '\0' + "b", "NUL"},
  };
  for (const auto& [text, message_part] : kErrors) {
    SCOPED_TRACE(text);
    // A registry per row keeps the rows apart, so no result depends on what an earlier one left
    // under the name "t".
    TemplateRegistry registry;
    const auto added = registry.register_template("t", text);
    // Stops before error() is read on a result that holds no error.
    ASSERT_FALSE(added.ok());
    // A search for a part, not a comparison of the whole, since messages also carry details such
    // as the position. The full message is printed when the part is not found.
    EXPECT_NE(added.error().find(message_part), std::string::npos) << added.error();
  }
}

// Wraps middle in depth copies of open and close. nested(2, "{{#if a}}", "x", "{{/if}}") gives
// "{{#if a}}{{#if a}}x{{/if}}{{/if}}", and a depth of 0 gives middle alone.
std::string nested(int depth, std::string_view open, std::string_view middle, std::string_view close) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += middle;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// Nesting far deeper than any page renders; one level more is refused with a clear message.
TEST(HandlebarsCompile, CapsBlockNesting) {
  constexpr int kMax = TemplateRegistry::kMaxNesting;
  // Keeps the limit from being lowered below 1000. Raising it compiles, but the messages expected
  // in this file spell out 1000 and have to follow.
  static_assert(kMax >= 1000);
  // One way to nest, with the output expected at exactly kMax levels. Opening tags are repeated
  // before the middle and closing tags after it.
  struct Deep {
    std::string open, middle, close, expected;
  };
  // The each shape prints "1x" because l has one item, so each level loops once. Its item is 1 on
  // every level, and loosely equal contexts share a level, so a single ../ from the innermost loop
  // already reaches the root, where a is "x". The last shape is only a marker for the
  // subexpression branch below.
  const Deep kShapes[] = {
      {"{{#if a}}", "{{a}}", "{{/if}}", "x"},
      {"{{#with this}}", "{{a}}", "{{/with}}", "x"},
      {"{{#each @root.l as |v|}}", "{{v}}{{../a}}", "{{/each}}", "1x"},
      {"{{#t}}", "{{a}}", "{{/t}}", "x"},
      {"{{lookup ", "", "", ""},
  };
  // The value of l is an array with one item, which keeps the each shape at one pass per level.
  // Two items would double the passes with each level and never finish at this depth.
  const TemplateContext context = {{"a", "x"}, {"t", true}, {"o", {{"a", {{"a", "x"}}}}}, {"l", {1}}};
  for (const Deep& shape : kShapes) {
    SCOPED_TRACE(shape.open);
    const std::string& open = shape.open;
    const std::string& close = shape.close;
    // Subexpressions nest inside one tag and need an argument before each closing parenthesis, so
    // this shape gets its own builder instead of nested().
    if (open == "{{lookup ") {
      // Subexpressions: {{lookup (lookup (... o "a") ...) "a"}}, soon on missing values.
      const auto chain = [](int sexprs) {
        // With sexprs = 2 this builds {{lookup (lookup (lookup o "a") "a") "a"}}: two
        // subexpressions inside the outer call, which is not itself counted.
        std::string text = "{{lookup ";
        for (int i = 0; i < sexprs; ++i) text += "(lookup ";
        text += "o";
        for (int i = 0; i < sexprs; ++i) text += " \"a\")";
        return text + " \"a\"}}";
      };
      TemplateRegistry registry;
      // Exactly kMax subexpressions are accepted although the lookup around them makes one call
      // more, so the limit counts parentheses and not the mustache that holds them.
      ASSERT_TRUE(registry.register_template("deep", chain(kMax)).ok());
      const auto rendered = registry.render("deep", context);
      ASSERT_TRUE(rendered.ok()) << rendered.error();
      // Starting at o, three lookups give an object, then an object, then "x"... and the rest find
      // nothing on a string or a missing value. The output is empty, but the render has to
      // succeed.
      EXPECT_EQ(*rendered, shape.expected);
      EXPECT_FALSE(registry.register_template("deeper", chain(kMax + 1)).ok());
      continue;
    }
    TemplateRegistry registry;
    // The deepest text that is still accepted. It is also rendered, because a template that
    // compiles at the limit must not fail for its depth afterwards.
    ASSERT_TRUE(registry.register_template("deep", nested(kMax, open, shape.middle, close)).ok());
    const auto rendered = registry.render("deep", context);
    ASSERT_TRUE(rendered.ok()) << rendered.error();
    EXPECT_EQ(*rendered, shape.expected);
    // The same shape with one level more, which pins the limit to the exact number. It is refused
    // at registration, so there is nothing to render.
    const auto too_deep = registry.register_template("deeper", nested(kMax + 1, open, shape.middle, close));
    ASSERT_FALSE(too_deep.ok());
    // The message is checked as well, so that a refusal for some other reason, such as a mistake
    // in the built text, does not pass for the nesting limit.
    EXPECT_NE(too_deep.error().find("nested more than 1000 deep"), std::string::npos) << too_deep.error();
  }
}

// Partials that call themselves, however they recurse, end in an error at the nesting bound
// rather than overflowing the stack; a partial called as deep as a template may nest renders.
TEST(HandlebarsRender, RecursivePartialsStopAtTheNestingBound) {
  // Each row comes back to itself by another route: a direct call, a call alone on an indented
  // line, a call through each and with, a partial block whose content calls the outer partial, a
  // call after nested subexpressions, and a partial that defines its caller's next step and is
  // started by a looked-up name. The bound has to count on all these routes, since one left out
  // would recurse without end.
  const std::string kRunaway[] = {
      "{{#*inline \"p\"}}{{> p}}{{/inline}}{{> p}}",
      "{{#*inline \"p\"}}x\n  {{> p}}\n{{/inline}}{{> p}}",
      "{{#*inline \"p\"}}{{#each l}}{{#with ../this}}{{> p x=1}}{{/with}}{{/each}}{{/inline}}{{> p}}",
      "{{#*inline \"a\"}}{{#> b}}{{> a}}{{/b}}{{/inline}}{{#*inline \"b\"}}{{> @partial-block}}{{/inline}}{{> a}}",
      "{{#*inline \"p\"}}{{lookup (lookup (lookup o \"a\") \"a\") \"a\"}}{{> p}}{{/inline}}{{> p}}",
      "{{#*inline \"p\"}}{{#*inline \"q\"}}{{> p}}{{/inline}}{{> q}}{{/inline}}{{> (lookup . \"name\")}}",
  };
  // Serves all the rows: l feeds the loop in the third, o is deep enough for the three lookups in
  // the fifth, and name holds the partial that the last one starts with.
  const TemplateContext context = {{"l", {1, 2}}, {"o", {{"a", {{"a", {{"a", "x"}}}}}}}, {"name", "p"}};
  for (const std::string& text : kRunaway) {
    SCOPED_TRACE(text);
    TemplateRegistry registry;
    // The recursion is not visible in the nesting of the text, which is shallow, so these
    // templates compile and the bound can act only while rendering.
    ASSERT_TRUE(registry.register_template("t", text).ok());
    const auto rendered = registry.render("t", context);
    ASSERT_FALSE(rendered.ok());
    // The wording differs from the one for a template nested too deep as written, which tells the
    // two limits apart.
    EXPECT_NE(rendered.error().find("nest more than 1000 deep while rendering"), std::string::npos) << rendered.error();
  }

  // Each level of this list is one partial call and one #with: 300 levels fit the bound.
  TemplateContext list = TemplateContext::object();
  // Wraps an empty object 300 times in {"c": ...}, moving the inner value into the new one each
  // time. The innermost object has no c, and that is what ends the recursion.
  for (int i = 0; i < 300; ++i) list = TemplateContext{{"c", std::move(list)}};
  TemplateRegistry registry;
  // The partial calls itself only inside the with block, so a missing c stops it. Two nested steps
  // per level make about 600 for the 300 levels, under the limit of 1000.
  ASSERT_TRUE(registry.register_template("list", "{{#*inline \"p\"}}({{#with c}}{{> p}}{{/with}}){{/inline}}{{> p}}").ok());
  const auto rendered = registry.render("list", list);
  ASSERT_TRUE(rendered.ok()) << rendered.error();
  // The partial runs once for the root and once for each of the 300 wrapped objects, hence 301
  // pairs. With a single wrapper the output would be "(())".
  EXPECT_EQ(*rendered, std::string(301, '(') + std::string(301, ')'));

  constexpr int kMax = TemplateRegistry::kMaxNesting;
  // The call takes up one level itself: kMax - 1 blocks and one partial call reach the limit
  // exactly, and one block more would go beyond it.
  ASSERT_TRUE(registry.register_template("deepest", "{{#*inline \"p\"}}{{a}}{{/inline}}" +
                                                        nested(kMax - 1, "{{#if a}}", "{{> p}}", "{{/if}}")).ok());
  const auto deepest = registry.render("deepest", {{"a", "x"}});
  ASSERT_TRUE(deepest.ok()) << deepest.error();
  // The partial was called without a context of its own, so it reads a from its caller's context,
  // and blocks of if do not change that context on the way down.
  EXPECT_EQ(*deepest, "x");
}

// Templates as large as a request body may be, built to nest as deep as their size allows.
TEST(HandlebarsCompile, HugeNestedTemplatesFailCleanly) {
  constexpr std::size_t kSize = 262144;
  std::vector<std::string> texts;
  // An opening tag has 9 characters, so 29127 of them fit in 262144. None is closed, yet the
  // refusal must not wait for a recursion that deep, which could use up the stack.
  std::string opens;
  while (opens.size() + 9 <= kSize) opens += "{{#if a}}";
  texts.push_back(opens);
  // In an else chain each else if is a block inside the else part of the one before, so depth
  // grows without a new opening tag. A link has 14 characters and the closing tag 7, which leaves
  // room for 18723 links. The text is closed correctly, so it cannot be refused as an unclosed
  // block.
  std::string chain = "{{#if a}}";
  while (chain.size() + 14 + 7 <= kSize) chain += "{{else if a}}x";
  texts.push_back(chain + "{{/if}}");
  // Opening tags fill the first half of the size and closing tags the second, so the nesting is
  // already more than ten thousand deep where the first closing tag stands.
  std::string eaches;
  while (eaches.size() + 20 <= kSize / 2) eaches += "{{#each a}}";
  while (eaches.size() + 9 <= kSize) eaches += "{{/each}}";
  texts.push_back(eaches);
  // No nesting here, but one very long path segment: a bracket followed by pairs of backslash and
  // closing bracket, with no }} to end the mustache. The scan has to get through it and report an
  // error.
  std::string brackets = "{{[";
  while (brackets.size() < kSize) brackets += "\\]";
  texts.push_back(brackets);
  // Reaching the end of this loop is part of the test, as a crash on one text would end the whole
  // program. A failure prints only the first 40 characters, enough to tell the four texts apart.
  for (const std::string& text : texts) {
    TemplateRegistry registry;
    const auto added = registry.register_template("t", text);
    EXPECT_FALSE(added.ok()) << text.substr(0, 40);
  }
}

// Short templates can ask for an enormous amount of work through nested loops over one list. Two
// separate limits are tested: one on the steps taken, which also covers loops that print nothing,
// and one on the size of the output.
TEST(HandlebarsRender, RunawayRenderingStops) {
  TemplateContext items = TemplateContext::array();
  // The items are the numbers 0 to 199. The templates walk this list again inside itself, so a
  // small context is enough for a huge number of passes.
  for (int i = 0; i < 200; ++i) items.push_back(i);
  TemplateRegistry registry;
  // 200^4 iterations that print nothing: refused by the step budget rather than left to run for
  // hours (the test's own time limit would end it).
  ASSERT_TRUE(registry.register_template("steps",
                                         "{{#each a}}{{#each ../a}}{{#each ../../a}}{{#each ../../../a}}"
                                         "{{/each}}{{/each}}{{/each}}{{/each}}")
                  .ok());
  // The limit must end all four loops at once and come back as an ordinary error. If it ended only
  // the innermost loop, the outer ones would go on starting new ones.
  const auto steps = registry.render("steps", {{"a", items}});
  ASSERT_FALSE(steps.ok());
  // Names the step limit, so that a failure from the output limit or from a wrong path does not
  // pass this check.
  EXPECT_NE(steps.error().find("too many steps"), std::string::npos);
  // 40000 copies of a megabyte: refused by the output cap.
  ASSERT_TRUE(registry.register_template("size", "{{#each a}}{{#each ../a}}{{../../big}}{{/each}}{{/each}}").ok());
  // The value is 1048576 characters long. A few thousand steps would already print gigabytes, so
  // the size has to be checked as output grows and not after the loops end.
  const auto size = registry.render("size", {{"a", items}, {"big", std::string(1 << 20, 'b')}});
  ASSERT_FALSE(size.ok());
  // This fragment belongs to the output limit; the step limit is worded differently, as the check
  // above shows.
  EXPECT_NE(size.error().find("exceeds"), std::string::npos);
}

}  // namespace
}  // namespace velk::handlebars

// Text templates: each row renders a source with a context and keeps its expected output in the
// table. The reference check renders the same rows with an independent engine (Debian's
// python3-jinja2, through tests/fixtures/oracles/text_template_oracle.py) and is skipped when
// that is not installed. Where this engine prints differently by design (none, true and false
// inside text, lists and maps), a row keeps the reference's output beside its own.

#include "text_template/text_template.hpp"
#include "support/source_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "support/oracle.hpp"
#include "support/python.hpp"

namespace velk::text_template {
namespace {

using nlohmann::json;
using Kind = TemplateError::Kind;

// Shared context for most rows. The map m lists b before a, yet rows expect a then b, because a
// parsed nlohmann::json object keeps its keys sorted. big is 18446744073709551615, the largest
// unsigned 64-bit value, and it must print exactly. s mixes two-byte characters so that length,
// slicing and loops count characters: s|count gives 11 for its 13 bytes.
const char* const kContext = R"({
  "event": {"kind": "response_ready", "stream_id": "pipeline-demo-1", "correlation_id": null,
            "source": "engine", "timestamp": "2026-01-02T03:04:05+00:00",
            "content": "Hi <you> & 'them'", "conversation_id": "c1", "list": [10, 20, 30],
            "nested": {"a": {"b": "deep"}}},
  "m": {"b": 1, "a": 2},
  "users": [{"name": "ann", "admin": true}, {"name": "bob", "admin": false},
            {"name": "cy", "admin": true}],
  "n": 7, "f": 2.5, "big": 18446744073709551615, "s": "héllo wörld", "empty": "",
  "none": null, "t": true
})";

// One rendering case. RendersTheTable checks only expected. ReferenceEngineAgrees checks reference
// when it is set and expected otherwise, so a row without reference claims that both engines print
// the same text.
struct Row {
  const char* source;
  const char* expected;
  const char* reference = nullptr;  // the reference engine's output where it differs
  const char* context = nullptr;    // default kContext
};

// Built once as a function-local static and handed out by reference. ReferenceEngineAgrees walks
// it twice, once to send cases and once to read answers, and relies on the order being the same
// both times.
const std::vector<Row>& rows() {
  // Several rows pin down precedence. 2 ** 3 ** 2 prints 64, so powers group from the left as (2
  // ** 3) ** 2. -2 ** 2 prints 4, so the minus binds first. In the loop row the first item prints
  // 1, 0, true, false, 3, 3, 2 for index, index0, first, last, length, revindex and revindex0. A
  // filtered loop counts only the items it keeps, so iterating [1, 2, 3, 4] if x is even gives a
  // length of 2.
  static const std::vector<Row> table = {
      // printing
      {"{{ event.stream_id }}", "pipeline-demo-1"},
      {"{{ event.correlation_id }}|{{ none }}|{{ t }}|{{ false }}", "none|none|true|false"},
      {"{{ 42 }} {{ -7 }} {{ f }} {{ 1.0 }} {{ 1e16 }} {{ 1e15 }} {{ 0.0001 }} {{ 1e-5 }}",
       "42 -7 2.5 1.0 1e+16 1000000000000000.0 0.0001 1e-05"},
      {"{{ 0.1 + 0.2 }} {{ -0.0 }} {{ 1.5e300 * 10 }} {{ big }}",
       "0.30000000000000004 -0.0 1.5e+301 18446744073709551615"},
      {"{{ [1, 'a', none, true] }}", "[1, 'a', none, true]", "[1, 'a', None, True]"},
      {"{{ {'a': [2], 'b': \"it's\"} }}", "{'a': [2], 'b': \"it's\"}"},
      {"{{ ['a\\nb', 'q\\'s\"'] }}", "['a\\nb', 'q\\'s\"']"},
      {"{{ event.missing }}|{{ missing }}|{{ event.list[9] }}|", "|||"},
      {"{{ s }}", "héllo wörld"},
      {"{{ event.content }}", "Hi <you> & 'them'"},
      // source text, comments and whitespace control
      {"a\n", "a"},
      {"a\n\n", "a\n"},
      {"a\r\nb\rc", "a\nb\nc"},
      {"{# a comment {{ x }} #}x{#\nmulti\nline #}y", "xy"},
      {"  {%- if true %} x {% endif -%}  \n y", " x y"},
      {"a {{- ' b ' -}} c", "a b c"},
      {"a  {#- c -#}  b", "ab"},
      {"{{-1}}", "1"},
      {"{%+ if true %}x{% endif +%}", "x"},
      {"<{% raw %}{{ x }}{% if %}{% endraw %}>", "<{{ x }}{% if %}>"},
      {"{% raw -%}  a  {%- endraw %}", "a"},
      {"{% for x in [1, 2] %}\n{{ x }}\n{% endfor %}", "\n1\n\n2\n"},
      {"{{ '}}' }}{{ {'a': 1}['a'] }}{{ {'a': {'b': 2}}.a.b}}", "}}12"},
      // arithmetic, text and comparisons
      {"{{ 1 + 2 * 3 }} {{ (1 + 2) * 3 }} {{ 2 ** 3 ** 2 }} {{ -2 ** 2 }}", "7 9 64 4"},
      {"{{ 7 // 2 }} {{ -7 // 2 }} {{ 7 % 3 }} {{ -7 % 3 }} {{ 7 / 2 }} {{ 4 / 2 }} {{ 7.5 // 2 }}",
       "3 -4 1 2 3.5 2.0 3.0"},
      {"{{ n + f }} {{ n * 2 }} {{ n - 10 }} {{ 2 ** -1 }} {{ true + 1 }}", "9.5 14 -3 0.5 2"},
      {"{{ 'ab' * 3 }}|{{ [1] * 2 }}|{{ 'x' * 0 }}|{{ 'a' + 'b' }}|{{ [1] + [2] }}",
       "ababab|[1, 1]||ab|[1, 2]"},
      {"{{ 'a' ~ 1 ~ 2.5 ~ missing ~ 'z' }}", "a12.5z"},
      {"{{ 'a' ~ none ~ true }}", "anonetrue", "aNoneTrue"},
      {"{{ 1 < 2 < 3 }} {{ 3 > 2 > 2 }} {{ 'a' < 'b' }} {{ [1, 2] < [1, 3] }} {{ 2 >= 2.0 }}",
       "true false true true true"},
      {"{{ 1 == 1.0 }} {{ 1 == true }} {{ 'a' == 'a' }} {{ [1, {'x': 2}] == [1, {'x': 2.0}] }} "
       "{{ none == none }} {{ missing == none }} {{ missing != 1 }} {{ 'a' == 1 }}",
       "true true true true true false true false"},
      {"{{ 'b' in 'abc' }} {{ 2 in [1, 2] }} {{ 'a' in m }} {{ 3 not in [1] }} {{ 1 in missing }}",
       "true true true true false"},
      {"{{ not 0 }} {{ 0 or 'b' }} {{ 1 and 'c' }} [{{ '' and 'x' }}] {{ none or missing or 3 }}",
       "true b c [] 3"},
      {"{{ 'yes' if n > 5 else 'no' }}|{{ 'yes' if false }}|{{ 'a' if false else 'b' if true }}",
       "yes||b"},
      {"{{ -2|abs }} {{ -(2|abs) }} {{ 2 - -2 }} {{ +n }}", "2 -2 4 7"},
      // member access and slices
      {"{{ event.list[0] }} {{ event.list[-1] }} {{ event['source'] }} {{ event.list.1 }} "
       "{{ event.nested.a.b }} {{ event['nested']['a'].b }} {{ users[1].name }}",
       "10 30 engine 20 deep deep bob"},
      {"{{ event.list[1:] }} {{ event.list[:-1] }} {{ event.list[::-1] }} {{ event.list[::2] }} "
       "{{ event.list[5:] }}",
       "[20, 30] [10, 20] [30, 20, 10] [10, 30] []"},
      {"{{ s[1] }} {{ s[1:4] }} {{ s[-5:] }} {{ 'abc'[::-1] }} {{ s[100] }}|", "é éll wörld cba |"},
      {"{{ 'x'.y }}|{{ none.y }}|{{ n.y }}|{{ m[1] }}|", "||||"},
      // conditions and loops
      {"{% if 0 %}a{% elif '' %}b{% elif [1] %}c{% else %}d{% endif %}", "c"},
      {"{% if missing %}a{% elif none %}b{% else %}d{% endif %}", "d"},
      {"{% if event.list %}{% if 'x' in s %}1{% else %}2{% endif %}{% endif %}", "2"},
      {"{% for x in [5, 6, 7] %}{{ loop.index }}{{ loop.index0 }}{{ loop.first }}{{ loop.last }}"
       "{{ loop.length }}{{ loop.revindex }}{{ loop.revindex0 }}|{% endfor %}",
       "10truefalse332|21falsefalse321|32falsetrue310|"},
      {"{% for x in [] %}a{% else %}empty{% endfor %}", "empty"},
      {"{% for x in missing %}a{% else %}nothing{% endfor %}", "nothing"},
      {"{% for k in m %}{{ k }}{% endfor %} {% for k, v in m.items() %}{{ k }}={{ v }};{% endfor "
       "%}",
       "ab a=2;b=1;"},
      {"{% for x in [1, 2, 3, 4] if x is even %}{{ x }}{{ loop.length }}{% endfor %}", "2242"},
      // The filter reads the loop variable itself, a key of its own (found by fuzzing).
      {"{% for k in m if k %}{{ k }}{% endfor %}", "ab"},
      {"{% for x in 'héj' %}{{ x }}.{% endfor %}", "h.é.j."},
      {"{% for (a, b) in [[1, 2], [3, 4]] %}{{ a + b }}{% endfor %}", "37"},
      {"{% for a in [1, 2] %}{% for b in 'xy' %}{{ loop.index }}{% endfor %}{{ loop.index }}"
       "{% endfor %}",
       "121122"},
      {"{% for x in [1, 2, 3] %}{{ loop.previtem }}-{{ loop.nextitem }},{% endfor %}",
       "-2,1-3,2-,"},
      {"{% for x in [1, 2, 3] %}{{ loop.cycle('a', 'b') }}{% endfor %}", "aba"},
      {"{% for u in users %}{{ u.name }}{{ ', ' if not loop.last }}{% endfor %}", "ann, bob, cy"},
      {"{% set x = 1 %}{% for i in [1] %}{% set x = 2 %}{{ x }}{% endfor %}{{ x }}", "21"},
      {"{% if true %}{% set y = 3 %}{% endif %}{{ y }}", "3"},
      {"{% set b %}hi {{ n }}{% endset %}[{{ b }}]", "[hi 7]"},
      {"{% for i in [1] %}{% endfor %}{{ i }}|", "|"},
      {"{% set l = [1, 2] %}{% set l2 = l %}{% set l = 5 %}{{ l2 }}{{ l }}", "[1, 2]5"},
      {"{% for i in range(3) %}{{ i }}{% endfor %} {{ range(1, 10, 4)|list }} {{ range(3, 0, "
       "-1)|list }}",
       "012 [1, 5, 9] [3, 2, 1]"},
      {"{{ dict(a=1, b='x') }}", "{'a': 1, 'b': 'x'}"},
      // filters
      {"{{ event|tojson }}",
       R"({"content":"Hi \u003cyou\u003e \u0026 \u0027them\u0027","conversation_id":"c1",)"
       R"("correlation_id":null,"kind":"response_ready","list":[10,20,30],)"
       R"("nested":{"a":{"b":"deep"}},"source":"engine","stream_id":"pipeline-demo-1",)"
       R"("timestamp":"2026-01-02T03:04:05+00:00"})"},
      {"{{ none|tojson }} {{ t|tojson }} {{ 'é\\n\\u0001'|tojson }} {{ [1, 2.5, '/']|tojson }} "
       "{{ {}|tojson }}",
       R"(null true "é\n\u0001" [1,2.5,"/"] {})"},
      // Numbers in JSON text are written as the system's JSON writer writes them.
      {"{{ [1e16, 1.0, 0.5, 1e-5, -3]|tojson }}", "[1e16,1.0,0.5,0.00001,-3]",
       "[1e+16,1.0,0.5,1e-05,-3]"},
      {"{{ {'a': [1, {}], 'b': []}|tojson(2) }}",
       "{\n  \"a\": [\n    1,\n    {}\n  ],\n  \"b\": []\n}",
       "{\n  \"a\":[\n    1,\n    {}\n  ],\n  \"b\":[]\n}"},
      {"{\"chat_id\": \"{{ event.stream_id }}\", \"text\": {{ event.content | tojson }}}",
       R"({"chat_id": "pipeline-demo-1", "text": "Hi \u003cyou\u003e \u0026 \u0027them\u0027"})"},
      {"{{ missing|default('n/a') }}|{{ empty|default('e') }}|{{ empty|default('e', true) }}|"
       "{{ none|default('x') }}|{{ missing|d }}|{{ n|d(1) }}",
       "n/a||e|none||7"},
      {"{{ [1, 2, 3]|join(', ') }} {{ ['a', 'b']|join }} {{ users|join('/', attribute='name') }} "
       "{{ missing|join }}|{{ 'abc'|join('-') }}",
       "1, 2, 3 ab ann/bob/cy |a-b-c"},
      {"{{ 'ÀbC Σ'|lower }} {{ 'àbc ß'|upper }} {{ n|upper }} {{ missing|lower }}|",
       "àbc σ ÀBC SS 7 |"},
      {"{{ 'aaa'|replace('a', 'b', 2) }} {{ 'abc'|replace('', '-') }} {{ s|replace('ö', 'o') }} "
       "{{ 'a.b'|replace('.', '') }}",
       "bba -a-b-c- héllo world ab"},
      {"[{{ '  x \\n'|trim }}] [{{ 'xxaxx'|trim('x') }}] [{{ ' \\u3000y\\u001f'|trim }}]",
       "[x] [a] [y]"},
      {"{{ 'The quick brown fox jumps'|truncate(12) }}|{{ 'The quick brown fox jumps'|truncate(12, "
       "true) }}|{{ 'short'|truncate(3) }}|{{ 'abcdefghijklmnop'|truncate(5, end='!', leeway=0) }}"
       "|{{ 'héllo wörld again'|truncate(9, leeway=0) }}",
       "The...|The quick...|short|abcd!|héllo..."},
      {"{{ 'a b/c&d=é'|urlencode }} {{ {'n': 1, 'q': 'a b/'}|urlencode }} {{ [['k', 'v "
       "w']]|urlencode }} "
       "{{ 5|urlencode }}",
       "a%20b/c%26d%3D%C3%A9 n=1&q=a+b%2F k=v+w 5"},
      {"{{ 'é'|length }} {{ [1, 2]|length }} {{ m|length }} {{ missing|length }} {{ s|count }}",
       "1 2 2 0 11"},
      {"{{ [1, 2, 3]|first }} {{ 'abc'|last }} {{ m|first }} [{{ []|first }}] {{ users|last|tojson "
       "}}",
       R"(1 c a [] {"admin":true,"name":"cy"})"},
      {"{{ '42'|int + 1 }} {{ '4.7'|int }} {{ 'x'|int(7) }} {{ '0x1A'|int(0, 16) }} {{ ' 12 '|int "
       "}} "
       "{{ 3.9|int }} {{ '2.5'|float }} {{ 3|float }} {{ 'a'|float }} {{ '1_000'|int }}",
       "43 4 7 26 12 3 2.5 3.0 0.0 1000"},
      {"{{ 5|string ~ 'x' }} {{ n|string|length }} {{ none|string }}", "5x 1 none", "5x 1 None"},
      {"{{ 'cab'|list|sort|join }} {{ [3, 1, 2]|sort(reverse=true)|join }} "
       "{{ ['b', 'A', 'a']|sort|join }} {{ ['b', 'A', 'a']|sort(case_sensitive=true)|join }} "
       "{{ users|sort(attribute='name', reverse=true)|map(attribute='name')|join }}",
       "abc 321 Aab Aab cybobann"},
      {"{{ ['b', 'A', 'a', 'b']|unique|list }} {{ [1, 1.0, 2]|unique|list }} {{ [2, 5, 1]|max }} "
       "{{ [2, 5, 1]|min }} {{ ['b', 'A']|max }} {{ [1, 2, 3]|sum }} {{ "
       "users|sum(attribute='admin') }} "
       "{{ [1, 2]|reverse|join }} {{ 'abc'|reverse }}",
       "['b', 'A'] [1, 2] 5 1 b 6 2 21 cba"},
      {"{{ users|map(attribute='name')|join(',') }} {{ ['a', 'B']|map('upper')|join }} "
       "{{ [1, 2, 3, 4]|select('odd')|join }} {{ [1, 2, 3]|reject('==', 2)|join }} "
       "{{ users|selectattr('admin')|map(attribute='name')|join }} "
       "{{ users|rejectattr('name', 'in', ['ann'])|map(attribute='name')|join }} "
       "{{ [0, 1, '', 'x']|select|list }} {{ users|map(attribute='age', default=0)|list }}",
       "ann,bob,cy AB 13 13 anncy bobcy [1, 'x'] [0, 0, 0]"},
      {"{{ m|items|list }}", "[['a', 2], ['b', 1]]", "[('a', 2), ('b', 1)]"},
      {"{{ 'hello WORLD'|capitalize }} {{ 'hello world-wide (x'|title }}",
       "Hello world Hello World-Wide (X"},
      {"{{ '<a href=\"x\">&\\'</a>'|e }} {{ n|escape }} {{ '<b>'|safe }}",
       "&lt;a href=&#34;x&#34;&gt;&amp;&#39;&lt;/a&gt; 7 <b>"},
      {"{{ 2.675|round(2) }} {{ 2.5|round }} {{ 3.5|round }} {{ 3.14159|round(2, 'floor') }} "
       "{{ 1.2|round(0, 'ceil') }} {{ 7|round }}",
       "2.67 2.0 4.0 3.14 2.0 7"},
      // tests
      {"{{ 3 is odd }} {{ 4 is even }} {{ 2.5 is odd }} {{ 9 is divisibleby 3 }} {{ 9 is "
       "divisibleby(2) }} "
       "{{ none is none }} {{ 1 is number }} {{ t is number }} {{ f is float }} {{ 1 is integer }} "
       "{{ t is integer }} {{ 'a' is string }} {{ m is mapping }} {{ [] is sequence }}",
       "true true false true false true true true true true false true true true"},
      {"{{ 'x' is iterable }} {{ 1 is not none }} {{ 2 is eq 2 }} {{ 2 is gt 1 }} {{ 2 is in [1, "
       "2] }} "
       "{{ t is true }} {{ 1 is true }} {{ false is false }} {{ t is boolean }} {{ missing is "
       "defined }} "
       "{{ missing is undefined }} {{ event.kind is defined }} {{ missing is sequence }} "
       "{{ 2 is le 2 }} {{ 2 is lt(2) }} {{ 1 is ne 2 }} {{ 3 is ge 4 }}",
       "true true true true true true false true true false true true true true false true false"},
      // methods
      {"{{ 'a,b'.split(',') }} {{ ' x  y '.split() }} {{ 'a b c'.split(none, 1) }} "
       "[{{ '  x '.strip() }}] [{{ 'xxy'.lstrip('x') }}] {{ 'abc'.startswith('a') }} "
       "{{ 'abc'.endswith(('x', 'c')) }} {{ 'Hi'.upper() }} {{ 'Hi'.lower() }} {{ "
       "'a-a'.replace('a', 'b') }}",
       "['a', 'b'] ['x', 'y'] ['a', 'b c'] [x] [y] true true HI hi b-b"},
      {"{{ m.get('a') }} {{ m.get('z', 0) }} {{ m.get('z') }} {{ m.keys()|list }} {{ "
       "m.values()|list }} "
       "{{ 'hi there'.title() }} {{ 'hI'.capitalize() }}",
       "2 0 none ['a', 'b'] [2, 1] Hi There Hi"},
      // a context that is no object of its own: null is an empty context
      {"[{{ x }}]", "[]", nullptr, "null"},
  };
  return table;
}

// A template that must fail in this engine, at compile or at render. message is matched as a
// substring, and line is the 1-based line of the fault, so the source a\n\n{{ x | d | shout(1) }}
// expects 3.
struct ErrorRow {
  const char* source;
  Kind kind;
  const char* message;  // a part of the message
  std::size_t line;
  // When set, ReferenceEngineAgrees checks only that the reference did not refuse the source at
  // compile; its output is not compared.
  bool reference_accepts = false;  // the reference engine renders it instead
  // The reference finds the fault only while rendering (it looks filters and tests named by a
  // string up late).
  bool reference_at_render = false;
};

// Built once like rows(). In the array sent to the reference, its cases follow the rendering rows
// in this order.
const std::vector<ErrorRow>& error_rows() {
  static const std::vector<ErrorRow> table = {
      // compiling
      {"{{ x|shout }}", Kind::Syntax, "unknown filter 'shout'", 1},
      {"a\n\n{{ x | d | shout(1) }}", Kind::Syntax, "unknown filter 'shout'", 3},
      {"{% if true %}\n{{ users|map('nope')|list }}{% endif %}", Kind::Syntax,
       "unknown filter 'nope'", 2, false, true},
      {"{{ x is blue }}", Kind::Syntax, "unknown test 'blue'", 1},
      {"{{ users|select('blue')|list }}", Kind::Syntax, "unknown test 'blue'", 1, false, true},
      {"{% if x %}\nno end", Kind::Syntax, "the 'if' block opened on line 1 is not closed", 2},
      {"{% for x in y %}", Kind::Syntax, "'for' block opened on line 1 is not closed", 1},
      {"{% endif %}", Kind::Syntax, "unexpected 'endif'", 1},
      {"{% if x %}{% else %}{% elif y %}{% endif %}", Kind::Syntax, "unexpected 'elif'", 1},
      {"{% for x in y %}{% else %}{% else %}{% endfor %}", Kind::Syntax, "unexpected 'else'", 1},
      {"{% foo %}", Kind::Syntax, "unknown tag 'foo'", 1},
      {"{% %}", Kind::Syntax, "expected a statement name", 1},
      {"{{ x", Kind::Syntax, "missing '}}'", 1},
      {"{% if x", Kind::Syntax, "missing '%}'", 1},
      {"{{ 'a }}", Kind::Syntax, "unterminated string", 1},
      {"x\n{# never closed", Kind::Syntax, "unterminated comment", 2},
      {"{% raw %}x", Kind::Syntax, "unterminated raw block", 1},
      {"{{ (1 }}", Kind::Syntax, "unexpected '}'", 1},
      {"{{ 1 2 }}", Kind::Syntax, "unexpected number", 1},
      {"{{ }}", Kind::Syntax, "unexpected end of print statement", 1},
      {"{{ x. }}", Kind::Syntax, "expected a name after '.'", 1},
      {"{{ x @ y }}", Kind::Syntax, "unexpected character '@'", 1},
      {"{{ x|replace('a') }}", Kind::Syntax, "needs its argument 'new'", 1, false, true},
      {"{{ x|default(1, 2, 3) }}", Kind::Syntax, "takes at most 2 arguments", 1, false, true},
      {"{{ x|join(foo=1) }}", Kind::Syntax, "has no argument 'foo'", 1, false, true},
      {"{{ x|join(d=1, d=2) }}", Kind::Syntax, "twice", 1, false},
      {"{{ x|join(d=',', 'a') }}", Kind::Syntax, "positional argument follows", 1},
      {"{% for x in y recursive %}{% endfor %}", Kind::Syntax, "not supported", 1, true},
      {"{{ range() }}", Kind::Syntax, "range takes one to three arguments", 1, true},
      // The reference is handed U+FFFD in place of the byte.
      {"{{ x }}\xff", Kind::Syntax, "not valid UTF-8", 1, true},
      // rendering
      {"{{ event.missing.x }}", Kind::Undefined, "'dict object' has no attribute 'missing'", 1},
      {"{{ missing.x }}", Kind::Undefined, "'missing' is undefined", 1},
      {"\n{{ missing['x'] }}", Kind::Undefined, "'missing' is undefined", 2},
      {"{{ missing + 1 }}", Kind::Undefined, "'missing' is undefined", 1},
      {"{{ -missing }}", Kind::Undefined, "'missing' is undefined", 1},
      {"{{ missing|int }}", Kind::Undefined, "'missing' is undefined", 1},
      {"{{ ''|last|float }}", Kind::Undefined, "No last item, sequence was empty.", 1},
      {"{{ missing < 1 }}", Kind::Undefined, "'missing' is undefined", 1},
      {"{{ event.list[10].a }}", Kind::Undefined, "list object has no element 10", 1},
      {"{{ none.x.y }}", Kind::Undefined, "'None' has no attribute 'x'", 1},
      {"{{ foo() }}", Kind::Undefined, "'foo' is undefined", 1},
      {"{{ 'a'.nope() }}", Kind::Undefined, "'str object' has no attribute 'nope'", 1},
      {"{{ (false if false).x }}", Kind::Undefined, "no else section", 1},
      {"{{ 1 + 'a' }}", Kind::Invalid, "unsupported operand type(s) for +: 'int' and 'str'", 1},
      {"{{ 'a' + 1 }}", Kind::Invalid, "can only concatenate str (not \"int\") to str", 1},
      {"{{ 'a' - 'b' }}", Kind::Invalid, "unsupported operand type(s) for -", 1},
      {"{{ 1 / 0 }}", Kind::Invalid, "division by zero", 1},
      {"{{ 1 // 0 }}", Kind::Invalid, "division by zero", 1},
      {"{{ 1 % 0 }}", Kind::Invalid, "division by zero", 1},
      {"{{ 1 < 'a' }}", Kind::Invalid, "'<' not supported between instances of 'int' and 'str'", 1},
      {"{{ none > 1 }}", Kind::Invalid, "'>' not supported", 1},
      {"{{ 1 in 5 }}", Kind::Invalid, "argument of type 'int' is not iterable", 1},
      {"{{ 1 in 'abc' }}", Kind::Invalid, "requires string as left operand", 1},
      {"{{ missing|tojson }}", Kind::Invalid, "not JSON serializable", 1},
      {"{{ 5|length }}", Kind::Invalid, "object of type 'int' has no len()", 1},
      {"{{ 'a'|abs }}", Kind::Invalid, "bad operand type for abs()", 1},
      {"{% for x in 5 %}{% endfor %}", Kind::Invalid, "'int' object is not iterable", 1},
      {"{% for x in none %}{% endfor %}", Kind::Invalid, "'NoneType' object is not iterable", 1},
      {"{{ n() }}", Kind::Invalid, "'int' object is not callable", 1},
      {"{% for a, b in [[1]] %}{% endfor %}", Kind::Invalid,
       "not enough values to unpack (expected 2, got 1)", 1},
      {"{% for a, b in [[1, 2, 3]] %}{% endfor %}", Kind::Invalid,
       "too many values to unpack (expected 2)", 1},
      {"{{ 'x'|truncate(2) }}", Kind::Invalid, "expected length >= 3, got 2", 1},
      {"{{ [1, 'a']|sort }}", Kind::Invalid, "'<' not supported", 1},
      {"{{ [1][::0] }}", Kind::Invalid, "slice step cannot be zero", 1},
      {"{{ 'abc'.split('') }}", Kind::Invalid, "empty separator", 1},
      {"{{ range(1, 2, 0) }}", Kind::Invalid, "must not be zero", 1},
      {"{{ m.a() }}", Kind::Invalid, "'int' object is not callable", 1},
      {"{{ 5|items|list }}", Kind::Invalid, "can only get item pairs from a mapping", 1},
  };
  return table;
}

// Parsed afresh on each call. A row whose context is "null" parses to a JSON null, and the last
// table row expects that to act as an empty map. An array context, by contrast, is refused in
// ErrorTextNamesTemplateAndLine.
json context_of(const Row& row) {
  return json::parse(row.context ? row.context : kContext);
}

// Each row is compiled under the name t and rendered with its own context. An ASSERT stops at the
// first row that fails to compile or render, so later rows go unchecked until it passes.
// SCOPED_TRACE puts the row's source in every failure message.
TEST(TextTemplate, RendersTheTable) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.source);
    auto t = CompiledTemplate::compile("t", row.source);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    auto out = t->render(context_of(row));
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(*out, row.expected);
  }
}

// A string's escapes: C's letters, \x, \u and \U each naming one character, a backslash before
// a line feed standing for nothing, an unknown escape kept as written; a fault names its line.
TEST(TextTemplate, StringEscapesAndTheirFaults) {
  // Raw strings hand the backslashes to the template's lexer as written, while the expected side
  // uses C++ escapes. The NUL row gives its length as 3 so the string keeps the byte at which a C
  // string would end. The last source is not a raw string, so the template sees a backslash
  // followed by a real line feed, which decodes to nothing.
  const std::vector<std::pair<std::string, std::string>> decoded = {
      {R"({{ 'a\nb\tc\rd' }})", "a\nb\tc\rd"},
      {R"({{ '\b\f\v\a' }})", "\b\f\v\a"},
      {R"({{ 'x\0y' }})", std::string("x\0y", 3)},
      {R"({{ '\'\"\\' }})", "'\"\\"},
      {R"({{ "\'\"" }})", "'\""},
      {R"({{ '\x41\u00e9\U0001F600' }})", "A\xC3\xA9\xF0\x9F\x98\x80"},
      {R"({{ '\/ \q' }})", "\\/ \\q"},
      {"{{ 'a\\\nb' }}", "ab"},
  };
  for (const auto& [source, expected] : decoded) {
    SCOPED_TRACE(source);
    auto t = CompiledTemplate::compile("t", source);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    // The sources read no variables, so an empty map is enough.
    auto out = t->render(json::object());
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(*out, expected);
  }
  // Unlike ErrorRow, the message here is compared whole, not as a substring.
  struct Fault {
    std::string source;
    std::string message;
    std::size_t line;
  };
  const std::string truncated = "truncated \\x, \\u or \\U escape in a string";
  const std::vector<Fault> faults = {
      {R"({{ '\x4' }})", truncated, 1},
      {R"({{ '\u12g4' }})", truncated, 1},
      {"{{ '\\U0001F6", truncated, 1},
      {R"({{ '\ud800\udc00' }})", "escape names no character", 1},
      {R"({{ '\U00110000' }})", "escape names no character", 1},
      {"{{ 'a\\\n\\x' }}", truncated, 2},
      {"{{ 'a\\", "unterminated string", 1},
  };
  // Each fault must stop compilation with kind Syntax and with exactly this message and line.
  for (const auto& f : faults) {
    SCOPED_TRACE(f.source);
    auto t = CompiledTemplate::compile("t", f.source);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(t.error().kind, Kind::Syntax);
    EXPECT_EQ(t.error().message, f.message);
    EXPECT_EQ(t.error().line, f.line);
  }
}

// Every row uses the name body. A row may fail at either stage: a compile error is taken as it is,
// and otherwise the render must fail. error is filled on both paths, so the checks below can
// dereference it. The stage itself is not checked here.
TEST(TextTemplate, RefusesOrFailsWithTheirErrors) {
  json context = json::parse(kContext);
  for (const auto& row : error_rows()) {
    SCOPED_TRACE(row.source);
    auto t = CompiledTemplate::compile("body", row.source);
    std::optional<TemplateError> error;
    if (!t) {
      error = t.error();
    } else {
      auto out = t->render(context);
      // The streamed *out is built only when the assertion fails, which is exactly when out holds
      // a value.
      ASSERT_FALSE(out.has_value()) << "rendered " << *out;
      error = out.error();
    }
    EXPECT_EQ(error->kind, row.kind) << error->text();
    EXPECT_NE(error->message.find(row.message), std::string::npos) << error->text();
    EXPECT_EQ(error->line, row.line) << error->text();
    EXPECT_EQ(error->template_name, "body");
  }
}

// text() joins a kind phrase, the message, and the template's name and line in parentheses.
TEST(TextTemplate, ErrorTextNamesTemplateAndLine) {
  auto t = CompiledTemplate::compile("body", "ok\n{{ x | shout }}");
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().text(), "syntax error: unknown filter 'shout' (template 'body', line 2)");

  // The source compiles. Rendering fails because event is an empty map, and the message names the
  // missing attribute of the dict.
  auto r = CompiledTemplate::compile("url", "{{ event.a.b }}")
               ->render(json::object({{"event", json::object()}}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(),
            "undefined value: 'dict object' has no attribute 'a' (template 'url', line 1)");

  // An array is refused as a context, while a null context renders as an empty one in the table.
  // This error carries no template or line, so its text ends after the message.
  auto bad_context = CompiledTemplate::compile("t", "x")->render(json::array());
  ASSERT_FALSE(bad_context.has_value());
  EXPECT_EQ(bad_context.error().text(),
            "invalid operation: the context must be a map of variables");
}

// tojson writes keys sorted and without spaces. The source's trailing line feed is dropped, as the
// table row a\n giving a shows, so the output ends at the closing brace.
TEST(TextTemplate, EventRecordsRenderAsOutputsExpect) {
  json record = json::parse(R"({"correlation_id": null, "kind": "mcp_server_connected",
      "server": "fs", "source": "mcp", "stream_id": "system",
      "timestamp": "2026-01-02T03:04:05+00:00", "tool_count": 3})");
  json context = {{"event", record}};
  auto t = CompiledTemplate::compile("body", "{{ event | tojson }}\n");
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(*t->render(context),
            R"({"correlation_id":null,"kind":"mcp_server_connected","server":"fs","source":"mcp",)"
            R"("stream_id":"system","timestamp":"2026-01-02T03:04:05+00:00","tool_count":3})");
  auto c = CompiledTemplate::compile("body", "{{ event.correlation_id }}|{{ event.missing }}|");
  // A null field prints as none and a missing one prints nothing. The null also counts as false,
  // so the next condition takes its else branch.
  EXPECT_EQ(*c->render(context), "none||");
  auto cond =
      CompiledTemplate::compile("body", "{% if event.correlation_id %}x{% else %}y{% endif %}");
  EXPECT_EQ(*cond->render(context), "y");
}

// Templates are stored by name, and a name may hold a colon. find returns null for an absent name,
// and rendering one gives a NotFound error rather than empty output.
TEST(TextTemplateEnvironment, AddsLooksUpAndRendersByName) {
  TemplateEnvironment env;
  ASSERT_TRUE(env.add_template("url", "https://h/{{ id }}").has_value());
  ASSERT_TRUE(env.add_template("header:Content-Type", "application/json").has_value());
  EXPECT_NE(env.find("url"), nullptr);
  EXPECT_EQ(env.find("body"), nullptr);
  EXPECT_EQ(*env.render("url", {{"id", 5}}), "https://h/5");
  EXPECT_EQ(*env.render("header:Content-Type", json::object()), "application/json");

  auto missing = env.render("body", json::object());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::NotFound);
  EXPECT_EQ(missing.error().text(), "template not found: no template named 'body'");

  // A failed add leaves what was there; a good one replaces it.
  auto bad = env.add_template("url", "{{ x|nope }}");
  ASSERT_FALSE(bad.has_value());
  // The failed add's error names the template it was meant for.
  EXPECT_EQ(bad.error().template_name, "url");
  EXPECT_EQ(*env.render("url", {{"id", 6}}), "https://h/6");
  ASSERT_TRUE(env.add_template("url", "v2").has_value());
  EXPECT_EQ(*env.render("url", json::object()), "v2");
}

// The expected text is rendered once, before any thread starts. Four threads then render 200 times
// each from one environment and one context. Each failure or differing output is counted in an
// atomic, so the check runs once, after every thread is joined.
TEST(TextTemplateEnvironment, RendersFromManyThreadsAtOnce) {
  TemplateEnvironment env;
  ASSERT_TRUE(env.add_template("body",
                               "{% for u in users %}{{ u.name|upper }}{% if not loop.last %},"
                               "{% endif %}{% endfor %} {{ users|tojson }}")
                  .has_value());
  json context = json::parse(kContext);
  std::string expected = *env.render("body", context);
  std::vector<std::thread> threads;
  std::atomic<int> mismatches{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 200; ++k) {
        auto out = env.render("body", context);
        if (!out || *out != expected) ++mismatches;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(mismatches.load(), 0);
}

// render takes the limits as its second argument. With a cap of 100000 output bytes, 1000 loops of
// 1000 x's make 1000000 bytes and are refused. 'ab'|replace('', 60000 x's) inserts at 3 places,
// giving 180002 bytes.
TEST(TextTemplate, BoundsOutputIterationsAndNesting) {
  TemplateLimits small;
  small.max_output_bytes = 100'000;
  small.max_iterations = 10'000;
  struct Case {
    const char* source;
    const char* message;
  };
  // Three nested loops of 100 run 100 + 10000 + 1000000 iterations. No single loop runs more than
  // 100, so reaching the cap of 10000 means iterations are summed across every loop of a render.
  // range and list repetition are refused with their own messages, whose bounds the test does not
  // fix.
  const Case cases[] = {
      {"{% for i in range(1000) %}{{ 'x' * 1000 }}{% endfor %}", "output exceeds 100000 bytes"},
      {"{{ 'x' * 100000000000 }}", "output exceeds"},
      {"{{ 'ab'|replace('', 'x' * 60000) }}", "output exceeds"},
      {"{% for i in range(100) %}{% for j in range(100) %}{% for k in range(100) %}{% endfor %}"
       "{% endfor %}{% endfor %}",
       "more than 10000 loop iterations"},
      {"{{ range(100000000) }}", "range() of more than"},
      {"{{ [1, 2] * 100000000 }}", "a list of more than"},
  };
  // Only literals and range appear in these sources, so an empty context suffices.
  json context = json::object();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    auto t = CompiledTemplate::compile("t", c.source);
    ASSERT_TRUE(t.has_value()) << t.error().text();
    auto out = t->render(context, small);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().kind, Kind::Limit);
    EXPECT_NE(out.error().message.find(c.message), std::string::npos) << out.error().text();
  }

  // Each source nests 300 levels: parentheses, if blocks, not operators or filter arguments.
  // compile takes no limits, so the depth bound is its own. Each source must be refused with
  // nested too deeply rather than compiled.
  std::string parens = "{{ " + std::string(300, '(') + "1" + std::string(300, ')') + " }}";
  std::string ifs;
  for (int i = 0; i < 300; ++i) ifs += "{% if true %}";
  for (int i = 0; i < 300; ++i) ifs += "{% endif %}";
  std::string nots = "{{ " + std::string(0, ' ');
  for (int i = 0; i < 300; ++i) nots += "not ";
  nots += "x }}";
  // Each |default(x opens an argument that holds the next filter, and the 300 closing parentheses
  // end them all.
  std::string filters = "{{ x";
  for (int i = 0; i < 300; ++i) filters += "|default(x";
  filters += std::string(300, ')') + " }}";
  for (const auto& source : {parens, ifs, nots, filters}) {
    auto t = CompiledTemplate::compile("t", source);
    ASSERT_FALSE(t.has_value());
    EXPECT_NE(t.error().message.find("nested too deeply"), std::string::npos) << t.error().text();
  }
}

// Sends every rendering row, then every error row, as one array of template and context pairs to
// the reference in a single run. The answers are read back by one running index in the same order.
// A broken run fails the test; a run without answers is skipped with its reason.
TEST(TextTemplate, ReferenceEngineAgrees) {
  json cases = json::array();
  for (const auto& row : rows()) {
    cases.push_back({{"template", row.source}, {"context", context_of(row)}});
  }
  json context = json::parse(kContext);
  for (const auto& row : error_rows()) {
    cases.push_back({{"template", row.source}, {"context", context}});
  }
  auto run = test_support::run_oracle(
      velk::testing::kDebianPython,
      velk::testing::source_path("tests/fixtures/oracles/text_template_oracle.py"), cases);
  if (run.broken) FAIL() << run.why_missing;
  if (!run.answers) GTEST_SKIP() << run.why_missing;
  // An answer array that is too short or too long would misalign every row after it, so the count
  // is checked first.
  ASSERT_EQ(run.answers->size(), cases.size());
  std::size_t i = 0;
  for (const auto& row : rows()) {
    const json& answer = (*run.answers)[i++];
    SCOPED_TRACE(row.source);
    ASSERT_TRUE(answer.contains("output")) << answer.dump();
    // Each rendering row must render in the reference too, printing reference when it is set and
    // expected otherwise.
    EXPECT_EQ(answer["output"].get<std::string>(), row.reference ? row.reference : row.expected);
  }
  for (const auto& row : error_rows()) {
    const json& answer = (*run.answers)[i++];
    SCOPED_TRACE(row.source);
    // Only a compile-stage refusal counts against such a row; a render error or an output both
    // pass.
    if (row.reference_accepts) {
      EXPECT_FALSE(answer.contains("error") && answer["phase"] == "compile") << answer.dump();
      continue;
    }
    ASSERT_TRUE(answer.contains("error")) << answer.dump();
    // Syntax rows are expected at the reference's compile stage unless reference_at_render is set,
    // and every other kind at render. For example, {{ users|select('blue')|list }} is Syntax here,
    // but the reference finds it only when rendering.
    bool compile_phase = row.kind == Kind::Syntax && !row.reference_at_render;
    EXPECT_EQ(answer["phase"] == "compile", compile_phase) << answer.dump();
  }
}

}  // namespace
}  // namespace velk::text_template

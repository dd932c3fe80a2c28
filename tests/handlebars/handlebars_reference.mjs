// Handlebars.js itself, as the reference for our server-side engine.
//
//   node handlebars_reference.mjs < cases.json
//
// Reads a JSON array of {"template": text, "context": any JSON, "escape": bool} and prints a JSON
// array with, for each case in order, {"output": text} or {"error": message}. The cases share one
// environment (a template cannot change it: no helpers or partials are registered); "escape":
// false renders with {noEscape: true}.
import { readFileSync } from 'node:fs';
import Handlebars from 'handlebars';

// Its prototype-access warnings (for names such as {{constructor}}) change no output.
Handlebars.logger.level = 'silent';

const cases = JSON.parse(readFileSync(0, 'utf8'));
const environment = Handlebars.create();
// Compiling is most of the cost: a template given with several contexts is compiled once.
const compiled = new Map();
const results = cases.map(({ template, context, escape }) => {
  try {
    const key = (escape === false ? 'raw:' : 'escaped:') + template;
    if (!compiled.has(key)) compiled.set(key, environment.compile(template, { noEscape: escape === false }));
    return { output: compiled.get(key)(context) };
  } catch (error) {
    return { error: String(error && error.message ? error.message : error) };
  }
});
process.stdout.write(JSON.stringify(results));

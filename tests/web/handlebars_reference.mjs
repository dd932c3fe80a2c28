// Handlebars.js itself, as the reference for our server-side engine.
//
//   node handlebars_reference.mjs < cases.json
//
// Reads a JSON array of {"template": text, "context": any JSON, "escape": bool} and prints a JSON
// array with, for each case in order, {"output": text} or {"error": message}. Every case gets a
// fresh environment; "escape": false renders with {noEscape: true}.
import { readFileSync } from 'node:fs';
import Handlebars from 'handlebars';

// Its prototype-access warnings (for names such as {{constructor}}) change no output.
Handlebars.logger.level = 'silent';

const cases = JSON.parse(readFileSync(0, 'utf8'));
const results = cases.map(({ template, context, escape }) => {
  try {
    const render = Handlebars.create().compile(template, { noEscape: escape === false });
    return { output: render(context) };
  } catch (error) {
    return { error: String(error && error.message ? error.message : error) };
  }
});
process.stdout.write(JSON.stringify(results));

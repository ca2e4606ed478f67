// Checks Clash documents against the Clash Meta JSON schema.
//   node clash_schema_check.cjs SCHEMA_DIR FILE...
// SCHEMA_DIR is where scripts/clash-schema.sh installed the packages. Each
// FILE is read as YAML (1.2, by the yaml package: a reader independent of
// the one that wrote it) and validated; stdout gets one JSON array with,
// per file, {"file", "valid", "errors" (ajv's messages), "document" (the
// data as read, so callers can compare names)}. Exit code 0 when every file
// is valid, 1 when any is not, 2 when the checker itself cannot run.
'use strict';
const fs = require('fs');
const path = require('path');

const [dir, ...files] = process.argv.slice(2);
let Ajv, addFormats, YAML, schema;
try {
  const from = (name) => require(path.join(dir, 'node_modules', name));
  Ajv = from('ajv');
  addFormats = from('ajv-formats');
  YAML = from('yaml');
  schema = JSON.parse(
      fs.readFileSync(path.join(dir, 'node_modules', 'meta-json-schema', 'schemas', 'meta-json-schema.json'), 'utf8'));
} catch (e) {
  process.stderr.write(`clash schema checker not installed in ${dir}: ${e.message}\n` +
                       'run scripts/clash-schema.sh with that folder (the test command does)\n');
  process.exit(2);
}

// The schema carries editor keywords (markdownDescription, errorMessage)
// that strict mode would refuse.
const ajv = new (Ajv.default || Ajv)({strict: false, allErrors: true});
(addFormats.default || addFormats)(ajv);
const validate = ajv.compile(schema);

let allValid = true;
const results = files.map((file) => {
  const text = fs.readFileSync(file, 'utf8');
  const doc = YAML.parseDocument(text, {uniqueKeys: true});
  if (doc.errors.length > 0) {
    allValid = false;
    return {file, valid: false, errors: doc.errors.map((e) => `YAML: ${e.message}`), document: null};
  }
  const data = doc.toJS();
  const valid = validate(data);
  if (!valid) allValid = false;
  const errors = valid ? [] : validate.errors.map((e) => `${e.instancePath || '/'} ${e.message} ${JSON.stringify(e.params)}`);
  return {file, valid: !!valid, errors, document: data};
});
process.stdout.write(JSON.stringify(results));
process.exit(allValid ? 0 : 1);

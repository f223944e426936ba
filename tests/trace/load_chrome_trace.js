// SPDX-License-Identifier: Apache-2.0
// Loads a Chrome JSON trace the way the DevTools frontend does: strict
// JSON, then DevTools' own trace model, which refuses events it cannot
// read (an event without "cat" fails there, as in the DevTools UI).
//
// Usage: node load_chrome_trace.js TRACE
// A trace in the JSON Array Format may lack its closing "]" (a writer that
// was killed); it is completed as that format allows, and said so.
// Prints one JSON line: {"completed": bool, "tracks": {...}, "counters":
// {...}}, with each track's events as "name:phase" in order. Exit status 1
// with one line on stderr when the trace does not load.
'use strict';

const fs = require('fs');
const path = require('path');
const vm = require('vm');

function fail(message) {
  process.stderr.write('load_chrome_trace: ' + message + '\n');
  process.exit(1);
}

// DevTools' trace model in a context of its own, as devtools-timeline-model
// loads it, without the page-timeline models, which need a browser's trace.
function newTracingModel() {
  const dir = path.dirname(require.resolve('devtools-timeline-model'));
  const context = vm.createContext({require, global, console, __dirname: dir});
  const source = fs.readFileSync(path.join(dir, 'lib', 'timeline-model.js'), 'utf8');
  new vm.Script(source).runInContext(context);
  return new context.SDK.TracingModel(
      new context.Bindings.TempFileBackingStorage('tracing'));
}

function main() {
  if (process.argv.length !== 3) {
    process.stderr.write('usage: node load_chrome_trace.js TRACE\n');
    process.exit(2);
  }
  let text;
  try {
    text = fs.readFileSync(process.argv[2], 'utf8');
  } catch (error) {
    fail(error.message);
  }
  let completed = false;
  const body = text.trimEnd();
  if (body.startsWith('[') && !body.endsWith(']')) {
    // The JSON Array Format's optional "]": what is there, minus a
    // trailing comma, must be whole events.
    text = body.replace(/,$/, '') + '\n]';
    completed = true;
  }
  let events;
  try {
    events = JSON.parse(text);
  } catch (error) {
    fail('not JSON: ' + error.message);
  }
  if (!Array.isArray(events)) fail('not the JSON Array Format');
  const model = newTracingModel();
  try {
    model.setEventsForTest(events);
  } catch (error) {
    fail('the DevTools trace model refuses it: ' + error.message);
  }
  const tracks = {};
  const counters = {};
  for (const process of model.sortedProcesses()) {
    for (const thread of process.sortedThreads()) {
      const names = thread.events().map(event => event.name + ':' + event.phase);
      if (thread.name()) {
        tracks[thread.name()] = names.filter(name => !name.endsWith(':M'));
      }
      // Counters belong to the process; DevTools keeps them on a thread of
      // no name.
      for (const event of thread.events()) {
        if (event.phase !== 'C') continue;
        (counters[event.name] = counters[event.name] || []).push(event.args);
      }
    }
  }
  process.stdout.write(JSON.stringify({completed, tracks, counters}) + '\n');
}

main();

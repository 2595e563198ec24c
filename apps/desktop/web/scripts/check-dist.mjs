// Fails the build when the page output is not exactly the three files the
// desktop executable embeds.

import { readDist } from './dist-files.mjs';

try {
  const dist = readDist();
  console.log(`dist: index.html, ${dist.script.path}, ${dist.style.path}`);
} catch (error) {
  console.error(error.message);
  process.exit(1);
}

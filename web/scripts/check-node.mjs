// Stops the web build early with a clear message on a Node too old for Vite.
const [major, minor] = process.versions.node.split('.').map(Number);
if (major < 20 || (major === 20 && minor < 19)) {
  console.error(`web build: Node ${process.versions.node} is too old; Node 20.19 or newer is required (install a newer nodejs).`);
  process.exit(1);
}
